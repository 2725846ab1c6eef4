/*
 * Takes newly delivered scenario and plugin libraries out of the root folder and puts them, with
 * their settings files, into the Scenarios or Plugins subfolder. Each pass lists the libraries,
 * reads the names they contain while the files are still in the root, moves them, and then moves
 * the .ini files named after the libraries and after those names. DeployFile does every transfer
 * and logs its result; a failure does not stop the pass.
 */
#include "cfgserver/library_deployment.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "cfgserver/scenario_library_probe.h"
#include "log/service_log.h"
#include "platform/dynamic_library.h"
#include "platform/files.h"
#include "platform/program_path.h"
#include "plugins/plugin_manager.h"
#include "settings/settings.h"
#include "variables/variable_container.h"

namespace varn {

namespace {
constexpr const char* kScenarioTag = "[System] CheckScenarioLibs: ";
constexpr const char* kPluginTag = "[System] CheckPluginLibs: ";

// The regular files of the folder whose names end with the suffix, sorted.
std::vector<std::string> FilesEndingWith(const std::string& folder, const std::string& suffix) {
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that can't be opened gives an empty list, and an error while advancing ends the
    // scan with the names found so far.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Kept apart from ec so that a failed type check skips one entry instead of ending the
        // loop. A name that is nothing but the suffix, such as ".vcs", is skipped too.
        std::error_code fe;
        if (name.size() > suffix.size() && platform::FileNameEndsWith(name, suffix) && it->is_regular_file(fe)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string ErrorText(const std::error_code& ec) { return ec.message() + " (" + std::to_string(ec.value()) + ")"; }
}  // namespace

// The folder strings are joined to the name as they are, so root and target must both end with a
// separator.
void DeployFile(const std::string& root, const std::string& fileName, bool copy, const std::string& tag,
                const std::string& target) {
    // Names come from list texts and settings files: only plain names of the two folders.
    if (!platform::IsPlainFileName(fileName)) return;
    const std::string from = root + fileName, to = target + fileName;
    // Callers try .ini names that may not exist or were already moved under another name, so a
    // missing source returns without a log line.
    if (!platform::FileExists(from)) return;
    std::string message = "<" + fileName + ">: ";
    // This is only a note for the log; the transfer is still attempted. A replaced file reads
    // "<a.ini>: destination file already exists! -> move result: OK".
    if (platform::FileExists(to)) message += "destination file already exists! -> ";
    std::error_code ec;
    if (copy) {
        message += "copy result: ";
        ec = platform::CopyFileOver(from, to);
    } else {
        message += "move result: ";
        std::filesystem::rename(from, to, ec);
    }
    message += ec ? ErrorText(ec) : "OK";
    ServiceLog(tag + message);
}

std::string ListPluginLibraries(const std::string& folder) {
    std::vector<std::string> names;
    for (const std::string& name : FilesEndingWith(folder, platform::kLibrarySuffix))
        if (tPluginManager::CheckPlugin(folder + name)) names.push_back(name);
    return WriteListText(names);
}

void TLibraryDeployment::CheckScenarioLibraries(const std::string& root) {
    // With root "/srv/" this gives "/srv/Scenarios/".
    const std::string target = root + "Scenarios" + platform::kPathSeparator;
    ServiceLog(std::string(kScenarioTag) + "ROOT=" + root);
    ServiceLog(std::string(kScenarioTag) + "SCEN=" + target);
    platform::CreateFolders(target);
    const std::vector<std::string> libraries = ReadListText(ListScenarioLibraries(root));
    std::string names;
    for (const std::string& library : libraries) {
        // Must run before DeployFile, because the path points at the copy in the root. The closing
        // comma separates this library's names from the next one's and can leave an empty item,
        // which the later loop skips.
        names += EnumScenarios(root + library) + ",";
        // A loaded module keeps running the code it was loaded from; the registry loads the file
        // again only at the next start.
        const bool inUse = platform::DynamicLibrary::IsLoaded(target + library);
        DeployFile(root, library, false, kScenarioTag, target);
        // The source being gone shows that the move succeeded; after a failed move there is no new
        // file to announce.
        if (inUse && !platform::FileExists(root + library))
            ServiceLog(std::string(kScenarioTag) + "<" + library +
                       ">: in use: the running scenarios keep the loaded code, the new file takes effect at the "
                       "next start");
    }
    for (const std::string& library : libraries)
        DeployFile(root, ChangeFileExt(library, ".ini"), false, kScenarioTag, target);
    for (const std::string& name : ReadListText(names))
        if (!name.empty()) DeployFile(root, name + ".ini", false, kScenarioTag, target);
    // Voice files are copied, not moved, so they stay in the root and every pass copies them again
    // over the earlier ones.
    for (const std::string& voice : FilesEndingWith(root, ".vcs")) DeployFile(root, voice, true, kScenarioTag, target);
}

void TLibraryDeployment::CheckPluginLibraries(const std::string& root) {
    const std::string target = root + "Plugins" + platform::kPathSeparator;
    ServiceLog(std::string(kPluginTag) + "ROOT=" + root);
    ServiceLog(std::string(kPluginTag) + "PLUG=" + target);
    platform::CreateFolders(target);
    const std::vector<std::string> libraries = ReadListText(ListPluginLibraries(root));
    std::string names;
    for (const std::string& library : libraries) {
        // The name is read from the root path, so this too has to precede the move.
        names += tPluginManager::GetPluginName(root + library, true) + ",";
        DeployFile(root, library, false, kPluginTag, target);
    }
    for (const std::string& library : libraries)
        DeployFile(root, ChangeFileExt(library, ".ini"), false, kPluginTag, target);
    for (const std::string& name : ReadListText(names))
        if (!name.empty()) DeployFile(root, name + ".ini", false, kPluginTag, target);
}

}  // namespace varn
