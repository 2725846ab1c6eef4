// tAutoCallManager: the data behind call transfers between this service and others. The redirect
// tables of the settings file (internal redirects between scenarios; external redirects saying
// which services may hand calls to which local scenario and where outgoing ones may go), the
// outgoing transfer transactions (a call offered to several receivers, one of them chosen) and the
// incoming ones (offers from other services to hand a call to a local scenario).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn {

inline constexpr size_t kRootNameLimit = 60;
inline constexpr size_t kReceiverRequestSize = 36;  // the fixed part of an offer record

// One external redirect; its 74-byte form is the VarnExtRedirectRec of the SDK.
struct tExtRedirect {
    static constexpr size_t kSize = 74;
    static constexpr size_t kShortSize = 13;  // Direction .. Third value

    uint8_t Direction = 0;  // 1 incoming ("ExtRedirectsIn"), 0 outgoing ("ExtRedirectsOut")
    int32_t ServiceID = 0;  // a service; -2 any operator workstation; -4 any automation service
    int32_t ScenarioID = 0;
    int32_t Third = -1;     // -1 in incoming records
    std::string RootName;   // at most 60 characters

    std::string ToBytes() const;  // 74 bytes
    std::string ToShortBytes() const;  // the first 13
    // From a 74-byte record (or its first 13 bytes, RootName empty); nothing when shorter.
    static std::optional<tExtRedirect> FromBytes(std::string_view Bytes);
};

// Text forms of the settings tables' lines.
std::optional<std::pair<int32_t, int32_t>> ParseIntRedirectLine(std::string_view Line);
std::optional<tExtRedirect> ParseExtRedirectLine(std::string_view Line, bool Incoming);
std::string IntRedirectLine(int32_t Source, int32_t Target);
std::string ExtRedirectLine(const tExtRedirect& Record);

// An outgoing transfer: the receivers offered the call, the transfer data, the one chosen.
struct tCallTransferTransaction {
    std::vector<int32_t> Candidates;
    std::optional<std::string> Data;
    int32_t Chosen = -1;
};

// An incoming transfer offered by another service.
struct tCallReceverTransaction {
    int32_t ServiceID = 0;
    int32_t ScenarioID = 0;
    std::string Request;  // the first 36 bytes of the offer record
    int32_t SessionID = 0;
    std::optional<std::string> Data;
    int32_t TransactionID() const;  // the Request's second field
};

class tAutoCallManager {
public:
    struct Options {
        std::string SettingsFileName;  // the redirect tables' file; empty: none is read or written
        // The services known to the server: true with the service's type name when ServiceID is
        // listed. Called with the call manager's lock held.
        std::function<bool(int32_t ServiceID, std::string& TypeName)> RemoteService;
        // A configured scenario's "Name" value; false when the scenario is not configured.
        std::function<bool(int32_t ScenarioID, std::string& Name)> ConfiguredScenario;
        // Hands a payload to the server link.
        std::function<void(std::string_view Payload)> Send;
    };

    explicit tAutoCallManager(Options options);
    tAutoCallManager(const tAutoCallManager&) = delete;
    tAutoCallManager& operator=(const tAutoCallManager&) = delete;

    // --- Redirect tables (each change is written back at once) ----------------------------------
    int32_t AddIntRedirect(int32_t Source, int32_t Target);
    int32_t AddExtRedirect(const tExtRedirect& Record);
    int32_t AddExtRedirectShort(std::string_view Record13);
    bool GetIntRedirect(int32_t Index, std::pair<int32_t, int32_t>& Pair) const;
    bool GetExtRedirect(int32_t Index, tExtRedirect& Record) const;
    bool UpdateIntRedirect(int32_t Index, std::pair<int32_t, int32_t> Pair);
    bool UpdateExtRedirect(int32_t Index, const tExtRedirect& Record);
    // Keeps the record's RootName.
    bool UpdateExtRedirectShort(int32_t Index, std::string_view Record13);
    bool DeleteIntRedirect(int32_t Index);
    bool DeleteExtRedirect(int32_t Index);
    int32_t IntRedirectCount() const;
    int32_t ExtRedirectCount() const;
    bool IsIntRedirect(int32_t Source, int32_t Target) const;
    std::vector<std::pair<int32_t, int32_t>> IntRedirects() const;
    std::vector<tExtRedirect> ExtRedirects() const;

    bool CanReceive(int32_t ServiceID, int32_t ScenarioID) const;
    // "3=A","7=B": the local roots the service may hand calls to.
    std::string ExtRootsForService(int32_t ServiceID) const;

    // --- Outgoing transfers ---------------------------------------------------------------------
    void OpenTransfer(int32_t TransactionID, int32_t Candidate, bool& Existed, std::optional<std::string_view> Data);
    bool ChooseCandidate(int32_t TransactionID, int32_t Candidate, std::optional<std::string>& DataCopy,
                         std::string& Others);
    bool IsCandidate(int32_t TransactionID, int32_t Value) const;
    // Releases every candidate but the chosen one (a cancel message each) and destroys it.
    bool CloseTransfer(int32_t TransactionID, int32_t& Chosen);
    bool HasTransfer(int32_t TransactionID) const;

    // --- Incoming transfers ---------------------------------------------------------------------
    bool AddReceiver(int32_t ScenarioID, int32_t ServiceID, std::string_view Request);
    bool SetReceiverData(int32_t ServiceID, std::string_view Record, int32_t SessionID);
    // Removes the receiver; hands it over through Holder when one is given.
    bool TakeReceiver(int32_t TransactionID, int32_t ServiceID, std::unique_ptr<tCallReceverTransaction>* Holder);
    bool HasReceiver(int32_t TransactionID, int32_t ServiceID) const;

    // The release message CloseTransfer sends to one candidate (22 bytes).
    static std::string ReleaseMessage(int32_t TransactionID, int32_t Candidate);

private:
    void Load();
    void SaveInt() const;
    void SaveExt() const;
    bool Matches(const tExtRedirect& Record, int32_t ServiceID, const std::string& TypeName) const;
    static std::string TransferKey(int32_t TransactionID) { return std::to_string(TransactionID); }
    static std::string ReceiverKey(int32_t TransactionID, int32_t ServiceID) {
        return std::to_string(TransactionID) + "=" + std::to_string(ServiceID);
    }

    Options options_;
    mutable std::recursive_mutex Lock_;
    std::vector<std::pair<int32_t, int32_t>> IntRedirects_;
    std::vector<tExtRedirect> ExtRedirects_;
    std::map<std::string, tCallTransferTransaction> Transfers_;
    std::map<std::string, std::unique_ptr<tCallReceverTransaction>> Receivers_;
};

}  // namespace varn
