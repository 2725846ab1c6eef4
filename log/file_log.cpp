#include "log/file_log.h"

#include "platform/fatal_fault.h"
#include "platform/files.h"
#include "platform/program_path.h"

namespace varn {

namespace {

char* PutTwo(char* p, int v) {
    *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
    return p;
}

// Lines are gathered into one buffer of about this size per write call.
constexpr size_t kBatchBytes = 64 * 1024;

// The line as it goes to the file: time prefix, text, CR LF, at most kMaxLogLineBytes. A longer
// line is cut before its CR LF, never through it, so the next line still starts a line of its own.
void AppendLine(std::string& out, const platform::DateTime& now, const tLogLine& line) {
    char stamp[16];
    char* p = stamp;
    if (line.Timed) {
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
    const size_t stampSize = static_cast<size_t>(p - stamp);
    const size_t room = kMaxLogLineBytes - 2 - stampSize;
    out.append(stamp, stampSize);
    out.append(line.Text.substr(0, room));
    out.append("\r\n");
}

int64_t HourOf(const platform::DateTime& t) {
    return ((static_cast<int64_t>(t.year) * 12 + t.month) * 31 + t.day) * 24 + t.hour;
}

}  // namespace

tFileLog::tFileLog(std::string fileName, const platform::Clock& clock)
    : FileName(std::move(fileName)), clock_(clock) {}

bool tFileLog::Write(std::string_view text) {
    const tLogLine line{text, {}, true};
    return tFileLog::WriteLines(&line, 1);
}
bool tFileLog::WritePrefixed(std::string_view text, std::string_view prefix) {
    const tLogLine line{text, prefix, true};
    return tFileLog::WriteLines(&line, 1);
}
bool tFileLog::WriteRaw(std::string_view text) {
    const tLogLine line{text, {}, false};
    return tFileLog::WriteLines(&line, 1);
}
bool tFileLog::WriteRawPrefixed(std::string_view text, std::string_view prefix) {
    const tLogLine line{text, prefix, false};
    return tFileLog::WriteLines(&line, 1);
}

bool tFileLog::WriteLines(const tLogLine* lines, size_t count) { return WriteLinesAt(clock_.Now(), lines, count); }

std::string tFileLog::GetFileName() {
    std::lock_guard lock(Lock);
    std::string name = FileNameAt(clock_.Now());
    return name.empty() || PrepareFile(name) ? name : std::string();
}

std::string tFileLog::FileNameAt(const platform::DateTime&) { return FileName; }

bool tFileLog::PrepareFile(const std::string&) { return true; }

std::string tFileLog::PrefixedFileName(const std::string& fileName, std::string_view prefix) {
    std::string out = platform::FolderOf(fileName);
    out += prefix;
    out += '_';
    out += platform::FileNameOf(fileName);
    return out;
}

std::mutex& tFileLog::FileLock(std::string_view prefix) {
    std::lock_guard lock(Lock);
    for (PrefixLock& l : fileLocks_)
        if (l.Prefix == prefix) return *l.Mutex;
    fileLocks_.push_back(PrefixLock{std::string(prefix), std::make_unique<std::mutex>()});
    return *fileLocks_.back().Mutex;
}

bool tFileLog::WriteLinesAt(const platform::DateTime& now, const tLogLine* lines, size_t count) {
    std::string name;
    {
        std::lock_guard lock(Lock);
        name = FileNameAt(now);
    }
    if (name.empty()) return false;
    bool all = true;
    for (size_t from = 0; from < count;) {
        // A run of lines for the same file.
        size_t to = from + 1;
        while (to < count && lines[to].Prefix == lines[from].Prefix) ++to;
        const std::string path = lines[from].Prefix.empty() ? name : PrefixedFileName(name, lines[from].Prefix);
        all = AppendLines(path, now, lines + from, to - from) && all;
        from = to;
    }
    return all;
}

bool tFileLog::AppendLines(const std::string& path, const platform::DateTime& now, const tLogLine* lines,
                           size_t count) {
    std::lock_guard lock(FileLock(lines[0].Prefix));
    platform::AppendFile file;
    // The folder is made only when the file cannot be opened: it may have been deleted or moved,
    // even again while it is being made.
    for (int attempt = 0; !file.Open(path); ++attempt) {
        if (attempt == 4) return false;
        PrepareFile(path);
    }
    thread_local std::string buffer;
    for (size_t i = 0; i < count;) {
        buffer.clear();
        do AppendLine(buffer, now, lines[i++]);
        while (i < count && buffer.size() + lines[i].Text.size() + 16 <= kBatchBytes);
        if (!file.Append(buffer)) return false;
    }
    return true;
}

tTimeSeparatedFileLog::tTimeSeparatedFileLog(std::string pattern, const platform::Clock& clock)
    : tFileLog({}, clock), FileNamePattern(std::move(pattern)) {
    // Formatted once per hour when two times of the same hour give the same name.
    hourly_ = platform::FormatDateTime(FileNamePattern, {2001, 2, 3, 4, 0, 0, 0}) ==
              platform::FormatDateTime(FileNamePattern, {2001, 2, 3, 4, 59, 59, 999});
}

std::string tTimeSeparatedFileLog::GetFileName() { return tFileLog::GetFileName(); }

std::string tTimeSeparatedFileLog::FileNameAt(const platform::DateTime& now) {
    if (!hourly_ || HourOf(now) != nameHour_ || FileName.empty()) {
        const std::string name = platform::FormatDateTime(FileNamePattern, now);
        // A crash's last line goes to the file the lines of this hour go to.
        if (name != FileName) platform::SetFatalFaultLogFile(name);
        FileName = name;
        nameHour_ = HourOf(now);
    }
    return FileName;
}

bool tTimeSeparatedFileLog::PrepareFile(const std::string& fileName) {
    // A prefixed file lies in the folder of the current file.
    std::string folder = platform::FolderOf(fileName);
    return folder.empty() || platform::CreateFolders(folder);
}

}  // namespace varn
