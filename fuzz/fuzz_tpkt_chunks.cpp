// TPKT reassembly as the transport libraries drive it: the stream arrives in many reads of varying
// size, and must give the same frames (and the same verdict) as when it arrives in one piece.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tpkt/tpkt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first bytes choose the read sizes (1..256, cycling); the rest is the stream.
    size_t nSizes = 1 + data[0] % 8;
    if (size < 1 + nSizes) return 0;
    const uint8_t* sizes = data + 1;
    const uint8_t* body = data + 1 + nSizes;
    size_t n = size - 1 - nSizes;

    std::vector<std::string> whole, pieces;
    varn::tpkt::Reassembler one, many;
    bool okOne = one.feed(body, n, [&](std::string_view f) { whole.emplace_back(f); });
    bool okMany = true;
    for (size_t off = 0, i = 0; off < n && okMany; ++i) {
        size_t chunk = std::min<size_t>(n - off, size_t(sizes[i % nSizes]) + 1);
        okMany = many.feed(body + off, chunk, [&](std::string_view f) { pieces.emplace_back(f); });
        off += chunk;
    }
    if (okOne != okMany) std::abort();
    if (okOne && (whole != pieces || one.pending() != many.pending())) std::abort();
    // Frames delivered before an error are the same too: the error ends the stream at the same frame.
    if (!okOne && whole != pieces) std::abort();
    return 0;
}
