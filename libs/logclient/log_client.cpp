// LogClient.so: a log server of our own. Params names where the lines go: "syslog", or the path of a
// file that each line is appended to. A line is refused while its target cannot be written (for
// example while the file's folder is missing); the service then writes it to its own file.
#include "libs/logclient/log_client.h"

#include <mutex>
#include <string>
#include <string_view>

#include "platform/cp1251.h"
#include "platform/date_time.h"
#include "platform/files.h"
#include "platform/system_log.h"

namespace {

struct State {
    std::mutex lock;
    bool ready = false;
    bool toSystemLog = false;
    std::string file;
};

State& TheState() {
    static State s;
    return s;
}

std::string_view Z(const char* s) { return s ? std::string_view(s) : std::string_view(); }

bool TargetAvailable(const State& s) {
    return s.toSystemLog || (!s.file.empty() && varn::platform::AppendToFile(s.file, {}));
}

}  // namespace

#define LOGCLIENT_EXPORT extern "C" __attribute__((visibility("default")))

LOGCLIENT_EXPORT uint8_t LOGCLIENT_CALL DLL_Initialize(const char* Params, int32_t /*Reserved*/) {
    State& s = TheState();
    std::lock_guard lock(s.lock);
    std::string_view params = Z(Params);
    s.toSystemLog = varn::cp1251::EqualsNoCase(params, "syslog");
    s.file = s.toSystemLog ? std::string() : std::string(params);
    s.ready = true;
    return TargetAvailable(s) ? 1 : 0;
}

LOGCLIENT_EXPORT void LOGCLIENT_CALL DLL_Finalize(void) {
    State& s = TheState();
    std::lock_guard lock(s.lock);
    s.ready = false;
}

LOGCLIENT_EXPORT uint8_t LOGCLIENT_CALL DLL_MessageToLogServer(double Time, const char* ProgramName,
                                                               const char* ModuleName, const char* Prefix,
                                                               const char* Text) {
    State& s = TheState();
    std::lock_guard lock(s.lock);
    if (!s.ready) return 0;
    std::string line;
    line += Time == 0 ? std::string("-") : varn::platform::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz",
                                                                           varn::platform::FromOleDate(Time));
    line += ' ';
    line += Z(ProgramName);
    line += '/';
    line += Z(ModuleName);
    if (!Z(Prefix).empty()) {
        line += " [";
        line += Z(Prefix);
        line += ']';
    }
    line += ' ';
    line += Z(Text);
    if (s.toSystemLog) {
        varn::platform::WriteSystemLog(varn::platform::SystemLogLevel::Information, line);
        return 1;
    }
    line += "\r\n";
    return !s.file.empty() && varn::platform::AppendToFile(s.file, line) ? 1 : 0;
}
