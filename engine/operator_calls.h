// The system calls through which scenarios learn redirect targets and operator workstations,
// subscribe to the server's manager notifications, send server commands and run conferences, and
// the records they answer with. Registered from the system call dispatch (tSysCalls).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varn {

class tChansSessions;
class TActiveRMTList;
struct tExtRedirect;

namespace records {
// 8 + 12 per target: the internal routes from the scenario, then its outgoing external routes
// resolved against the workstation list. Takes the list's lock.
std::string RedirectTargets(int32_t Scenario, const std::vector<std::pair<int32_t, int32_t>>& IntRedirects,
                            const std::vector<tExtRedirect>& ExtRedirects, const TActiveRMTList& Workstations);
// 57 + 77 per workstation of the operator. Takes the list's lock; k is written to Count.
std::string OperatorDescription(int32_t OperatorID, const TActiveRMTList& Workstations, uint16_t* Count = nullptr);
// 31 + the data.
std::string ServerNotification(uint8_t Type, uint8_t Flag, int32_t Value, std::string_view Data);
}  // namespace records

class tOperatorCalls {
public:
    tOperatorCalls(tChansSessions& Table, const TActiveRMTList& Workstations);

    int32_t RedirectTargetsRequest(int32_t SessionID, int32_t* ErrorOut);
    int32_t OperatorDescriptionRequest(int32_t SessionID, void* Data, int32_t* ErrorOut);
    int32_t ServerCommand(int32_t SessionID, void* Data, int32_t* ErrorOut);
    // Under the table lock (a channel command).
    int32_t ConferenceCommand(int32_t SessionID, void* Data, int32_t* ErrorOut);
    // Session destroy, under the table lock: the session's conferences go with it.
    void EndSessionConferences(int32_t SessionID);

    // The payload a server command sends; empty for an operation that is not one.
    static std::string ServerCommandPayload(int32_t SessionID, std::string_view Record);

private:
    tChansSessions& table_;
    const TActiveRMTList& workstations_;
};

}  // namespace varn
