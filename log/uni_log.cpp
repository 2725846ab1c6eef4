/*
 * Offers log lines to an optional log-server library and falls back to the hourly files of the
 * base class for the lines it does not take. The constructor loads the library and resolves its
 * three entry points; from then on a null or set DLL_MessageToLogServer decides whether the write
 * methods have a server to try. The destructor finalises the library and unloads it.
 */
#include "log/uni_log.h"

#include <vector>

#include "platform/program_path.h"

namespace varn {

tUniLog::tUniLog(std::string pattern, std::string params, std::string programName, std::string moduleName,
                 const platform::Clock& clock, std::string library)
    : tTimeSeparatedFileLog(std::move(pattern), clock),
      ProgramName(std::move(programName)),
      ModuleName(std::move(moduleName)) {
    if (params.empty()) return;
    LogClientModule = platform::DynamicLibrary::OpenOrBesideProgram(library);
    if (!LogClientModule) return;
    DLL_Initialize = LogClientModule->Entry<DLL_Initialize_t>("DLL_Initialize");
    DLL_Finalize = LogClientModule->Entry<DLL_Finalize_t>("DLL_Finalize");
    DLL_MessageToLogServer = LogClientModule->Entry<DLL_MessageToLogServer_t>("DLL_MessageToLogServer");
    // The three entry points are used together or not at all: with one missing, the pointers are
    // cleared and the library is unloaded, so that neither a write nor the destructor calls into
    // it.
    if (DLL_Initialize && DLL_Finalize && DLL_MessageToLogServer) {
        // A zero answer leaves the pointers set, so later lines are still offered.
        LogServerAccepted = DLL_Initialize(params.c_str(), 500) != 0;
        return;
    }
    DLL_Initialize = nullptr;
    DLL_Finalize = nullptr;
    DLL_MessageToLogServer = nullptr;
    LogClientModule.reset();
}

tUniLog::~tUniLog() {
    // Must come before the unload, after which the pointer would lead to code no longer mapped.
    if (DLL_Finalize) DLL_Finalize();
    LogClientModule.reset();
}

bool tUniLog::OfferToLogServer(std::string_view text, std::string_view prefix, bool timed) {
    if (!DLL_MessageToLogServer) return false;
    // The library wants zero-terminated strings; reuse one buffer per thread.
    thread_local std::string textZ, prefixZ;
    textZ.assign(text);
    prefixZ.assign(prefix);
    double time = timed ? platform::ToOleDate(clock().Now()) : 0.0;
    bool accepted =
        DLL_MessageToLogServer(time, ProgramName.c_str(), ModuleName.c_str(), prefixZ.c_str(), textZ.c_str()) != 0;
    LogServerAccepted.store(accepted, std::memory_order_relaxed);
    return accepted;
}

bool tUniLog::Write(std::string_view text) {
    return OfferToLogServer(text, {}, true) || tTimeSeparatedFileLog::Write(text);
}

bool tUniLog::WritePrefixed(std::string_view text, std::string_view prefix) {
    return OfferToLogServer(text, prefix, true) || tTimeSeparatedFileLog::WritePrefixed(text, prefix);
}

bool tUniLog::WriteRaw(std::string_view text) {
    return OfferToLogServer(text, {}, false) || tTimeSeparatedFileLog::WriteRaw(text);
}

bool tUniLog::WriteLines(const tLogLine* lines, size_t count) {
    if (!DLL_MessageToLogServer) return tTimeSeparatedFileLog::WriteLines(lines, count);
    // The refused lines keep their relative order in the batch.
    std::vector<tLogLine> refused;
    for (size_t i = 0; i < count; ++i)
        if (!OfferToLogServer(lines[i].Text, lines[i].Prefix, lines[i].Timed)) refused.push_back(lines[i]);
    return refused.empty() || tTimeSeparatedFileLog::WriteLines(refused.data(), refused.size());
}

bool tUniLog::WriteRawPrefixed(std::string_view text, std::string_view prefix) {
    return OfferToLogServer(text, prefix, false) || tTimeSeparatedFileLog::WriteRawPrefixed(text, prefix);
}

}  // namespace varn
