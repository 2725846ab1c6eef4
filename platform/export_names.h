// The names a 32-bit Windows compiler gives a __stdcall export written without a .def file: MSVC
// "_name@N", MinGW "name@N" (N the bytes of the arguments). Libraries of a site carry one or the
// other, so an entry point is found by its plain name first, then by these decorated forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::platform {

// How an exported name spells an entry point, in the order of preference.
enum class ExportForm { Plain = 0, Msvc = 1, MinGw = 2 };

// The form in which exported stands for name, or nothing when it is another name.
std::optional<ExportForm> ExportFormOf(std::string_view exported, std::string_view name);

// The export that stands for name, the plain one before "_name@N" before "name@N"; empty when none.
std::string FindExport(const std::vector<std::string>& exports, std::string_view name);

}  // namespace varn::platform
