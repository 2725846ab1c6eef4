// Latencies in nanoseconds in fixed log-linear buckets (32 per power of two, so a percentile is
// off by at most about 3 %): recording never allocates, merging is a sum.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace varn::load {

class LatencyHistogram {
public:
    void add(uint64_t ns) {
        ++counts_[index(ns)];
        ++count_;
        if (ns > max_) max_ = ns;
    }
    void merge(const LatencyHistogram& o) {
        for (size_t i = 0; i < kBuckets; ++i) counts_[i] += o.counts_[i];
        count_ += o.count_;
        if (o.max_ > max_) max_ = o.max_;
    }
    void clear() { *this = LatencyHistogram{}; }
    uint64_t count() const { return count_; }
    uint64_t max() const { return max_; }
    // The value below which the fraction q of the samples lie (upper edge of its bucket, capped at
    // the maximum seen); 0 without samples.
    uint64_t percentile(double q) const {
        if (count_ == 0) return 0;
        uint64_t rank = uint64_t(q * double(count_));
        if (rank >= count_) rank = count_ - 1;
        uint64_t seen = 0;
        for (size_t i = 0; i < kBuckets; ++i) {
            seen += counts_[i];
            if (seen > rank) {
                uint64_t edge = upper(i);
                return edge < max_ ? edge : max_;
            }
        }
        return max_;
    }

private:
    static constexpr unsigned kSub = 5;  // 32 buckets per power of two
    static constexpr size_t kBuckets = (64 - kSub + 1) << kSub;
    static size_t index(uint64_t v) {
        if (v < (1u << kSub)) return size_t(v);
        unsigned e = unsigned(std::bit_width(v)) - 1;  // v in [2^e, 2^(e+1))
        return size_t((e - kSub + 1) << kSub) + size_t((v >> (e - kSub)) & ((1u << kSub) - 1));
    }
    static uint64_t upper(size_t i) {
        if (i < (1u << kSub)) return i;
        unsigned e = unsigned(i >> kSub) + kSub - 1;
        uint64_t sub = i & ((1u << kSub) - 1);
        return ((uint64_t(1) << e) | (sub << (e - kSub))) + (uint64_t(1) << (e - kSub)) - 1;
    }

    std::array<uint64_t, kBuckets> counts_{};
    uint64_t count_ = 0;
    uint64_t max_ = 0;
};

}  // namespace varn::load
