/* Common ground of every library interface of the service: the calling convention, fixed-width
   integers, packing and compile-time layout checks. Usable from C (C11) and C++. */
#ifndef VARN_ABI_H
#define VARN_ABI_H

#include <stddef.h>
#include <stdint.h>

/* The calling convention of every exported entry point and callback. The Windows build of the
   service uses __stdcall; on this platform the plain C convention is the standard one. */
#if defined(_WIN32) && !defined(_WIN64)
#define VARN_CALL __stdcall
#else
#define VARN_CALL
#endif

/* Exports of a library written against these headers (a library whose .def file names its exports
   defines it empty). */
#if defined(VARN_EXPORT)
#elif defined(_WIN32)
#define VARN_EXPORT __declspec(dllexport)
#else
#define VARN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define VARN_EXTERN_C_BEGIN extern "C" {
#define VARN_EXTERN_C_END }
#define VARN_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VARN_EXTERN_C_BEGIN
#define VARN_EXTERN_C_END
#define VARN_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Offset and total size checks of a packed record against its published layout. */
#define VARN_CHECK_OFFSET(type, field, offset) \
    VARN_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " is not at " #offset)
#define VARN_CHECK_SIZE(type, size) \
    VARN_STATIC_ASSERT(sizeof(type) == (size), #type " is not " #size " bytes")

/* An 8-bit boolean as the interfaces pass it: 0 false, anything else true. */
typedef uint8_t VarnBool8;

#endif /* VARN_ABI_H */
