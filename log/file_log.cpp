#include "log/file_log.h"

#include <array>

#include "platform/files.h"
#include "platform/program_path.h"

namespace varn {

namespace {

char* PutTwo(char* p, int v) {
    *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
    return p;
}

}  // namespace

tFileLog::tFileLog(std::string fileName, const platform::Clock& clock)
    : FileName(std::move(fileName)), clock_(clock) {}

bool tFileLog::Write(std::string_view text) { return WriteLine(text, {}, true); }
bool tFileLog::WritePrefixed(std::string_view text, std::string_view prefix) { return WriteLine(text, prefix, true); }
bool tFileLog::WriteRaw(std::string_view text) { return WriteLine(text, {}, false); }
bool tFileLog::WriteRawPrefixed(std::string_view text, std::string_view prefix) {
    return WriteLine(text, prefix, false);
}

std::string tFileLog::GetFileName() {
    std::lock_guard lock(Lock);
    return FileNameAt(clock_.Now());
}

std::string tFileLog::FileNameAt(const platform::DateTime&) { return FileName; }

std::string tFileLog::PrefixedFileName(const std::string& fileName, std::string_view prefix) {
    std::string out = platform::FolderOf(fileName);
    out += prefix;
    out += '_';
    out += platform::FileNameOf(fileName);
    return out;
}

bool tFileLog::WriteLine(std::string_view text, std::string_view prefix, bool timed) {
    std::lock_guard lock(Lock);
    const platform::DateTime now = clock_.Now();
    std::string name = FileNameAt(now);
    if (name.empty()) return false;
    if (!prefix.empty()) name = PrefixedFileName(name, prefix);

    // One buffer, one write call. A longer line is cut before its CR LF, never through it, so the
    // next line still starts a line of its own.
    std::array<char, kMaxLogLineBytes + 1> buf;
    char* p = buf.data();
    if (timed) {
        p = PutTwo(p, now.hour);
        *p++ = ':';
        p = PutTwo(p, now.minute);
        *p++ = ':';
        p = PutTwo(p, now.second);
        *p++ = '.';
        *p++ = static_cast<char>('0' + now.millisecond / 100 % 10);
        p = PutTwo(p, now.millisecond % 100);
        *p++ = ' ';
    }
    size_t room = kMaxLogLineBytes - 2 - static_cast<size_t>(p - buf.data());
    size_t n = text.size() < room ? text.size() : room;
    text.copy(p, n);
    p += n;
    *p++ = '\r';
    *p++ = '\n';
    return platform::AppendToFile(name, std::string_view(buf.data(), static_cast<size_t>(p - buf.data())));
}

tTimeSeparatedFileLog::tTimeSeparatedFileLog(std::string pattern, const platform::Clock& clock)
    : tFileLog({}, clock), FileNamePattern(std::move(pattern)) {}

std::string tTimeSeparatedFileLog::GetFileName() { return tFileLog::GetFileName(); }

std::string tTimeSeparatedFileLog::FileNameAt(const platform::DateTime& now) {
    std::string name = platform::FormatDateTime(FileNamePattern, now);
    std::string folder = platform::FolderOf(name);
    FileName = folder.empty() || platform::CreateFolders(folder) ? std::move(name) : std::string();
    return FileName;
}

}  // namespace varn
