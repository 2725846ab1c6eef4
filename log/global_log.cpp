#include "log/global_log.h"

#include <memory>
#include <shared_mutex>

#include "log/uni_log.h"
#include "platform/command_line.h"
#include "platform/profile.h"
#include "platform/program_path.h"

namespace varn {

namespace {

struct Global {
    std::shared_mutex lock;  // writers share it; creating and freeing take it alone
    std::unique_ptr<tUniLog> log;
    std::string exeFileName;
    std::string moduleFileName;
};

Global& TheGlobal() {
    static Global g;
    return g;
}

// A literal of a date-time pattern; a double quote inside is spelled through single quotes.
std::string Quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += "\"'\"'\"";
        else out += c;
    }
    out += '"';
    return out;
}

template <typename F>
bool WithLog(F&& f) {
    try {
        Global& g = TheGlobal();
        std::shared_lock lock(g.lock);
        if (!g.log) return false;
        f(*g.log);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

std::string GlobalLogPattern(std::string_view programFolder, std::string_view moduleFileName) {
    std::string sep(1, platform::kPathSeparator);
    return Quoted(std::string(programFolder) + "Logs" + sep) + "YYYY\"_\"MM\"_\"DD" + Quoted(sep) + "HH" +
           Quoted("_" + std::string(moduleFileName) + ".log");
}

GlobalLogSetup ProgramGlobalLogSetup(std::string settingsFileName) {
    GlobalLogSetup s;
    s.ProgramFolder = platform::ProgramFolder();
    std::string started = platform::CommandLineArgument(0);
    s.ExeFileName = started.empty() ? platform::ProgramFileName() : platform::FileNameOf(started);
    s.ModuleFileName = platform::ProgramFileName();  // the logging code lives in the executable
    s.SettingsFileName = std::move(settingsFileName);
    return s;
}

void CreateGlobalLog(const GlobalLogSetup& setup) {
    Global& g = TheGlobal();
    std::unique_lock lock(g.lock);
    if (g.log) return;
    g.exeFileName = setup.ExeFileName;
    g.moduleFileName = setup.ModuleFileName;
    if (g.moduleFileName.empty()) return;
    std::string params = platform::ReadProfileString(setup.SettingsFileName, "Debug", g.moduleFileName, "");
    const platform::Clock& clock = setup.Clock ? *setup.Clock : platform::SystemClock();
    g.log = std::make_unique<tUniLog>(GlobalLogPattern(setup.ProgramFolder, g.moduleFileName), std::move(params),
                                      g.exeFileName, g.moduleFileName, clock, setup.LogClientLibrary);
}

void FreeGlobalLog() {
    std::unique_ptr<tUniLog> old;
    {
        std::unique_lock lock(TheGlobal().lock);
        old = std::move(TheGlobal().log);
    }
}

std::string ExeFileName() {
    std::shared_lock lock(TheGlobal().lock);
    return TheGlobal().exeFileName;
}

std::string ModuleFileName() {
    std::shared_lock lock(TheGlobal().lock);
    return TheGlobal().moduleFileName;
}

bool LogWrite(std::string_view text) {
    return WithLog([&](tUniLog& log) { log.Write(text); });
}

bool LogWriteRaw(std::string_view text) {
    return WithLog([&](tUniLog& log) { log.WriteRaw(text); });
}

bool LogWritePrefixed(std::string_view text, std::string_view prefix) {
    return WithLog([&](tUniLog& log) { log.WritePrefixed(text, prefix); });
}

}  // namespace varn
