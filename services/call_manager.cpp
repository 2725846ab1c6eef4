/*
 * Holds the redirect tables and the open call transfers of both directions in memory, behind one
 * recursive lock. The tables are read from the settings file on construction and written back by
 * the methods that change them; transfers live in memory only. An outgoing transfer starts with
 * OpenTransfer, which gathers candidates, may be settled by ChooseCandidate, and stays until
 * CloseTransfer removes it. An incoming one is stored by AddReceiver, may be completed by
 * SetReceiverData and is moved out by TakeReceiver. CanReceive and ExtRootsForService answer from
 * the incoming external records what a remote service may do.
 */
#include "services/call_manager.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/wire.h"
#include "settings/settings.h"

namespace varn {

namespace {

// The type names and the two negative identifiers repeat the values in sdk/varn_transfer.h and
// must stay equal to them. Matches compares the type names exactly, case included.
constexpr std::string_view kWorkstationType = "WSService";
constexpr std::string_view kAutomationType = "RORUDUZUVUdivozu";
constexpr int32_t kAnyWorkstation = -2;
constexpr int32_t kAnyAutomation = -4;
constexpr int32_t kCancelKind = 2;

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The whole trimmed text must be one decimal int32. " 12 " gives 12, while "", "12x" and
// "3000000000" give nothing. The trim is needed because from_chars does not skip leading blanks.
std::optional<int32_t> Number(std::string_view s) {
    s = Trim(s);
    int32_t v = 0;
    if (s.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Splits off the text before the next "|"; false when there is none.
bool NextField(std::string_view& rest, std::string_view& field) {
    // Both arguments stay untouched when there is no bar; ParseExtRedirectLine relies on that for
    // its last number.
    const size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return false;
    field = rest.substr(0, bar);
    rest.remove_prefix(bar + 1);
    return true;
}

// Ends at the first NUL or after 60 bytes, whichever comes first. Without a NUL, find returns
// npos, the largest size_t, so the limit wins.
std::string CutRoot(std::string_view s) { return std::string(s.substr(0, std::min(s.find('\0'), kRootNameLimit))); }

}  // namespace

// --- Records and their text forms --------------------------------------------------------------------

std::string tExtRedirect::ToShortBytes() const {
    std::string b;
    b.reserve(tExtRedirect::kShortSize);
    WireWriter(b).u8(Direction).i32(ServiceID).i32(ScenarioID).i32(Third);
    return b;
}

std::string tExtRedirect::ToBytes() const {
    std::string b = ToShortBytes();
    b.reserve(tExtRedirect::kSize);
    // The field is 74 - 13 = 61 bytes wide and CutRoot leaves at most 60, so a name never fills
    // it.
    WireWriter(b).fixedText(CutRoot(RootName), tExtRedirect::kSize - tExtRedirect::kShortSize);
    return b;
}

std::optional<tExtRedirect> tExtRedirect::FromBytes(std::string_view bytes) {
    WireReader r(bytes);
    tExtRedirect rec;
    rec.Direction = r.u8();
    rec.ServiceID = r.i32();
    rec.ScenarioID = r.i32();
    rec.Third = r.i32();
    if (!r.ok()) return std::nullopt;
    // A record of exactly 13 bytes keeps an empty RootName. Bytes past the 74th are ignored.
    if (bytes.size() > tExtRedirect::kShortSize)
        rec.RootName = CutRoot(bytes.substr(tExtRedirect::kShortSize, tExtRedirect::kSize - tExtRedirect::kShortSize));
    return rec;
}

// Everything after the first bar must be the target number, so "3|7" gives (3, 7) but "3|7|1" is
// rejected because "7|1" is not a number.
std::optional<std::pair<int32_t, int32_t>> ParseIntRedirectLine(std::string_view line) {
    std::string_view first;
    if (!NextField(line, first)) return std::nullopt;
    auto source = Number(first), target = Number(line);
    if (!source || !target) return std::nullopt;
    return std::make_pair(*source, *target);
}

// Incoming lines are service|scenario|root, outgoing ones service|scenario|third|root. For the
// incoming "-2|5|Main" the loop reads -2, then the split below yields 5 and the root "Main". The
// outgoing "4|5|9" has no bar after its last number, so the root is empty. Further bars belong to
// the root.
std::optional<tExtRedirect> ParseExtRedirectLine(std::string_view line, bool incoming) {
    // The numbers before the last expected "|"; after it RootName, or the last number alone.
    const int numbers = incoming ? 2 : 3;
    std::string_view rest = line, field;
    int32_t values[3] = {0, 0, -1};
    for (int i = 0; i < numbers - 1; ++i) {
        if (!NextField(rest, field)) return std::nullopt;
        auto v = Number(field);
        if (!v) return std::nullopt;
        values[i] = *v;
    }
    std::string_view last = rest, root;
    // If no bar is left, last still holds all of rest, which must then be the number alone.
    const bool hasRoot = NextField(rest, last);
    if (hasRoot) root = rest;
    auto v = Number(last);
    if (!v) return std::nullopt;
    values[numbers - 1] = *v;
    tExtRedirect rec;
    rec.Direction = incoming ? 1 : 0;
    rec.ServiceID = values[0];
    rec.ScenarioID = values[1];
    rec.Third = incoming ? -1 : values[2];
    rec.RootName = CutRoot(root);
    return rec;
}

std::string IntRedirectLine(int32_t source, int32_t target) {
    return std::to_string(source) + "|" + std::to_string(target);
}

// The bar before the root is written even when the root is empty. Third is left out of incoming
// lines, and the parser puts -1 back for it.
std::string ExtRedirectLine(const tExtRedirect& r) {
    std::string line = std::to_string(r.ServiceID) + "|" + std::to_string(r.ScenarioID) + "|";
    if (r.Direction != 1) line += std::to_string(r.Third) + "|";
    return line + CutRoot(r.RootName);
}

// Reads bytes 4 to 7 of the request, the field VarnOfferRec calls SourceSession. AddReceiver pads
// the request to 36 bytes, so these bytes exist even for a short offer.
int32_t tCallReceverTransaction::TransactionID() const {
    WireReader r(Request);
    r.skip(4);
    return r.i32();
}

// --- Tables ----------------------------------------------------------------------------------------------

tAutoCallManager::tAutoCallManager(Options options) : options_(std::move(options)) { Load(); }

// Runs from the constructor, before another thread can reach the object, so it takes no lock. Rows
// that do not parse are skipped: they get no index and are not among the rows a later save hands
// over.
void tAutoCallManager::Load() {
    if (options_.SettingsFileName.empty()) return;
    std::vector<std::string> rows;
    LoadIntRedirects(rows, options_.SettingsFileName);
    for (const std::string& row : rows)
        if (auto pair = ParseIntRedirectLine(row)) IntRedirects_.push_back(*pair);
    // Incoming records first: they are the ones looked at when an offer arrives.
    rows.clear();
    LoadExtRedirectsIn(rows, options_.SettingsFileName);
    for (const std::string& row : rows)
        if (auto rec = ParseExtRedirectLine(row, true)) ExtRedirects_.push_back(*rec);
    rows.clear();
    LoadExtRedirectsOut(rows, options_.SettingsFileName);
    for (const std::string& row : rows)
        if (auto rec = ParseExtRedirectLine(row, false)) ExtRedirects_.push_back(*rec);
}

void tAutoCallManager::SaveInt() const {
    if (options_.SettingsFileName.empty()) return;
    std::vector<std::string> rows;
    rows.reserve(IntRedirects_.size());
    for (const auto& [source, target] : IntRedirects_) rows.push_back(IntRedirectLine(source, target));
    SaveIntRedirects(rows, options_.SettingsFileName);
}

// Splits the one vector into two lists, keeping the order within each. Load puts incoming records
// first, so indices can differ after a restart: an outgoing record at 0 and an incoming one at 1
// come back swapped.
void tAutoCallManager::SaveExt() const {
    if (options_.SettingsFileName.empty()) return;
    std::vector<std::string> in, out;
    for (const tExtRedirect& r : ExtRedirects_) (r.Direction == 1 ? in : out).push_back(ExtRedirectLine(r));
    SaveExtRedirectsIn(in, options_.SettingsFileName);
    SaveExtRedirectsOut(out, options_.SettingsFileName);
}

// Returns the new entry's index. Duplicates are accepted, and the index holds only until an entry
// before it is deleted.
int32_t tAutoCallManager::AddIntRedirect(int32_t source, int32_t target) {
    std::lock_guard g(Lock_);
    IntRedirects_.emplace_back(source, target);
    SaveInt();
    return static_cast<int32_t>(IntRedirects_.size() - 1);
}

int32_t tAutoCallManager::AddExtRedirect(const tExtRedirect& record) {
    std::lock_guard g(Lock_);
    tExtRedirect copy = record;
    // Cut here as well, so that the table in memory holds the same name that is written to the
    // file.
    copy.RootName = CutRoot(copy.RootName);
    ExtRedirects_.push_back(std::move(copy));
    SaveExt();
    return static_cast<int32_t>(ExtRedirects_.size() - 1);
}

// Only the first 13 bytes are looked at, so RootName is empty even if a full record is passed. A
// shorter record gives -1 and changes nothing.
int32_t tAutoCallManager::AddExtRedirectShort(std::string_view record13) {
    auto rec = tExtRedirect::FromBytes(record13.substr(0, tExtRedirect::kShortSize));
    if (!rec) return -1;
    return AddExtRedirect(*rec);
}

bool tAutoCallManager::GetIntRedirect(int32_t index, std::pair<int32_t, int32_t>& pair) const {
    std::lock_guard g(Lock_);
    if (index < 0 || static_cast<size_t>(index) >= IntRedirects_.size()) return false;
    pair = IntRedirects_[static_cast<size_t>(index)];
    return true;
}

bool tAutoCallManager::GetExtRedirect(int32_t index, tExtRedirect& record) const {
    std::lock_guard g(Lock_);
    if (index < 0 || static_cast<size_t>(index) >= ExtRedirects_.size()) return false;
    record = ExtRedirects_[static_cast<size_t>(index)];
    return true;
}

bool tAutoCallManager::UpdateIntRedirect(int32_t index, std::pair<int32_t, int32_t> pair) {
    std::lock_guard g(Lock_);
    const bool ok = index >= 0 && static_cast<size_t>(index) < IntRedirects_.size();
    if (ok) IntRedirects_[static_cast<size_t>(index)] = pair;
    SaveInt();
    return ok;
}

bool tAutoCallManager::UpdateExtRedirect(int32_t index, const tExtRedirect& record) {
    std::lock_guard g(Lock_);
    const bool ok = index >= 0 && static_cast<size_t>(index) < ExtRedirects_.size();
    if (ok) {
        ExtRedirects_[static_cast<size_t>(index)] = record;
        ExtRedirects_[static_cast<size_t>(index)].RootName = CutRoot(record.RootName);
    }
    SaveExt();
    return ok;
}

bool tAutoCallManager::UpdateExtRedirectShort(int32_t index, std::string_view record13) {
    auto rec = tExtRedirect::FromBytes(record13.substr(0, tExtRedirect::kShortSize));
    std::lock_guard g(Lock_);
    const bool ok = rec && index >= 0 && static_cast<size_t>(index) < ExtRedirects_.size();
    if (ok) {
        // FromBytes left the name empty, so the old one must be copied over before the next line
        // overwrites the entry.
        rec->RootName = ExtRedirects_[static_cast<size_t>(index)].RootName;
        ExtRedirects_[static_cast<size_t>(index)] = *rec;
    }
    SaveExt();
    return ok;
}

bool tAutoCallManager::DeleteIntRedirect(int32_t index) {
    std::lock_guard g(Lock_);
    if (index < 0 || static_cast<size_t>(index) >= IntRedirects_.size()) return false;
    // Later entries move down by one, so an index obtained earlier may now name another entry.
    IntRedirects_.erase(IntRedirects_.begin() + index);
    SaveInt();
    return true;
}

bool tAutoCallManager::DeleteExtRedirect(int32_t index) {
    std::lock_guard g(Lock_);
    if (index < 0 || static_cast<size_t>(index) >= ExtRedirects_.size()) return false;
    ExtRedirects_.erase(ExtRedirects_.begin() + index);
    SaveExt();
    return true;
}

int32_t tAutoCallManager::IntRedirectCount() const {
    std::lock_guard g(Lock_);
    return static_cast<int32_t>(IntRedirects_.size());
}

int32_t tAutoCallManager::ExtRedirectCount() const {
    std::lock_guard g(Lock_);
    return static_cast<int32_t>(ExtRedirects_.size());
}

bool tAutoCallManager::IsIntRedirect(int32_t source, int32_t target) const {
    std::lock_guard g(Lock_);
    return std::find(IntRedirects_.begin(), IntRedirects_.end(), std::make_pair(source, target)) !=
           IntRedirects_.end();
}

std::vector<std::pair<int32_t, int32_t>> tAutoCallManager::IntRedirects() const {
    // Returns a copy made under the lock, so the caller can walk it while other threads change the
    // table.
    std::lock_guard g(Lock_);
    return IntRedirects_;
}

std::vector<tExtRedirect> tAutoCallManager::ExtRedirects() const {
    std::lock_guard g(Lock_);
    return ExtRedirects_;
}

// Compares the service only; callers test Direction and the scenario themselves. A ServiceID of 0
// or more must be equal, -2 and -4 go by type name, and other negative values, -1 included, match
// no service.
bool tAutoCallManager::Matches(const tExtRedirect& r, int32_t serviceID, const std::string& type) const {
    if (r.ServiceID >= 0) return r.ServiceID == serviceID;
    if (r.ServiceID == kAnyWorkstation) return type == kWorkstationType;
    if (r.ServiceID == kAnyAutomation) return type == kAutomationType;
    return false;
}

bool tAutoCallManager::CanReceive(int32_t serviceID, int32_t scenarioID) const {
    std::lock_guard g(Lock_);
    std::string type;
    // An unlisted service is refused even when a record names its identifier. The callback runs
    // with the lock held, so it must not wait for a thread that is itself waiting to enter this
    // object.
    if (!options_.RemoteService || !options_.RemoteService(serviceID, type)) return false;
    for (const tExtRedirect& r : ExtRedirects_)
        if (r.Direction == 1 && r.ScenarioID == scenarioID && Matches(r, serviceID, type)) return true;
    return false;
}

std::string tAutoCallManager::ExtRootsForService(int32_t serviceID) const {
    std::lock_guard g(Lock_);
    std::string type;
    if (!options_.RemoteService || !options_.RemoteService(serviceID, type)) return {};
    std::string text;
    for (const tExtRedirect& r : ExtRedirects_) {
        std::string name;
        if (r.Direction != 1 || !Matches(r, serviceID, type)) continue;
        // Serves as a filter as well as a lookup: records whose scenario is not configured are
        // left out even if they carry their own RootName. Otherwise name is the fallback for an
        // empty RootName.
        if (!options_.ConfiguredScenario || !options_.ConfiguredScenario(r.ScenarioID, name)) continue;
        if (!text.empty()) text += ",";
        text += "\"" + std::to_string(r.ScenarioID) + "=" + (r.RootName.empty() ? name : r.RootName) + "\"";
    }
    return text;
}

// --- Outgoing transfers ------------------------------------------------------------------------------------

void tAutoCallManager::OpenTransfer(int32_t transactionID, int32_t candidate, bool& existed,
                                    std::optional<std::string_view> data) {
    std::lock_guard g(Lock_);
    // The first call for a transaction creates it; later calls find it and add their candidate.
    auto [it, inserted] = Transfers_.try_emplace(TransferKey(transactionID));
    existed = !inserted;
    tCallTransferTransaction& t = it->second;
    // Only the creating call stores data; what later calls pass is ignored.
    if (inserted && data) t.Data = std::string(*data);
    // Once a receiver is chosen, latecomers are not added, though existed still tells the caller
    // that the transaction is there.
    if (t.Chosen != -1) return;
    if (std::find(t.Candidates.begin(), t.Candidates.end(), candidate) == t.Candidates.end())
        t.Candidates.push_back(candidate);
}

bool tAutoCallManager::ChooseCandidate(int32_t transactionID, int32_t candidate, std::optional<std::string>& dataCopy,
                                       std::string& others) {
    // Cleared before the lookup, so an unknown transaction leaves no stale output behind.
    others.clear();
    dataCopy.reset();
    std::lock_guard g(Lock_);
    auto it = Transfers_.find(TransferKey(transactionID));
    if (it == Transfers_.end()) return false;
    tCallTransferTransaction& t = it->second;
    // Copied before the check on Chosen, so a caller who comes too late gets false but still
    // receives the data.
    dataCopy = t.Data;
    if (t.Chosen != -1) return false;
    const bool isCandidate = std::find(t.Candidates.begin(), t.Candidates.end(), candidate) != t.Candidates.end();
    if (isCandidate) t.Chosen = candidate;
    // With candidates 4, 7 and 9, choosing 7 returns true and sets others to "4,9". Choosing 9
    // afterwards returns false with others empty. A stranger gets false and all three in others.
    for (int32_t c : t.Candidates) {
        if (c == candidate) continue;
        if (!others.empty()) others += ",";
        others += std::to_string(c);
    }
    // A choice by a stranger still ends the offer: nobody can win it afterwards.
    t.Candidates.clear();
    return isCandidate;
}

bool tAutoCallManager::IsCandidate(int32_t transactionID, int32_t value) const {
    std::lock_guard g(Lock_);
    auto it = Transfers_.find(TransferKey(transactionID));
    if (it == Transfers_.end()) return false;
    const tCallTransferTransaction& t = it->second;
    // The candidate list is empty after a choice, so the winner is recognised by Chosen alone.
    if (t.Chosen != -1) return t.Chosen == value;
    return std::find(t.Candidates.begin(), t.Candidates.end(), value) != t.Candidates.end();
}

std::string tAutoCallManager::ReleaseMessage(int32_t transactionID, int32_t candidate) {
    std::string m;
    m.reserve(22);
    // The widths add up to 1 + 5 * 4 + 1 = 22 bytes, the size reserved above.
    WireWriter(m).u8(0x11).i32(kCancelKind).i32(1).i32(candidate).u32(9).i32(transactionID).u8(0);
    return m;
}

bool tAutoCallManager::CloseTransfer(int32_t transactionID, int32_t& chosen) {
    // Receivers are collected under the lock and messaged after it is released, so Send does not
    // run while this method holds the lock. After a successful choice the candidate list is
    // already empty and nothing is sent; the losers were reported through ChooseCandidate's
    // others.
    std::vector<int32_t> released;
    {
        std::lock_guard g(Lock_);
        auto it = Transfers_.find(TransferKey(transactionID));
        if (it == Transfers_.end()) return false;
        // Must be read before the erase below. It is -1 when no candidate won.
        chosen = it->second.Chosen;
        for (int32_t c : it->second.Candidates)
            if (c != chosen) released.push_back(c);
        Transfers_.erase(it);
    }
    if (options_.Send)
        for (int32_t c : released) options_.Send(ReleaseMessage(transactionID, c));
    return true;
}

bool tAutoCallManager::HasTransfer(int32_t transactionID) const {
    std::lock_guard g(Lock_);
    // Stays true after a choice, until CloseTransfer.
    return Transfers_.count(TransferKey(transactionID)) != 0;
}

// --- Incoming transfers --------------------------------------------------------------------------------------

bool tAutoCallManager::AddReceiver(int32_t scenarioID, int32_t serviceID, std::string_view request) {
    auto r = std::make_unique<tCallReceverTransaction>();
    r->ServiceID = serviceID;
    r->ScenarioID = scenarioID;
    r->Request.assign(request.substr(0, kReceiverRequestSize));
    // Pads a short offer with zero bytes, so that the transaction identifier can be read for the
    // key below.
    r->Request.resize(kReceiverRequestSize, '\0');
    std::lock_guard g(Lock_);
    // The key joins transaction and service, as in "12=3", so equal transaction numbers from
    // different services do not collide. A repeated offer leaves the first receiver as it is and
    // returns false.
    auto [it, inserted] = Receivers_.try_emplace(ReceiverKey(r->TransactionID(), serviceID));
    if (!inserted) return false;
    it->second = std::move(r);
    return true;
}

// Finds the receiver by the transaction identifier at offset 4 of the record, and stores the
// record whole. A second call replaces the data and session of the first.
bool tAutoCallManager::SetReceiverData(int32_t serviceID, std::string_view record, int32_t sessionID) {
    WireReader rd(record);
    rd.skip(4);
    const int32_t transactionID = rd.i32();
    if (!rd.ok()) return false;
    std::lock_guard g(Lock_);
    auto it = Receivers_.find(ReceiverKey(transactionID, serviceID));
    if (it == Receivers_.end()) return false;
    it->second->Data = std::string(record);
    it->second->SessionID = sessionID;
    return true;
}

bool tAutoCallManager::TakeReceiver(int32_t transactionID, int32_t serviceID,
                                    std::unique_ptr<tCallReceverTransaction>* holder) {
    // Ownership leaves the map under the lock, so of two competing callers only one gets true.
    // Without a holder the receiver is destroyed on return, after the lock is released.
    std::unique_ptr<tCallReceverTransaction> taken;
    {
        std::lock_guard g(Lock_);
        auto it = Receivers_.find(ReceiverKey(transactionID, serviceID));
        if (it == Receivers_.end()) return false;
        taken = std::move(it->second);
        Receivers_.erase(it);
    }
    if (holder) *holder = std::move(taken);
    return true;
}

bool tAutoCallManager::HasReceiver(int32_t transactionID, int32_t serviceID) const {
    std::lock_guard g(Lock_);
    // True from AddReceiver until TakeReceiver, whether or not the data has arrived.
    return Receivers_.count(ReceiverKey(transactionID, serviceID)) != 0;
}

}  // namespace varn
