/*
 * Holds two separate lists of text keys with a number each, both guarded by one mutex and searched
 * from the front. AddByUIDL accepts a key that is already there, and since a removal takes out
 * just the first match, the next pair with that key then becomes the one found. Tokens are made
 * unique before they are stored.
 */
#include "services/message_holder.h"

#include "platform/cp1251.h"
#include "services/text_utils.h"

namespace varn {

// The caller must hold lock_ for as long as it uses the iterator.
tMessageHolder::Table::iterator tMessageHolder::Find(Table& table, std::string_view key) {
    for (auto it = table.begin(); it != table.end(); ++it)
        if (cp1251::EqualsNoCase(it->first, key)) return it;
    return table.end();
}

void tMessageHolder::AddByUIDL(std::string_view UIDL, int32_t Value) {
    std::lock_guard<std::mutex> lock(lock_);
    byUIDL_.emplace_back(std::string(UIDL), Value);
}

int32_t tMessageHolder::FindByUIDL(std::string_view UIDL) {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = Find(byUIDL_, UIDL);
    return it == byUIDL_.end() ? -1 : it->second;
}

void tMessageHolder::RemoveByUIDL(std::string_view UIDL) {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = Find(byUIDL_, UIDL);
    if (it != byUIDL_.end()) byUIDL_.erase(it);
}

void tMessageHolder::AddByUserData(int32_t Value, std::string& Token) {
    // One lock spans both the search and the insertion, so two threads cannot store the same
    // token.
    std::lock_guard<std::mutex> lock(lock_);
    // Two tokens of the same millisecond share their time part; a clash would hand a report to the
    // wrong session, so draw again.
    do Token = NewUniqueToken();
    while (Find(byUserData_, Token) != byUserData_.end());
    byUserData_.emplace_back(Token, Value);
}

int32_t tMessageHolder::FindByUserData(std::string_view Token) {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = Find(byUserData_, Token);
    return it == byUserData_.end() ? -1 : it->second;
}

void tMessageHolder::RemoveByUserData(std::string_view Token) {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = Find(byUserData_, Token);
    if (it != byUserData_.end()) byUserData_.erase(it);
}

}  // namespace varn
