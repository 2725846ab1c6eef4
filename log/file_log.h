// The file loggers: lines appended to plain text files, one write call per line. The files stay
// open between lines; other programs may still read, move, delete or replace them: a file that is
// no longer at its path is noticed (the path is looked at once per check interval) and the path is
// opened anew, so at most the lines of one interval go to the moved file.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/date_time.h"
#include "platform/files.h"

namespace varn {

// A line is written with one write call of at most this many bytes, its CR LF included.
inline constexpr size_t kMaxLogLineBytes = 8191;
// How often an open log file is compared with its path. A look costs a path walk, several times
// the write of a line, so it is not done for every line.
inline constexpr std::chrono::milliseconds kLogPathCheckInterval{100};
// Open files of one logger (the current file and its prefixed files); beyond it the least
// recently written is closed.
inline constexpr size_t kMaxOpenLogFiles = 8;

class tCustomLog {
public:
    virtual ~tCustomLog() = default;
    virtual bool Write(std::string_view text) = 0;

protected:
    std::recursive_mutex Lock;  // guards every file write of this logger
};

class tFileLog : public tCustomLog {
public:
    explicit tFileLog(std::string fileName, const platform::Clock& clock = platform::SystemClock());

    // Time prefix "HH:NN:SS.ZZZ " + text + CR LF to the current file.
    bool Write(std::string_view text) override;
    virtual std::string GetFileName();
    // As Write, but to the prefixed file beside the current one when prefix is not empty.
    virtual bool WritePrefixed(std::string_view text, std::string_view prefix);
    // Text + CR LF, no time prefix.
    virtual bool WriteRaw(std::string_view text);
    virtual bool WriteRawPrefixed(std::string_view text, std::string_view prefix);

    // The prefixed file of a file: prefix, "_" and its name, in its folder.
    static std::string PrefixedFileName(const std::string& fileName, std::string_view prefix);

    // Zero compares the open file with its path before every line.
    void SetPathCheckInterval(std::chrono::milliseconds interval);

protected:
    // The file for a line written at the given time, without making its folder; empty when none.
    virtual std::string FileNameAt(const platform::DateTime& now);
    // Makes what a file needs before it is opened (its folder); false when it cannot be had.
    virtual bool PrepareFile(const std::string& fileName);
    bool WriteLine(std::string_view text, std::string_view prefix, bool timed);
    const platform::Clock& clock() const { return clock_; }

    std::string FileName;

private:
    struct OpenFile {
        std::string Prefix;
        std::string Path;
        platform::AppendFile File;
        std::chrono::steady_clock::time_point Checked;
        uint64_t LastUse = 0;
    };
    // The open file for a line to the given path, opened (anew) when needed; nullptr when it
    // cannot be opened.
    platform::AppendFile* FileFor(const std::string& path, std::string_view prefix);

    const platform::Clock& clock_;
    std::vector<OpenFile> open_;
    uint64_t uses_ = 0;
    std::chrono::milliseconds pathCheck_ = kLogPathCheckInterval;
};

// A file logger whose file name is a date-time pattern, evaluated anew for every line; the folders
// of the name are created whenever the file is opened.
class tTimeSeparatedFileLog : public tFileLog {
public:
    explicit tTimeSeparatedFileLog(std::string pattern, const platform::Clock& clock = platform::SystemClock());
    std::string GetFileName() override;

protected:
    std::string FileNameAt(const platform::DateTime& now) override;
    bool PrepareFile(const std::string& fileName) override;
    std::string FileNamePattern;
};

}  // namespace varn
