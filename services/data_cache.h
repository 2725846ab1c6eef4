// TSimpleDataCache: byte buffers collected under a 32-bit key, filled piece by piece from server
// notifications that arrive in several messages, until the last piece makes them whole.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn {

class TSimpleDataCache {
public:
    struct Item {
        int32_t Key = 0;
        std::string Data;  // Size is Data.size()
        uint32_t Size() const { return static_cast<uint32_t>(Data.size()); }
    };

    // Creates an empty item for Key when there is none, then appends the bytes; the item's size after.
    uint32_t AppendData(int32_t Key, std::string_view Bytes);
    // A copy of the item: the cache is shared with other threads, so nothing inside it is handed out.
    std::optional<Item> FindData(int32_t Key);
    void RemoveData(int32_t Key);
    // The item's data after appending the bytes, and the item removed: the whole of a collection.
    std::string AppendAndTake(int32_t Key, std::string_view Bytes);
    size_t Count();

private:
    std::vector<Item>::iterator Find(int32_t Key);

    std::mutex lock_;
    std::vector<Item> items_;
};

}  // namespace varn
