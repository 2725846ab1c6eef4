// The line-type table: line type + "\" + direction (CP1251, compared without regard to letter
// case) to the handler object serving it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varn {

class TChanelHandler;

class HandlerRegistry {
public:
    HandlerRegistry();
    ~HandlerRegistry();
    HandlerRegistry(const HandlerRegistry&) = delete;
    HandlerRegistry& operator=(const HandlerRegistry&) = delete;

    // The registry of the service: one handler instance per row of the line-type table.
    static std::unique_ptr<HandlerRegistry> CreateStandard();

    // Adds a row; a key already present keeps its first handler.
    void Add(std::string_view key, std::unique_ptr<TChanelHandler> handler);
    // The handler for a line type and direction, both already trimmed; none for an unknown key.
    TChanelHandler* Find(std::string_view lineType, std::string_view direction) const;
    TChanelHandler* Find(std::string_view key) const;
    size_t Size() const { return rows_.size(); }

private:
    struct Row {
        std::string UpperKey;
        TChanelHandler* Handler;
    };
    std::vector<Row> rows_;  // sorted by UpperKey
    std::vector<std::unique_ptr<TChanelHandler>> owned_;
};

// Blanks and control characters removed at both ends.
std::string_view TrimText(std::string_view s);

}  // namespace varn
