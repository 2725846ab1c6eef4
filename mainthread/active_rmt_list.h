// TActiveRMTList: the services known to the server (operator workstations), as the server last
// sent them (message 141): 128-byte records, each beginning with the workstation identifier.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace varn {

// The fields of one workstation record that the engine decides on.
struct TWorkstationInfo {
    int32_t ID = 0;        // offset 0
    int32_t Operator = 0;  // offset 4
    std::string TypeName;  // offset 8, zero-terminated ("WSService", "RORUDUZUVUdivozu")
    bool Busy = false;     // offset 124
};

class TActiveRMTList {
public:
    static constexpr size_t kRecordSize = 128;
    static constexpr size_t kTypeNameOffset = 8;
    static constexpr size_t kTypeNameSize = 26;
    static constexpr size_t kBusyOffset = 124;

    static TWorkstationInfo Describe(const uint8_t* record);
    // Copies of every record's fields, in list order (empty for an invalid list).
    std::vector<TWorkstationInfo> Snapshot() const;
    bool Find(int32_t id, TWorkstationInfo& info) const;

    // Takes over the payload (type byte first) and uses its bytes from 1 on; a payload of one byte
    // empties the list; an empty one changes nothing.
    void Update(std::string&& payload);
    bool IsValid() const;
    size_t Count() const;
    // Use a record while holding Lock(): the next update releases the buffer.
    const uint8_t* RecordByIndex(size_t index) const;
    const uint8_t* RecordByID(int32_t id) const;
    void Lock() const { lock_.lock(); }
    void Unlock() const { lock_.unlock(); }

private:
    mutable std::recursive_mutex lock_;
    std::string buffer_;  // the whole payload; the list starts at byte 1
};

// The process-wide list.
TActiveRMTList& ActiveRMTList();

}  // namespace varn
