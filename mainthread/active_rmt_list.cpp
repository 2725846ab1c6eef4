/*
 * Keeps the latest workstation list as the raw payload and decodes records on request. Update
 * replaces the buffer, the lookups walk it in place, and Describe turns a record into a
 * TWorkstationInfo. The mutex is recursive because methods that hold it call one another.
 */
#include "mainthread/active_rmt_list.h"

#include "platform/wire.h"

namespace varn {

void TActiveRMTList::Update(std::string&& payload) {
    if (payload.empty()) return;
    std::lock_guard g(lock_);
    if (payload.size() == 1) {
        buffer_.clear();
        buffer_.shrink_to_fit();
        return;
    }
    buffer_ = std::move(payload);
}

bool TActiveRMTList::IsValid() const {
    std::lock_guard g(lock_);
    // Byte 0 is the type and is left out of the sum: 257 bytes give 256 / 128 = 2 records, while
    // 200 bytes leave a remainder and make the list invalid.
    return buffer_.empty() || (buffer_.size() - 1) % kRecordSize == 0;
}

size_t TActiveRMTList::Count() const {
    std::lock_guard g(lock_);
    return buffer_.empty() ? 0 : (buffer_.size() - 1) / kRecordSize;
}

const uint8_t* TActiveRMTList::RecordByIndex(size_t index) const {
    std::lock_guard g(lock_);
    // The length is tested first, as Count() rounds down and would hide a partial record.
    if (!IsValid() || index >= Count()) return nullptr;
    return reinterpret_cast<const uint8_t*>(buffer_.data()) + 1 + index * kRecordSize;
}

const uint8_t* TActiveRMTList::RecordByID(int32_t id) const {
    std::lock_guard g(lock_);
    if (!IsValid()) return nullptr;
    for (size_t i = 0, n = Count(); i < n; ++i) {
        const uint8_t* rec = RecordByIndex(i);
        if (WireReader(rec, kRecordSize).i32() == id) return rec;
    }
    return nullptr;
}

TWorkstationInfo TActiveRMTList::Describe(const uint8_t* rec) {
    TWorkstationInfo info;
    WireReader r(rec, kRecordSize);
    info.ID = r.i32();
    info.Operator = r.i32();
    r.fixedText(kTypeNameSize, info.TypeName);
    info.Busy = rec[kBusyOffset] != 0;
    return info;
}

std::vector<TWorkstationInfo> TActiveRMTList::Snapshot() const {
    std::lock_guard g(lock_);
    std::vector<TWorkstationInfo> all;
    if (!IsValid()) return all;
    all.reserve(Count());
    for (size_t i = 0, n = Count(); i < n; ++i) all.push_back(Describe(RecordByIndex(i)));
    return all;
}

bool TActiveRMTList::Find(int32_t id, TWorkstationInfo& info) const {
    std::lock_guard g(lock_);
    // The lock is held until the fields are copied, so an update cannot release the buffer under
    // rec.
    const uint8_t* rec = RecordByID(id);
    if (!rec) return false;
    info = Describe(rec);
    return true;
}

TActiveRMTList& ActiveRMTList() {
    static TActiveRMTList list;
    return list;
}

}  // namespace varn
