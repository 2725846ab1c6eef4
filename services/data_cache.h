// TSimpleDataCache: byte buffers collected under a 64-bit key, filled piece by piece from server
// notifications that arrive in several messages, until the last piece makes them whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn {

class TSimpleDataCache {
public:
    struct Item {
        int64_t Key = 0;
        std::string Data;  // Size is Data.size()
        // Over the cache's limit: the data was dropped and the rest of the collection is dropped
        // too, until the item is taken or removed.
        bool Dropped = false;
        uint32_t Size() const { return static_cast<uint32_t>(Data.size()); }
    };

    // Limit: the bytes that all items may hold together.
    explicit TSimpleDataCache(size_t Limit = std::numeric_limits<size_t>::max()) : limit_(Limit) {}

    // Creates an empty item for Key when there is none, then appends the bytes; the item's size
    // after. Bytes that would take the cache past its limit drop the item's data instead and
    // mark it (Dropped); a marked item takes nothing more and gives 0.
    uint32_t AppendData(int64_t Key, std::string_view Bytes);
    // A copy of the item: the cache is shared with other threads, so nothing inside it is handed out.
    std::optional<Item> FindData(int64_t Key);
    void RemoveData(int64_t Key);
    // The item's data after appending the bytes, and the item removed: the whole of a collection;
    // none when the collection was dropped or the bytes would take the cache past its limit.
    std::optional<std::string> AppendAndTake(int64_t Key, std::string_view Bytes);
    size_t Count();
    // The bytes all items hold.
    size_t Bytes();

private:
    std::vector<Item>::iterator Find(int64_t Key);
    bool Fits(size_t More) const { return More <= limit_ - bytes_; }

    const size_t limit_;
    std::mutex lock_;
    std::vector<Item> items_;
    size_t bytes_ = 0;
};

}  // namespace varn
