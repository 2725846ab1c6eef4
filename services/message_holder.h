// Ties incoming text messages (mail, fax, SMS, ...) back to the sessions that handle them: by the
// message's UIDL and by a UserData token that a session attached to a message it sent. Keys
// ignore letter case; the first pair of a key wins.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varn {

class tMessageHolder {
public:
    void AddByUIDL(std::string_view UIDL, int32_t Value);
    int32_t FindByUIDL(std::string_view UIDL);  // -1 when absent
    void RemoveByUIDL(std::string_view UIDL);

    // Token := a new token, not already in the table.
    void AddByUserData(int32_t Value, std::string& Token);
    int32_t FindByUserData(std::string_view Token);
    void RemoveByUserData(std::string_view Token);

private:
    using Table = std::vector<std::pair<std::string, int32_t>>;
    static Table::iterator Find(Table& table, std::string_view key);

    std::mutex lock_;
    Table byUIDL_;
    Table byUserData_;
};

}  // namespace varn
