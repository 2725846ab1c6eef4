/*
 * Builds the node table and answers questions about it: which handler serves a node, who owns it,
 * which node carries a name. A node's handler is looked up from its stored channel description and
 * cached, and storing a new description refreshes that one entry. Methods that read the node table
 * take the re-entrant lock themselves, so they can call one another or run under a caller's lock;
 * IsNodeMineLocked expects it held. Start creates the objects in dependency order and resets the
 * nodes before handing them out.
 */
#include "blk/blk.h"

#include "blk/chanel_handler.h"
#include "platform/cp1251.h"

namespace varn {

TBLK::TBLK(ChannelTable& channels, const HandlerRegistry& handlers)
    : channels_(channels), handlers_(handlers) {
    Guard g(lock_);
    nodes_.reserve(kNodeCount);
    handlerOf_.reserve(kNodeCount);
    for (int32_t node = 0; node < kNodeCount; ++node) {
        nodes_.emplace_back(node);
        handlerOf_.push_back(LookUpHandler(node));
    }
}

HardwareControl HardwareControl::Start() {
    HardwareControl hc;
    hc.Registry = HandlerRegistry::CreateStandard();
    hc.Channels = std::make_unique<ChannelTable>();
    // TBLK keeps references to the table and the registry. Both live on the heap, so moving the
    // HardwareControl leaves those references valid.
    hc.Blk = std::make_unique<TBLK>(*hc.Channels, *hc.Registry);
    hc.Blk->ResetAllNodes();
    return hc;
}

void TBLK::ResetAllNodes() {
    TDefaultHandler fallback;
    for (int32_t node = 0; node < kNodeCount; ++node) {
        Guard g(lock_);
        TChanelHandler* h = HandlerOf(node);
        (h ? *h : static_cast<TChanelHandler&>(fallback)).ChanReset(*this, nodes_[node]);
        // Written after the reset, so the node ends up free whatever the handler did to its
        // record.
        nodes_[node].Owner = -1;
    }
}

void TBLK::SetIdentity(const ServiceIdentity& identity) {
    Guard g(lock_);
    identity_ = identity;
    // A separate atomic copy lets OwnId() be read without the lock.
    ownId_.store(identity.OwnId);
}

ServiceIdentity TBLK::Identity() const {
    Guard g(lock_);
    return identity_;
}

int32_t TBLK::StoreChannel(std::string_view record) {
    Guard g(lock_);
    const int32_t node = channels_.Store(record);
    // The cached handler must follow the description, which may now have another line type or
    // direction. A rejected record leaves the cache as it was.
    if (IsValidNode(node)) handlerOf_[node] = LookUpHandler(node);
    return node;
}

TChanelHandler* TBLK::LookUpHandler(int32_t node) const {
    const ChannelRec* rec = channels_.At(node);
    if (!rec) return nullptr;
    return handlers_.Find(TrimText(rec->LineType()), TrimText(rec->Direction()));
}

TChanelHandler* TBLK::HandlerOf(int32_t node) {
    Guard g(lock_);
    return IsValidNode(node) ? handlerOf_[node] : nullptr;
}

bool TBLK::IsNodeFree(int32_t node) {
    Guard g(lock_);
    return IsValidNode(node) && nodes_[node].Owner < 0;
}

bool TBLK::IsNodeMineLocked(int32_t node) const {
    if (!IsValidNode(node)) return false;
    int32_t owner = nodes_[node].Owner;
    // A free node has owner -1, and OwnId() is also -1 until SetIdentity runs; without the sign
    // test free nodes would count as ours until then.
    return owner >= 0 && owner == OwnId();
}

bool TBLK::IsNodeMine(int32_t node) {
    Guard g(lock_);
    return IsNodeMineLocked(node);
}

int32_t TBLK::FindNodeByName(std::string_view name) {
    std::string_view wanted = TrimText(name);
    if (wanted.empty()) return -1;
    Guard g(lock_);
    // With duplicate names the lowest node wins.
    for (int32_t node = 0; node < kNodeCount; ++node)
        if (cp1251::EqualsNoCase(channels_.At(node)->Name(), wanted)) return node;
    return -1;
}

int32_t TBLK::FindNodeOfType(std::string_view name, std::string_view lineType) {
    Guard g(lock_);
    int32_t node = FindNodeByName(name);
    // Only the node FindNodeByName returned is tested, and its type must match exactly, case and
    // padding included.
    if (node < 0 || channels_.At(node)->LineType() != lineType) return -1;
    return node;
}

int32_t TBLK::FindPANode(std::string_view name) { return FindNodeOfType(name, "ПА"_cp1251); }
int32_t TBLK::FindMGLNode(std::string_view name) { return FindNodeOfType(name, "МГЛ"_cp1251); }
int32_t TBLK::FindAdaseDNode(std::string_view name) { return FindNodeOfType(name, "АДАСЭ(д)"_cp1251); }

std::string TBLK::NodePrefixText(int32_t node, int32_t slot) {
    Guard g(lock_);
    const ChannelRec* rec = channels_.At(node);
    if (!rec || slot < 0 || slot >= static_cast<int32_t>(ChannelRec::kNodeTextSlots)) return {};
    bool explicitlyEmpty = false;
    std::string_view text = SlotText(rec->NodeTextSlot(slot), explicitlyEmpty);
    // A slot marked as explicitly empty stays empty; only an unset one falls back to the system
    // default. Defaults are 11 bytes apart, so slot 2 starts 22 bytes into the block.
    if (!text.empty() || explicitlyEmpty) return std::string(text);
    std::string systemSlot = systemParams_.Read(SystemParamBlock::kNodeTextDefaults + 11 * slot, 11);
    return std::string(SlotText(systemSlot, explicitlyEmpty));
}

bool TBLK::IsValidAONIndex(int32_t index, bool extended) {
    // The cast turns a negative index into a huge one, so -1 fails both upper bounds without a
    // test of its own.
    uint32_t i = static_cast<uint32_t>(index);
    return i < 16 || (extended && i < 32);
}

}  // namespace varn
