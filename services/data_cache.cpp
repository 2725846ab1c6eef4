/*
 * Collects pieces of data per key while holding the total of all items within one limit. Pieces go
 * in through AppendData, and AppendAndTake adds the last one and hands over the whole. bytes_ has
 * to follow each change to an item's data, because Fits subtracts it from the limit.
 */
#include "services/data_cache.h"

#include <algorithm>

namespace varn {

std::vector<TSimpleDataCache::Item>::iterator TSimpleDataCache::Find(int64_t key) {
    return std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return i.Key == key; });
}

uint32_t TSimpleDataCache::AppendData(int64_t key, std::string_view bytes) {
    std::lock_guard g(lock_);
    auto it = Find(key);
    if (it == items_.end()) it = items_.insert(items_.end(), Item{key, {}});
    if (it->Dropped) return 0;
    // With a limit of 10 and 8 bytes held, a piece of 3 fails because 3 > 10 - 8.
    if (!Fits(bytes.size())) {
        bytes_ -= it->Data.size();
        // The swap releases the buffer, while the marked item stays so that later pieces cannot
        // start a collection with a gap.
        std::string().swap(it->Data);
        it->Dropped = true;
        return 0;
    }
    it->Data.append(bytes);
    bytes_ += bytes.size();
    return it->Size();
}

std::optional<TSimpleDataCache::Item> TSimpleDataCache::FindData(int64_t key) {
    std::lock_guard g(lock_);
    auto it = Find(key);
    if (it == items_.end()) return std::nullopt;
    return *it;
}

void TSimpleDataCache::RemoveData(int64_t key) {
    std::lock_guard g(lock_);
    if (auto it = Find(key); it != items_.end()) {
        bytes_ -= it->Data.size();
        items_.erase(it);
    }
}

std::optional<std::string> TSimpleDataCache::AppendAndTake(int64_t key, std::string_view bytes) {
    std::lock_guard g(lock_);
    std::string whole;
    bool dropped = false;
    if (auto it = Find(key); it != items_.end()) {
        // Taken off first, or the check below would count these bytes twice.
        bytes_ -= it->Data.size();
        whole = std::move(it->Data);
        dropped = it->Dropped;
        items_.erase(it);
    }
    if (dropped || !Fits(whole.size() + bytes.size())) return std::nullopt;
    whole.append(bytes);
    return whole;
}

size_t TSimpleDataCache::Count() {
    std::lock_guard g(lock_);
    return items_.size();
}

size_t TSimpleDataCache::Bytes() {
    std::lock_guard g(lock_);
    return bytes_;
}

}  // namespace varn
