// TPKT framing (RFC 1006) shared by our transport libraries, the simulator and the tools:
// byte 0 = version 3, byte 1 = 0, bytes 2-3 = frame length in big-endian including this header.
// One message is one frame, so a message holds at most kMaxPayload (65531) bytes. There is no
// continuation: a longer message is refused whole by the sender (the configuration server logs it
// with its size and client, udivozu-cfg reports it), never cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varn::tpkt {

constexpr size_t kHeaderSize = 4;
constexpr uint8_t kVersion = 3;
constexpr size_t kMaxFrame = 65535;
constexpr size_t kMaxPayload = kMaxFrame - kHeaderSize;

// Appends one frame holding payload to out. False (nothing appended) when the payload is too long.
inline bool appendFrame(std::string& out, std::string_view payload) {
    if (payload.size() > kMaxPayload) return false;
    size_t len = payload.size() + kHeaderSize;
    out.push_back(static_cast<char>(kVersion));
    out.push_back('\0');
    out.push_back(static_cast<char>((len >> 8) & 0xFF));
    out.push_back(static_cast<char>(len & 0xFF));
    out.append(payload);
    return true;
}

inline std::string frame(std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + kHeaderSize);
    appendFrame(out, payload);
    return out;
}

// Reassembles frames from a byte stream that arrives in arbitrary pieces.
// feed() hands every complete payload to onFrame(std::string_view) in order and returns false on a
// protocol error (version other than 3, or a length below the header size); after an error the
// reassembler stays failed and the connection is to be closed.
class Reassembler {
public:
    template <typename OnFrame>
    bool feed(const void* data, size_t size, OnFrame&& onFrame) {
        if (failed_) return false;
        const char* p = static_cast<const char*>(data);
        // Fast path: whole frames straight from the caller's buffer while nothing is pending.
        while (buf_.empty() && size >= kHeaderSize) {
            size_t len = 0;
            if (!header(p, len)) return fail();
            if (size < len) break;
            onFrame(std::string_view(p + kHeaderSize, len - kHeaderSize));
            p += len;
            size -= len;
        }
        buf_.append(p, size);
        size_t off = 0;
        while (buf_.size() - off >= kHeaderSize) {
            size_t len = 0;
            if (!header(buf_.data() + off, len)) return fail();
            if (buf_.size() - off < len) break;
            onFrame(std::string_view(buf_.data() + off + kHeaderSize, len - kHeaderSize));
            off += len;
        }
        buf_.erase(0, off);
        return true;
    }
    bool failed() const { return failed_; }
    size_t pending() const { return buf_.size(); }
    void reset() {
        buf_.clear();
        failed_ = false;
    }

private:
    static bool header(const char* h, size_t& len) {
        if (static_cast<uint8_t>(h[0]) != kVersion) return false;
        len = (size_t(static_cast<uint8_t>(h[2])) << 8) | static_cast<uint8_t>(h[3]);
        return len >= kHeaderSize;
    }
    bool fail() {
        failed_ = true;
        buf_.clear();
        return false;
    }

    std::string buf_;
    bool failed_ = false;
};

}  // namespace varn::tpkt
