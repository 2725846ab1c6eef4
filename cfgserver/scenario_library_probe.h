// Questions put to scenario libraries outside the registry: which files in a folder are scenario
// libraries, which scenarios one offers, and a scenario's default parameters. Each question loads
// a private copy of the library for itself, initialises it, asks, finalises and unloads it.
#pragma once

#include <string>
#include <vector>

namespace varn {

// Every "*.so" file of the folder that passes the scenario library check, as a list text.
std::string ListScenarioLibraries(const std::string& Folder);
// The scenario names the library offers (autoEnumScenarios); empty when it cannot say.
std::vector<std::string> EnumScenarioNames(const std::string& LibraryPath);
// The same as a list text.
std::string EnumScenarios(const std::string& LibraryPath);
// The default parameter text of one scenario (autoGetScenarioDefaults); empty when it cannot say.
std::string ScenarioDefaults(const std::string& LibraryPath, const std::string& ScenarioName);

}  // namespace varn
