// Bounds-checked little-endian readers and writers for wire records and library records.
// Every record that crosses a wire or a library boundary is read and written through these,
// never by casting a raw buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace varn {

// Reads fields in order from a byte span. A read past the end fails: it returns false (or the
// given fallback), leaves the output untouched and marks the reader as failed; later reads fail too.
class WireReader {
public:
    WireReader(const void* data, size_t size) : p_(static_cast<const uint8_t*>(data)), size_(size) {}
    explicit WireReader(std::string_view bytes) : WireReader(bytes.data(), bytes.size()) {}

    size_t size() const { return size_; }
    size_t pos() const { return pos_; }
    size_t remaining() const { return ok_ ? size_ - pos_ : 0; }
    bool ok() const { return ok_; }
    const uint8_t* data() const { return p_; }

    bool skip(size_t n) {
        if (!need(n)) return false;
        pos_ += n;
        return true;
    }
    bool seek(size_t offset) {
        if (!ok_ || offset > size_) return fail();
        pos_ = offset;
        return true;
    }

    template <typename T>
    bool read(T& out) {
        static_assert(std::is_integral_v<T> || std::is_floating_point_v<T>);
        if (!need(sizeof(T))) return false;
        out = load<T>(p_ + pos_);
        pos_ += sizeof(T);
        return true;
    }
    uint8_t u8(uint8_t fallback = 0) { return value<uint8_t>(fallback); }
    uint16_t u16(uint16_t fallback = 0) { return value<uint16_t>(fallback); }
    uint32_t u32(uint32_t fallback = 0) { return value<uint32_t>(fallback); }
    int32_t i32(int32_t fallback = 0) { return value<int32_t>(fallback); }
    int64_t i64(int64_t fallback = 0) { return value<int64_t>(fallback); }
    double f64(double fallback = 0) { return value<double>(fallback); }

    bool bytes(void* out, size_t n) {
        if (!need(n)) return false;
        std::memcpy(out, p_ + pos_, n);
        pos_ += n;
        return true;
    }
    // A view of the next n bytes, valid as long as the underlying buffer.
    bool view(size_t n, std::string_view& out) {
        if (!need(n)) return false;
        out = std::string_view(reinterpret_cast<const char*>(p_ + pos_), n);
        pos_ += n;
        return true;
    }
    std::string_view rest() {
        std::string_view v;
        view(remaining(), v);
        return v;
    }
    // A fixed field of n bytes holding zero-terminated text: the text up to the first zero byte,
    // or all n bytes when there is none.
    bool fixedText(size_t n, std::string& out) {
        std::string_view v;
        if (!view(n, v)) return false;
        out.assign(v.data(), strnlen(v.data(), v.size()));
        return true;
    }
    // Zero-terminated text running to its terminator, which must lie inside the buffer.
    bool zText(std::string& out) {
        if (!ok_) return false;
        const void* z = std::memchr(p_ + pos_, 0, size_ - pos_);
        if (!z) return fail();
        size_t n = static_cast<const uint8_t*>(z) - (p_ + pos_);
        out.assign(reinterpret_cast<const char*>(p_ + pos_), n);
        pos_ += n + 1;
        return true;
    }

    template <typename T>
    static T load(const uint8_t* src) {
        T v;
        std::memcpy(&v, src, sizeof(T));  // the target is little-endian, as every wire is
        return v;
    }

private:
    template <typename T>
    T value(T fallback) {
        T v = fallback;
        read(v);
        return v;
    }
    bool need(size_t n) {
        if (!ok_ || n > size_ - pos_) return fail();
        return true;
    }
    bool fail() {
        ok_ = false;
        return false;
    }

    const uint8_t* p_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Appends fields in order to a byte string.
class WireWriter {
public:
    explicit WireWriter(std::string& out) : out_(out) {}

    template <typename T>
    WireWriter& put(T v) {
        static_assert(std::is_integral_v<T> || std::is_floating_point_v<T>);
        char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        out_.append(b, sizeof(T));
        return *this;
    }
    WireWriter& u8(uint8_t v) { return put(v); }
    WireWriter& u16(uint16_t v) { return put(v); }
    WireWriter& u32(uint32_t v) { return put(v); }
    WireWriter& i32(int32_t v) { return put(v); }
    WireWriter& i64(int64_t v) { return put(v); }
    WireWriter& f64(double v) { return put(v); }
    WireWriter& bytes(const void* p, size_t n) {
        out_.append(static_cast<const char*>(p), n);
        return *this;
    }
    WireWriter& bytes(std::string_view v) { return bytes(v.data(), v.size()); }
    // Text in a fixed field of n bytes: cut to n-1 bytes so that a terminator always fits,
    // the rest filled with zeros.
    WireWriter& fixedText(std::string_view v, size_t n) {
        if (n == 0) return *this;
        size_t k = v.size() < n - 1 ? v.size() : n - 1;
        out_.append(v.data(), k);
        out_.append(n - k, '\0');
        return *this;
    }
    WireWriter& zText(std::string_view v) {
        out_.append(v.data(), v.size());
        out_.push_back('\0');
        return *this;
    }
    WireWriter& zeros(size_t n) {
        out_.append(n, '\0');
        return *this;
    }
    // Overwrites a 32-bit field already written, for example a size prefix.
    WireWriter& patch32(size_t offset, uint32_t v) {
        if (offset + 4 <= out_.size()) std::memcpy(out_.data() + offset, &v, 4);
        return *this;
    }
    size_t size() const { return out_.size(); }

private:
    std::string& out_;
};

// One field of a record at its offset (offsetof of the record's checked struct), or the fallback
// when the field does not lie within the bytes.
template <typename T>
T FieldAt(std::string_view rec, size_t offset, T fallback = T{}) {
    WireReader r(rec);
    r.seek(offset);
    T v = fallback;
    r.read(v);
    return v;
}
inline int32_t I32At(std::string_view rec, size_t offset, int32_t fallback = 0) {
    return FieldAt(rec, offset, fallback);
}
inline uint8_t U8At(std::string_view rec, size_t offset, uint8_t fallback = 0) {
    return FieldAt(rec, offset, fallback);
}
inline int64_t I64At(std::string_view rec, size_t offset, int64_t fallback = 0) {
    return FieldAt(rec, offset, fallback);
}

// Overwrites a 32-bit field of a caller's record whose extent the caller has checked.
inline void Store32At(void* record, size_t offset, uint32_t v) {
    std::memcpy(static_cast<char*>(record) + offset, &v, 4);
}

}  // namespace varn
