// TPKT reassembly over arbitrary bytes, split at a point taken from the input itself.
#include "tpkt/tpkt.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t* body = data + 1;
    size_t n = size - 1;
    size_t split = n ? data[0] % (n + 1) : 0;
    varn::tpkt::Reassembler r;
    size_t total = 0;
    auto onFrame = [&](std::string_view f) {
        if (f.size() > varn::tpkt::kMaxPayload) std::abort();
        total += f.size() + varn::tpkt::kHeaderSize;
    };
    bool ok = r.feed(body, split, onFrame) && r.feed(body + split, n - split, onFrame);
    if (ok && total + r.pending() != n) std::abort();  // every byte is in a frame or pending
    return 0;
}
