/*
 * Packs and unpacks 69-byte event records and keeps a list of them that mirrors a stored table of
 * hexadecimal lines. The holder loads the table once, when constructed; after that, add, delete
 * and update change the list and write all rows back before they release the lock. An index is a
 * position in that list, so a deletion moves the later records down by one and outdates the
 * indexes callers kept for them.
 */
#include "services/external_events.h"

#include <algorithm>

#include "platform/text_format.h"
#include "platform/wire.h"
#include "services/text_utils.h"

namespace varn {

namespace {
// The scenario number fills the last four bytes: 4 + 61 = 65, and 65 + 4 = 69.
constexpr size_t kScenarioOffset = 4 + kExternalEventNameSize;

std::string EmptyRecord() {
    std::string rec;
    rec.reserve(kExternalEventSize);
    WireWriter(rec).u32(kExternalEventSize).zeros(kExternalEventNameSize).i32(-1);
    return rec;
}

// A copy cut or zero-padded to 69 bytes.
std::string Exact(std::string_view record) {
    std::string rec(record.substr(0, kExternalEventSize));
    rec.resize(kExternalEventSize, '\0');
    return rec;
}
}  // namespace

std::string MakeExternalEvent(std::string_view name, int32_t scenarioID) {
    std::string rec;
    rec.reserve(kExternalEventSize);
    // Stopping at 60 leaves room for at least one zero: a 70-character name gives 60 bytes and 1
    // zero, an empty one 61 zeros. Without a zero byte in the name, find gives npos and min picks
    // 60.
    name = name.substr(0, std::min(name.find('\0'), kExternalEventNameSize - 1));
    WireWriter(rec).u32(kExternalEventSize).bytes(name).zeros(kExternalEventNameSize - name.size()).i32(scenarioID);
    return rec;
}

std::string ExternalEventName(std::string_view record) {
    // Needed because substr throws when its start lies past the end of the record.
    if (record.size() <= 4) return {};
    std::string_view name = record.substr(4, kExternalEventNameSize);
    return std::string(name.substr(0, name.find('\0')));
}

int32_t ExternalEventScenario(std::string_view record) {
    WireReader r(record);
    r.seek(kScenarioOffset);
    return r.i32(-1);
}

std::string ExternalEventToText(std::string_view record) {
    return HexText(Exact(record));
}

std::string ExternalEventFromText(std::string_view line) {
    std::string rec = EmptyRecord();
    if (line.size() < kExternalEventTextSize) return rec;
    for (size_t i = 0; i < kExternalEventSize; ++i) {
        // The digits "2F" give 2 * 16 + 15 = 47, while "4G" has one bad digit and leaves the
        // default byte alone. The length check above keeps both indexes inside the line.
        const int hi = HexValue(line[2 * i]), lo = HexValue(line[2 * i + 1]);
        if (hi >= 0 && lo >= 0) rec[i] = static_cast<char>(hi * 16 + lo);
    }
    return rec;
}

tExternalEventsHolder::tExternalEventsHolder(tExternalEventsTable& table) : table_(table) {
    // A row that cannot be read still takes a place as an empty record, so indexes keep matching
    // table rows.
    for (const std::string& row : table_.LoadExternalEvents()) events_.push_back(ExternalEventFromText(row));
}

int32_t tExternalEventsHolder::AddExternalEvent(std::string_view record) {
    std::string rec = Exact(record);
    std::string size;
    WireWriter(size).u32(kExternalEventSize);
    rec.replace(0, 4, size);
    std::lock_guard g(lock_);
    events_.push_back(std::move(rec));
    SaveLocked();
    return static_cast<int32_t>(events_.size() - 1);
}

bool tExternalEventsHolder::DeleteExternalEvent(int32_t index) {
    std::lock_guard g(lock_);
    if (index < 0 || static_cast<size_t>(index) >= events_.size()) return false;
    events_.erase(events_.begin() + index);
    SaveLocked();
    return true;
}

bool tExternalEventsHolder::UpdateExternalEvent(int32_t index, std::string_view record) {
    std::lock_guard g(lock_);
    if (index < 0 || static_cast<size_t>(index) >= events_.size()) return false;
    events_[static_cast<size_t>(index)] = Exact(record);
    SaveLocked();
    return true;
}

bool tExternalEventsHolder::GetExternalEvent(int32_t index, std::string& record) {
    std::lock_guard g(lock_);
    if (index < 0 || static_cast<size_t>(index) >= events_.size()) return false;
    record = events_[static_cast<size_t>(index)];
    return true;
}

std::vector<std::string> tExternalEventsHolder::ExternalEvents() {
    std::lock_guard g(lock_);
    return events_;
}

int32_t tExternalEventsHolder::FindScenarioByEventName(std::string_view name) {
    std::lock_guard g(lock_);
    for (const std::string& rec : events_)
        if (ExternalEventName(rec) == name) return ExternalEventScenario(rec);
    return -1;
}

void tExternalEventsHolder::SaveExternalEvents() {
    std::lock_guard g(lock_);
    SaveLocked();
}

// The caller must hold lock_. The mutex is not recursive, so neither this method nor the table's
// SaveExternalEvents may call the holder's public methods.
void tExternalEventsHolder::SaveLocked() {
    std::vector<std::string> rows;
    rows.reserve(events_.size());
    for (const std::string& rec : events_) rows.push_back(ExternalEventToText(rec));
    table_.SaveExternalEvents(rows);
}

}  // namespace varn
