// Lines on their way from the producing threads to one writing thread: their texts one after
// another in one buffer, each with a tag of the queue's own (a file prefix, a configuration client),
// so that queueing a line costs no allocation once the buffers have grown and the writer takes the
// whole batch with one swap. The lines of one batch are read in the order they were added.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varn {

template <typename Tag>
class tLineBatch {
public:
    void Add(std::string_view text, Tag tag) {
        items_.push_back(Item{bytes_.size(), text.size(), tag});
        bytes_.append(text);
    }

    size_t Size() const { return items_.size() - head_; }
    bool Empty() const { return Size() == 0; }
    // The i-th line not yet taken by PopFront; valid until the batch is changed.
    std::string_view Text(size_t i) const {
        const Item& item = items_[head_ + i];
        return std::string_view(bytes_).substr(item.Offset, item.Length);
    }
    Tag TagOf(size_t i) const { return items_[head_ + i].Mark; }

    // Takes the first line away (a reader that wants one line at a time).
    void PopFront() {
        if (++head_ == items_.size()) Clear();
    }

    // Keeps the buffers for the next lines unless a burst made them large: what a burst took goes
    // back to the heap instead of staying with the queue for good.
    void Clear() {
        head_ = 0;
        if (bytes_.capacity() > kKeptBytes) {
            std::string().swap(bytes_);
            std::vector<Item>().swap(items_);
            return;
        }
        bytes_.clear();
        items_.clear();
    }

    void Swap(tLineBatch& other) noexcept {
        bytes_.swap(other.bytes_);
        items_.swap(other.items_);
        std::swap(head_, other.head_);
    }

private:
    static constexpr size_t kKeptBytes = 256 * 1024;
    struct Item {
        size_t Offset, Length;
        Tag Mark;
    };
    std::string bytes_;
    std::vector<Item> items_;
    size_t head_ = 0;
};

}  // namespace varn
