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
    std::string name = FileNameAt(clock_.Now());
    return name.empty() || PrepareFile(name) ? name : std::string();
}

std::string tFileLog::FileNameAt(const platform::DateTime&) { return FileName; }

bool tFileLog::PrepareFile(const std::string&) { return true; }

void tFileLog::SetPathCheckInterval(std::chrono::milliseconds interval) {
    std::lock_guard lock(Lock);
    pathCheck_ = interval;
}

platform::AppendFile* tFileLog::FileFor(const std::string& path, std::string_view prefix) {
    OpenFile* slot = nullptr;
    for (auto& f : open_)
        if (f.Prefix == prefix) slot = &f;
    if (!slot) {
        if (open_.size() < kMaxOpenLogFiles) {
            slot = &open_.emplace_back();
        } else {
            slot = &open_.front();
            for (auto& f : open_)
                if (f.LastUse < slot->LastUse) slot = &f;
            slot->File.Close();
        }
        slot->Prefix.assign(prefix);
    }
    slot->LastUse = ++uses_;

    const auto now = std::chrono::steady_clock::now();
    if (slot->File.IsOpen() && slot->Path == path) {
        if (now - slot->Checked < pathCheck_) return &slot->File;
        slot->Checked = now;
        if (slot->File.IsAtPath(path)) return &slot->File;
    }
    // A new name (the hour changed), or the file was moved, deleted or replaced: the path anew.
    slot->File.Close();
    if (!PrepareFile(path) || !slot->File.Open(path)) return nullptr;
    slot->Path = path;
    slot->Checked = now;
    return &slot->File;
}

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
    platform::AppendFile* file = FileFor(name, prefix);
    if (!file) return false;
    if (file->Append(std::string_view(buf.data(), static_cast<size_t>(p - buf.data())))) return true;
    file->Close();  // the next line opens the path again
    return false;
}

tTimeSeparatedFileLog::tTimeSeparatedFileLog(std::string pattern, const platform::Clock& clock)
    : tFileLog({}, clock), FileNamePattern(std::move(pattern)) {}

std::string tTimeSeparatedFileLog::GetFileName() { return tFileLog::GetFileName(); }

std::string tTimeSeparatedFileLog::FileNameAt(const platform::DateTime& now) {
    FileName = platform::FormatDateTime(FileNamePattern, now);
    return FileName;
}

bool tTimeSeparatedFileLog::PrepareFile(const std::string& fileName) {
    // A prefixed file lies in the folder of the current file.
    std::string folder = platform::FolderOf(fileName);
    if (folder.empty() || platform::CreateFolders(folder)) return true;
    FileName.clear();
    return false;
}

}  // namespace varn
