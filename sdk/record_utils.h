// Engine-side utilities for the size-prefixed records exchanged with libraries. Each stores 0 or
// the error code into the caller's error variable when one is given and returns 0 on success,
// 1 on failure. A record's size field is all we know of its buffer, so it is trusted as the
// buffer's extent.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/wire.h"
#include "sdk/varn_syscalls.h"

namespace varn {

inline uint32_t RecordSize(const void* record) {
    return record ? WireReader(record, 4).u32() : 0;
}

namespace detail {
inline int32_t RecordResult(int32_t* error, int32_t code) {
    if (error) *error = code;
    return code == VARN_ERR_OK ? 0 : 1;
}
inline void StoreSize(void* record, uint32_t size) {
    std::string bytes;
    WireWriter(bytes).u32(size);
    std::memcpy(record, bytes.data(), 4);
}
}  // namespace detail

// Fills the record with zero bytes and stores its size in the first field.
inline int32_t InitRecord(void* record, uint32_t size, int32_t* error = nullptr) {
    if (!record || size < 4) return detail::RecordResult(error, VARN_ERR_RECORD);
    std::memset(record, 0, size);
    detail::StoreSize(record, size);
    return detail::RecordResult(error, VARN_ERR_OK);
}

// Present, and its size field at least the size required.
inline int32_t CheckRecord(const void* record, uint32_t required, int32_t* error = nullptr) {
    if (!record || RecordSize(record) < required) return detail::RecordResult(error, VARN_ERR_RECORD);
    return detail::RecordResult(error, VARN_ERR_OK);
}

// Copies min(source size, destination size) bytes, size field included. Into a smaller destination
// the size field is then set to the destination's own size, so that it never claims more than its
// buffer holds. A source whose size field is below 4 is not a record.
// For a source that arrived with a known length its size field counts for no more than the
// bytes that are really there.
inline int32_t CopyRecord(const void* source, size_t sourceLength, void* destination, int32_t* error = nullptr) {
    if (!source || !destination || sourceLength < 4) return detail::RecordResult(error, VARN_ERR_RECORD);
    uint32_t from = RecordSize(source);
    if (from > sourceLength) from = static_cast<uint32_t>(sourceLength);
    uint32_t to = RecordSize(destination);
    if (from < 4 || to < 4) return detail::RecordResult(error, VARN_ERR_RECORD);
    uint32_t n = from < to ? from : to;
    std::memmove(destination, source, n);
    detail::StoreSize(destination, n);
    return detail::RecordResult(error, VARN_ERR_OK);
}

inline int32_t CopyRecord(const void* source, void* destination, int32_t* error = nullptr) {
    return CopyRecord(source, source ? RecordSize(source) : 0, destination, error);
}

// Copies `required` bytes into the caller's buffer when it holds at least that many; the required
// length is reported back in *length in every case.
inline int32_t CopyToBuffer(const void* data, uint32_t required, void* buffer, uint32_t* length,
                            int32_t* error = nullptr) {
    uint32_t have = length ? *length : 0;
    if (length) *length = required;
    if (!buffer || !length || have < required || (required && !data))
        return detail::RecordResult(error, VARN_ERR_RECORD);
    if (required) std::memcpy(buffer, data, required);
    return detail::RecordResult(error, VARN_ERR_OK);
}

}  // namespace varn
