/*
 * Checks the TPKT framing from both ends: what appendFrame and frame put on the wire, and what
 * Reassembler hands back when that stream arrives in pieces. The round trip runs through
 * feedInPieces, which also requires that no bytes stay pending after the last frame.
 */
#include "tpkt/tpkt.h"

#include <gtest/gtest.h>

#include <vector>

using namespace varn;

namespace {
std::vector<std::string> feedInPieces(const std::string& stream, size_t piece) {
    tpkt::Reassembler r;
    std::vector<std::string> got;
    for (size_t i = 0; i < stream.size(); i += piece) {
        size_t n = std::min(piece, stream.size() - i);
        // The view may point into the reassembler's own buffer, so the payload is copied here.
        EXPECT_TRUE(r.feed(stream.data() + i, n, [&](std::string_view f) { got.emplace_back(f); }));
    }
    EXPECT_EQ(r.pending(), 0u);
    return got;
}
}  // namespace

TEST(Tpkt, FramesSurviveAnySplitOfTheStream) {
    // The frames take 4, 5, 304 and 65535 bytes: pieces of 1 and 3 cut through headers, while
    // 70000 exceeds the whole 65848-byte stream.
    std::vector<std::string> payloads = {"", "a", std::string(300, 'x'), std::string(tpkt::kMaxPayload, 'y')};
    std::string stream;
    for (auto& p : payloads) ASSERT_TRUE(tpkt::appendFrame(stream, p));
    for (size_t piece : {1u, 3u, 4u, 5u, 1000u, 70000u}) {
        EXPECT_EQ(feedInPieces(stream, piece), payloads) << "piece " << piece;
    }
}

TEST(Tpkt, HeaderIsBigEndianLengthIncludingItself) {
    std::string f = tpkt::frame("abc");
    ASSERT_EQ(f.size(), 7u);
    EXPECT_EQ(f.substr(0, 4), std::string("\x03\x00\x00\x07", 4));
    EXPECT_FALSE(tpkt::appendFrame(f, std::string(tpkt::kMaxPayload + 1, 'z')));
    EXPECT_EQ(f.size(), 7u);
}

TEST(Tpkt, BadVersionOrShortLengthIsAProtocolError) {
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"version 2", std::string("\x02\x00\x00\x05x", 5)},
        {"length 3", std::string("\x03\x00\x00\x03", 4)},
        {"length 0", std::string("\x03\x00\x00\x00", 4)},
        {"good then bad", tpkt::frame("ok") + std::string("\x04\x00\x00\x04", 4)},
    };
    for (auto& c : cases) {
        tpkt::Reassembler r;
        int frames = 0;
        EXPECT_FALSE(r.feed(c.bytes.data(), c.bytes.size(), [&](std::string_view) { ++frames; })) << c.name;
        EXPECT_TRUE(r.failed()) << c.name;
        // A well-formed empty frame is refused too, because the failed state persists.
        EXPECT_FALSE(r.feed("\x03\x00\x00\x04", 4, [&](std::string_view) { ++frames; })) << c.name;
        EXPECT_LE(frames, 1) << c.name;
    }
}
