#include "platform/system_info.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/program_path.h"

namespace varn::platform {

// Windows NT reports itself so; the older line (9x) has the top bit of the version set.
std::string OperatingSystemName() { return (GetVersion() & 0x80000000u) ? "Windows" : "Windows_NT"; }

namespace {

// The program file's version resource, read once: the numbers from its FileVersion string, the
// text from its fixed-size record.
struct VersionResource {
    ProgramVersion numbers{VARN_VERSION_MAJOR, VARN_VERSION_MINOR, VARN_VERSION_PATCH, 0};
    std::string text;  // empty without a resource
};

// A field of the FileVersion string: trimmed, decimal; anything else counts as 0.
int Field(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    if (s.empty() || s.size() > 9) return 0;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + (c - '0');
    }
    return v;
}

VersionResource ReadVersionResource() {
    VersionResource r;
    const std::string path = ProgramPath();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    if (size == 0) return r;
    std::string data(size, '\0');
    if (!GetFileVersionInfoA(path.c_str(), 0, size, data.data())) return r;
    char* value = nullptr;
    UINT length = 0;
    if (VerQueryValueA(data.data(), "\\StringFileInfo\\041904E3\\FileVersion", reinterpret_cast<void**>(&value),
                       &length) && value) {
        std::string_view s(value, length && value[length - 1] == '\0' ? length - 1 : length);
        int fields[3] = {0, 0, 0};
        for (int& f : fields) {
            const size_t dot = s.find('.');
            f = Field(s.substr(0, dot));
            s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
        }
        r.numbers = {fields[0], fields[1], fields[2], 0};
    }
    VS_FIXEDFILEINFO* info = nullptr;
    if (VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&info), &length) && info &&
        length >= sizeof(VS_FIXEDFILEINFO)) {
        char text[64];
        std::snprintf(text, sizeof text, "%d.%d.%d.%d", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                      HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
        r.text = text;
        r.numbers.build = LOWORD(info->dwFileVersionLS);
    }
    return r;
}

const VersionResource& Resource() {
    static const VersionResource resource = ReadVersionResource();
    return resource;
}

}  // namespace

ProgramVersion ProgramVersionNumbers() { return Resource().numbers; }

std::string ProgramVersionText() { return Resource().text; }

}  // namespace varn::platform
