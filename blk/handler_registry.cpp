/*
 * Maps a line type and direction to the handler object that serves it. Add keeps the rows sorted
 * by upper-case key and the registry owns the handlers; Find folds the requested key the same way
 * and does a binary search. CreateStandard fills the table, and the pointers Find returns are
 * valid as long as the registry lives.
 */
#include "blk/handler_registry.h"

#include <algorithm>

#include "blk/chanel_handler.h"
#include "platform/cp1251.h"

namespace varn {
namespace {

// Makes a new handler for each row, so two keys of the same type do not share an object.
template <typename T>
void AddRow(HandlerRegistry& r, std::string_view key) {
    r.Add(key, std::make_unique<T>());
}

// Add and Find must use the same order, or the binary search would miss rows.
bool KeyLess(std::string_view a, std::string_view b) { return a < b; }

}  // namespace

std::string_view TrimText(std::string_view s) {
    while (!s.empty() && static_cast<uint8_t>(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && static_cast<uint8_t>(s.back()) <= ' ') s.remove_suffix(1);
    return s;
}

HandlerRegistry::HandlerRegistry() = default;
// Defined here because the header only forward-declares TChanelHandler, and destroying the owned
// handlers needs the complete type.
HandlerRegistry::~HandlerRegistry() = default;

// A key ending in the backslash serves lines with an empty direction.
std::unique_ptr<HandlerRegistry> HandlerRegistry::CreateStandard() {
    auto r = std::make_unique<HandlerRegistry>();
    AddRow<TPAHandler>(*r, "ПА\\"_cp1251);
    AddRow<TPAHandler>(*r, "ПА\\двунапр"_cp1251);
    AddRow<TGarnHandler>(*r, "гарнитура\\"_cp1251);
    AddRow<TGarnHandler>(*r, "гарнитура\\двунапр"_cp1251);
    AddRow<TSLMoutHandler>(*r, "СЛМ\\исход"_cp1251);
    AddRow<TSLMoutHandler>(*r, "СЛ\\исход"_cp1251);
    AddRow<TSLinHandler>(*r, "СЛМ\\входящ"_cp1251);
    AddRow<TSLinHandler>(*r, "СЛ\\входящ"_cp1251);
    AddRow<TMGLHandler>(*r, "МГЛ\\двунапр"_cp1251);
    AddRow<TMGLHandler>(*r, "МГЛ\\"_cp1251);
    AddRow<TALInOutHandler>(*r, "АЛ\\входящ"_cp1251);
    AddRow<TALInOutHandler>(*r, "АЛ\\исход"_cp1251);
    AddRow<TALInOutHandler>(*r, "АЛ\\двунапр"_cp1251);
    AddRow<TSLMInOutHandler>(*r, "СЛМ\\двунапр"_cp1251);
    AddRow<TSLMInOutHandler>(*r, "СЛ\\двунапр"_cp1251);
    AddRow<TSLMInOutHandler>(*r, "АДАСЭ(а)\\двунапр"_cp1251);
    AddRow<TAdaseDInOutHandler>(*r, "АДАСЭ(д)\\двунапр"_cp1251);
    AddRow<TMMediaHandler>(*r, "ММедиа\\двунапр"_cp1251);
    AddRow<TMMediaHandler>(*r, "ММедиа\\"_cp1251);
    AddRow<TMMediaHandler>(*r, "ММедиа\\входящ"_cp1251);
    AddRow<TMMediaHandler>(*r, "ММедиа\\исход"_cp1251);
    return r;
}

void HandlerRegistry::Add(std::string_view key, std::unique_ptr<TChanelHandler> handler) {
    std::string upper = cp1251::Upper(key);
    auto it = std::lower_bound(rows_.begin(), rows_.end(), upper,
                               [](const Row& row, const std::string& k) { return KeyLess(row.UpperKey, k); });
    // The refused handler is destroyed on return, since it was passed by value.
    if (it != rows_.end() && it->UpperKey == upper) return;
    // The raw pointer is taken before ownership moves on the next line. It stays valid when owned_
    // grows, as only the unique_ptr objects are moved.
    rows_.insert(it, Row{std::move(upper), handler.get()});
    owned_.push_back(std::move(handler));
}

TChanelHandler* HandlerRegistry::Find(std::string_view key) const {
    // Keys are short; fold into a stack buffer so that the lookup does not allocate.
    char buf[96];
    // A key of more than 96 bytes is never found, even if it was added.
    if (key.size() > sizeof buf) return nullptr;
    for (size_t i = 0; i < key.size(); ++i) buf[i] = cp1251::ToUpper(key[i]);
    std::string_view upper(buf, key.size());
    auto it = std::lower_bound(rows_.begin(), rows_.end(), upper,
                               [](const Row& row, std::string_view k) { return KeyLess(row.UpperKey, k); });
    return it != rows_.end() && it->UpperKey == upper ? it->Handler : nullptr;
}

TChanelHandler* HandlerRegistry::Find(std::string_view lineType, std::string_view direction) const {
    char buf[96];
    // The 1 is for the backslash; letter case is folded by the other Find.
    if (lineType.size() + 1 + direction.size() > sizeof buf) return nullptr;
    size_t n = 0;
    for (char c : lineType) buf[n++] = c;
    buf[n++] = '\\';
    for (char c : direction) buf[n++] = c;
    return Find(std::string_view(buf, n));
}

}  // namespace varn
