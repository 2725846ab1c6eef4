/*
 * Owns the one program-wide logger and gives free functions access to it from any thread. Direct
 * writes go through WithLog, which holds a shared lock for the length of the call, while creating
 * and freeing the logger take the lock alone. Queued lines wait in QueuedLines, whose thread swaps
 * out whole batches and sends them through LogWriteLines, back into WithLog. The writer thread
 * therefore needs the shared lock, and nobody may wait for it while holding the exclusive one.
 */
#include "log/global_log.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "log/line_batch.h"
#include "log/uni_log.h"
#include "platform/command_line.h"
#include "platform/profile.h"
#include "platform/program_path.h"

namespace varn {

namespace {

// The queued lines of LogWritePrefixedQueued, in one batch (see tLineBatch).
class QueuedLines {
public:
    // Setting stop_ under the mutex means the thread either sees it before waiting or gets the
    // wake-up. Run returns only on an empty queue, so the join also waits for the remaining lines.
    ~QueuedLines() {
        {
            std::lock_guard g(m_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    template <typename Write>
    void Push(std::string_view text, std::string_view prefix, Write&& write) {
        {
            std::lock_guard g(m_);
            size_t p = 0;
            while (p < prefixes_.size() && prefixes_[p] != prefix) ++p;
            if (p == prefixes_.size()) prefixes_.emplace_back(prefix);
            queue_.Add(text, p);
            ++queued_;
            // The thread starts with the first line and keeps this first callable for all later
            // batches. No wake-up is needed then, as Run checks the queue before it blocks.
            if (!thread_.joinable()) thread_ = std::thread([this, write] { Run(write); });
            if (!idle_) return;
        }
        wake_.notify_one();
    }

    void Flush() {
        std::unique_lock g(m_);
        // Lines pushed later do not prolong the wait. With 5 queued and 3 written, it returns once
        // written_ reaches 5, which includes a batch already swapped out. Without a thread nothing
        // was ever queued.
        const uint64_t target = queued_;
        written_cv_.wait(g, [&] { return written_ >= target || !thread_.joinable(); });
    }

private:
    template <typename Write>
    void Run(Write write) {
        tLineBatch<size_t> batch;  // each line's text with the index of its prefix
        std::vector<tLogLine> lines;
        std::unique_lock g(m_);
        for (;;) {
            idle_ = true;
            wake_.wait(g, [&] { return stop_ || !queue_.Empty(); });
            idle_ = false;
            if (queue_.Empty()) return;
            batch.Swap(queue_);
            lines.clear();
            // The prefix texts stay where they are: the deque only grows at its end.
            for (size_t i = 0; i < batch.Size(); ++i)
                lines.push_back(tLogLine{batch.Text(i), prefixes_[batch.TagOf(i)], true});
            // Producers can go on queueing during the file write; the views in lines point into
            // batch, which this thread alone touches.
            g.unlock();
            write(lines.data(), lines.size());
            g.lock();
            written_ += batch.Size();
            // Must be empty before the next Swap, or the written lines would return to the queue.
            batch.Clear();
            written_cv_.notify_all();
            if (stop_) continue;
            // Under a stream of lines, let the next ones gather for a moment instead of being woken
            // for each one.
            g.unlock();
            // idle_ is still false here, so Push skips the wake-up; the next wait tests the queue
            // first and finds what gathered.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            g.lock();
        }
    }

    std::mutex m_;
    std::condition_variable wake_, written_cv_;
    tLineBatch<size_t> queue_;
    // Entries are never removed, so an index stays valid as a tag.
    std::deque<std::string> prefixes_;
    uint64_t queued_ = 0, written_ = 0;
    bool idle_ = false;
    bool stop_ = false;
    std::thread thread_;
};

struct Global {
    std::shared_mutex lock;  // writers share it; creating and freeing take it alone
    std::unique_ptr<tUniLog> log;
    std::string exeFileName;
    std::string moduleFileName;
    QueuedLines queued;  // last, so that its thread ends before the logger goes
};

Global& TheGlobal() {
    static Global g;
    return g;
}

// A literal of a date-time pattern; a double quote inside is spelled through single quotes.
std::string Quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // For example, a"b becomes "a"'"'"b": close the literal, add the quote in single quotes,
        // open it again.
        if (c == '"') out += "\"'\"'\"";
        else out += c;
    }
    out += '"';
    return out;
}

template <typename F>
bool WithLog(F&& f) {
    try {
        Global& g = TheGlobal();
        std::shared_lock lock(g.lock);
        if (!g.log) return false;
        f(*g.log);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

std::string GlobalLogPattern(std::string_view programFolder, std::string_view moduleFileName) {
    std::string sep(1, platform::kPathSeparator);
    // With folder /app/, module svc and separator /, this gives
    // "/app/Logs/"YYYY"_"MM"_"DD"/"HH"_svc.log".
    return Quoted(std::string(programFolder) + "Logs" + sep) + "YYYY\"_\"MM\"_\"DD" + Quoted(sep) + "HH" +
           Quoted("_" + std::string(moduleFileName) + ".log");
}

GlobalLogSetup ProgramGlobalLogSetup(std::string settingsFileName) {
    GlobalLogSetup s;
    s.ProgramFolder = platform::ProgramFolder();
    std::string started = platform::CommandLineArgument(0);
    s.ExeFileName = started.empty() ? platform::ProgramFileName() : platform::FileNameOf(started);
    s.ModuleFileName = platform::ProgramFileName();  // the logging code lives in the executable
    s.SettingsFileName = std::move(settingsFileName);
    return s;
}

void CreateGlobalLog(const GlobalLogSetup& setup) {
    Global& g = TheGlobal();
    std::unique_lock lock(g.lock);
    if (g.log) return;
    g.exeFileName = setup.ExeFileName;
    g.moduleFileName = setup.ModuleFileName;
    // Both names are already stored, so ExeFileName and ModuleFileName answer even when no logger
    // is made.
    if (g.moduleFileName.empty()) return;
    std::string params = platform::ReadProfileString(setup.SettingsFileName, "Debug", g.moduleFileName, "");
    const platform::Clock& clock = setup.Clock ? *setup.Clock : platform::SystemClock();
    g.log = std::make_unique<tUniLog>(GlobalLogPattern(setup.ProgramFolder, g.moduleFileName), std::move(params),
                                      g.exeFileName, g.moduleFileName, clock, setup.LogClientLibrary);
}

void FreeGlobalLog() {
    // Flushed before the exclusive lock is taken: the writer thread needs the shared lock to
    // finish, so the opposite order would deadlock.
    TheGlobal().queued.Flush();
    std::unique_ptr<tUniLog> old;
    {
        std::unique_lock lock(TheGlobal().lock);
        // Only the pointer moves under the lock; the logger is destroyed on return, after the lock
        // is released.
        old = std::move(TheGlobal().log);
    }
}

std::string ExeFileName() {
    std::shared_lock lock(TheGlobal().lock);
    return TheGlobal().exeFileName;
}

std::string ModuleFileName() {
    std::shared_lock lock(TheGlobal().lock);
    return TheGlobal().moduleFileName;
}

bool LogWrite(std::string_view text) {
    return WithLog([&](tUniLog& log) { log.Write(text); });
}

bool LogWriteRaw(std::string_view text) {
    return WithLog([&](tUniLog& log) { log.WriteRaw(text); });
}

bool LogWritePrefixed(std::string_view text, std::string_view prefix) {
    return WithLog([&](tUniLog& log) { log.WritePrefixed(text, prefix); });
}

}  // namespace varn

namespace varn {

bool LogWriteLines(const tLogLine* lines, size_t count) {
    return WithLog([&](tUniLog& log) { log.WriteLines(lines, count); });
}

void LogWritePrefixedQueued(std::string_view text, std::string_view prefix) {
    // The logger is looked up anew for each batch. When there is none, the batch still counts as
    // written, so Flush does not hang.
    TheGlobal().queued.Push(text, prefix, [](const tLogLine* lines, size_t count) { LogWriteLines(lines, count); });
}

void FlushQueuedLogLines() { TheGlobal().queued.Flush(); }

}  // namespace varn
