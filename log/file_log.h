// The file loggers: lines appended to plain text files. No handle stays open between writes: each
// batch of lines for one file opens it, appends and closes it, so other programs may read, move or
// delete the file (or its folder) between two batches, and the next batch creates it anew.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/date_time.h"
#include "platform/files.h"

namespace varn {

// A line is written with at most this many bytes, its CR LF included.
inline constexpr size_t kMaxLogLineBytes = 8191;

// One line of a batch. Prefix names the side file ("BLK"); empty for the current file. Timed lines
// get the time prefix "HH:NN:SS.ZZZ ".
struct tLogLine {
    std::string_view Text;
    std::string_view Prefix;
    bool Timed = true;
};

class tCustomLog {
public:
    virtual ~tCustomLog() = default;
    virtual bool Write(std::string_view text) = 0;

protected:
    std::recursive_mutex Lock;  // guards the logger's names; each file has a lock of its own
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
    // Many lines at once, in order, all with the time of this call: each run of lines for one file
    // costs one open, as few write calls as the buffer allows, and one close. True when every line
    // was written.
    virtual bool WriteLines(const tLogLine* lines, size_t count);

    // The prefixed file of a file: prefix, "_" and its name, in its folder.
    static std::string PrefixedFileName(const std::string& fileName, std::string_view prefix);

    const platform::Clock& clock() const { return clock_; }

protected:
    // The file for a line written at the given time, without making its folder; empty when none.
    virtual std::string FileNameAt(const platform::DateTime& now);
    // Makes what a file needs before it is opened (its folder); false when it cannot be had.
    virtual bool PrepareFile(const std::string& fileName);
    bool WriteLinesAt(const platform::DateTime& now, const tLogLine* lines, size_t count);

    std::string FileName;

private:
    // One lock per file: lines for the current file and for a side file do not wait for each other.
    std::mutex& FileLock(std::string_view prefix);
    // Opens the file, making its folder when it has gone; appends the lines; closes it.
    bool AppendLines(const std::string& path, const platform::DateTime& now, const tLogLine* lines, size_t count);

    const platform::Clock& clock_;
    struct PrefixLock {
        std::string Prefix;
        std::unique_ptr<std::mutex> Mutex;
    };
    std::vector<PrefixLock> fileLocks_;  // under Lock
};

// A file logger whose file name is a date-time pattern; the name is formatted once per hour and
// its folders are created whenever a file cannot be opened without them.
class tTimeSeparatedFileLog : public tFileLog {
public:
    explicit tTimeSeparatedFileLog(std::string pattern, const platform::Clock& clock = platform::SystemClock());
    std::string GetFileName() override;

protected:
    std::string FileNameAt(const platform::DateTime& now) override;
    bool PrepareFile(const std::string& fileName) override;
    std::string FileNamePattern;

private:
    bool hourly_ = false;    // the pattern names no field finer than the hour
    int64_t nameHour_ = -1;  // the hour FileName was formatted for; under Lock
};

}  // namespace varn
