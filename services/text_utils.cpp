/*
 * Builds tokens from a time and a random number, with the formatting kept apart from the clock and
 * generator so that fixed inputs give a fixed token, and splits zero-separated blocks.
 */
#include "services/text_utils.h"

#include <cstdio>
#include <cstring>
#include <random>

namespace varn {

std::string NewUniqueToken(const platform::DateTime& t, uint16_t random) {
    char out[40];
    // The year keeps two digits, 2026 giving 26. Fields in range make 20 characters: 15 of time,
    // the dash and 4 of hex.
    std::snprintf(out, sizeof out, "%02d%02d%02d%02d%02d%02d%03d-%04X", t.day % 100, t.month % 100, t.year % 100,
                  t.hour % 100, t.minute % 100, t.second % 100, t.millisecond % 1000, static_cast<unsigned>(random));
    return out;
}

std::string NewUniqueToken() {
    // One generator per thread, seeded once, so callers need no lock.
    thread_local std::mt19937 generator(std::random_device{}());
    const auto random = static_cast<uint16_t>(std::uniform_int_distribution<unsigned>(0, 65535)(generator));
    return NewUniqueToken(platform::LocalNow(), random);
}

void SplitZeroSeparated(std::vector<std::string>& list, const void* block, size_t length) {
    list.clear();
    if (!block) return;
    const char* p = static_cast<const char*>(block);
    size_t pos = 0;
    while (pos < length) {
        const void* zero = std::memchr(p + pos, 0, length - pos);
        const size_t end = zero ? static_cast<size_t>(static_cast<const char*>(zero) - p) : length;
        list.emplace_back(p + pos, end - pos);
        // Steps over the zero byte, so two zeros in a row give an empty item.
        pos = end + 1;
    }
}

}  // namespace varn
