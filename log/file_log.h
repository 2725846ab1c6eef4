// The file loggers: lines appended to plain text files, one open-write-close per line so other
// programs may read, move or delete the file between two lines.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/date_time.h"

namespace varn {

// A line is written with one write call of at most this many bytes, its CR LF included.
inline constexpr size_t kMaxLogLineBytes = 8191;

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

protected:
    // The file for a line written at the given time; empty when there is none.
    virtual std::string FileNameAt(const platform::DateTime& now);
    bool WriteLine(std::string_view text, std::string_view prefix, bool timed);
    const platform::Clock& clock() const { return clock_; }

    std::string FileName;

private:
    const platform::Clock& clock_;
};

// A file logger whose file name is a date-time pattern, evaluated anew for every line; the folders
// of the name are created as needed.
class tTimeSeparatedFileLog : public tFileLog {
public:
    explicit tTimeSeparatedFileLog(std::string pattern, const platform::Clock& clock = platform::SystemClock());
    std::string GetFileName() override;

protected:
    std::string FileNameAt(const platform::DateTime& now) override;
    std::string FileNamePattern;
};

}  // namespace varn
