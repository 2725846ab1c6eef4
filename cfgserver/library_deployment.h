// Deployment of scenario and plugin libraries dropped beside the program (by hand or by a file
// upload): each pass moves the libraries that pass their check, their settings files and the
// settings files of the scenarios or plugins they offer into the scenarios or plugin folder, and
// copies voice files to the scenarios folder. Every step is logged; loading is not done here.
#pragma once

#include <string>

#include "mainthread/main_thread_seams.h"

namespace varn {

// Moves (or copies) Root + FileName to Target + FileName, replacing a file there, and logs the
// outcome after Tag. Nothing, and no line, when the source does not exist.
void DeployFile(const std::string& Root, const std::string& FileName, bool Copy, const std::string& Tag,
                const std::string& Target);
// Every "*.so" file of the folder that passes the plugin check, as a list text.
std::string ListPluginLibraries(const std::string& Folder);

class TLibraryDeployment : public LibraryDeploymentPart {
public:
    void CheckScenarioLibraries(const std::string& root) override;
    void CheckPluginLibraries(const std::string& root) override;
};

}  // namespace varn
