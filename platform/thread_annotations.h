// The locking rules of a class written where the compiler checks them: Clang's thread-safety
// analysis (with -Wthread-safety); with other compilers the macros expand to nothing.
#pragma once

#include <mutex>

#if defined(__clang__)
#define VARN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VARN_THREAD_ANNOTATION(x)
#endif

#define VARN_CAPABILITY(name) VARN_THREAD_ANNOTATION(capability(name))
#define VARN_SCOPED_CAPABILITY VARN_THREAD_ANNOTATION(scoped_lockable)
#define VARN_GUARDED_BY(x) VARN_THREAD_ANNOTATION(guarded_by(x))
#define VARN_REQUIRES(...) VARN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VARN_ACQUIRE(...) VARN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VARN_RELEASE(...) VARN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VARN_TRY_ACQUIRE(...) VARN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VARN_RETURN_CAPABILITY(x) VARN_THREAD_ANNOTATION(lock_returned(x))

namespace varn::platform {

// A re-entrant lock that the analysis knows; std::lock_guard and std::unique_lock take it too.
class VARN_CAPABILITY("mutex") RecursiveMutex {
public:
    void lock() VARN_ACQUIRE() { m_.lock(); }
    void unlock() VARN_RELEASE() { m_.unlock(); }
    bool try_lock() VARN_TRY_ACQUIRE(true) { return m_.try_lock(); }

private:
    std::recursive_mutex m_;
};

// Holds a RecursiveMutex for its scope, as std::lock_guard does, in a form the analysis follows.
class VARN_SCOPED_CAPABILITY ScopedLock {
public:
    explicit ScopedLock(RecursiveMutex& m) VARN_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~ScopedLock() VARN_RELEASE() { m_.unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    RecursiveMutex& m_;
};

}  // namespace varn::platform
