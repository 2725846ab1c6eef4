#include "services/data_cache.h"

#include <algorithm>

namespace varn {

std::vector<TSimpleDataCache::Item>::iterator TSimpleDataCache::Find(int32_t key) {
    return std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return i.Key == key; });
}

uint32_t TSimpleDataCache::AppendData(int32_t key, std::string_view bytes) {
    std::lock_guard g(lock_);
    auto it = Find(key);
    if (it == items_.end()) it = items_.insert(items_.end(), Item{key, {}});
    it->Data.append(bytes);
    return it->Size();
}

std::optional<TSimpleDataCache::Item> TSimpleDataCache::FindData(int32_t key) {
    std::lock_guard g(lock_);
    auto it = Find(key);
    if (it == items_.end()) return std::nullopt;
    return *it;
}

void TSimpleDataCache::RemoveData(int32_t key) {
    std::lock_guard g(lock_);
    if (auto it = Find(key); it != items_.end()) items_.erase(it);
}

std::string TSimpleDataCache::AppendAndTake(int32_t key, std::string_view bytes) {
    std::lock_guard g(lock_);
    std::string whole;
    if (auto it = Find(key); it != items_.end()) {
        whole = std::move(it->Data);
        items_.erase(it);
    }
    whole.append(bytes);
    return whole;
}

size_t TSimpleDataCache::Count() {
    std::lock_guard g(lock_);
    return items_.size();
}

}  // namespace varn
