// MMI_VVB2.so: our recording library, a file-backed stand-in with no audio path of its own (the
// switching hardware carries the audio). Play checks that the file is a sound file it can read,
// reports play started and, after the file's real duration or on stop, play ended; record creates
// a WAV file (8 kHz, mono, 16-bit) that grows with the time recorded. Every notification, and every
// write of a recording, comes from the library's own thread, as the hardware's would.
// Notification values: First = milliseconds (the file's duration when play starts, the time played
// or recorded when it ends), Second = frames. A recording that could not be written (a full disk)
// ends at once with record stopped, First = the milliseconds the file holds and Second =
// -VARN_MEDIA_ERR_WRITE.
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/varn_media.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kNodeCount = 7680;
constexpr int kRecordRate = 8000;
// How often the recordings grow: what a killed process can lose at most.
constexpr auto kWritePeriod = std::chrono::milliseconds(200);

// One open recording file. The file and the count are the worker's alone; the rest is under the
// library's lock.
struct Recording {
    int32_t node = 0;
    SNDFILE* file = nullptr;
    Clock::time_point started;
    int64_t written = 0;       // frames in the file
    bool ending = false;       // stopped: the worker writes up to endAt and closes
    bool report = true;        // the end is notified
    Clock::time_point endAt;
};

struct Activity {
    bool recording = false;
    Clock::time_point started;
    Clock::time_point ends;     // playing: when the file is over
    int32_t durationMs = 0;     // playing: the file's duration
    int64_t frames = 0;         // playing: the file's frames
    std::shared_ptr<Recording> record;
};

struct Note {
    int32_t kind, node, first, second;
};

struct Library {
    std::mutex lock;
    std::condition_variable wake;
    bool running = false;
    bool stop = false;
    VarnMediaNotify notify = nullptr;
    std::map<int32_t, Activity> nodes;
    std::vector<std::shared_ptr<Recording>> recordings;  // open files, stopped ones until closed
    std::deque<Note> notes;
    std::thread worker;
};

Library& Lib() {
    static Library lib;
    return lib;
}

int32_t Fail(int32_t* err, int32_t code) {
    if (err) *err = code;
    return 1;
}
int32_t Done(int32_t* err) {
    if (err) *err = 0;
    return 0;
}

int32_t Ms(Clock::duration d) {
    return static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
int64_t FramesIn(Clock::duration d) { return int64_t(Ms(d)) * kRecordRate / 1000; }

// Ends the recording; under the lock. The worker writes the rest and closes the file.
void EndRecording(Library& lib, Recording& r, Clock::time_point now, bool report) {
    r.ending = true;
    r.endAt = now;
    r.report = report;
    lib.wake.notify_all();
}

Note EndPlay(int32_t node, const Activity& a, Clock::time_point now) {
    const int32_t played = now >= a.ends ? a.durationMs : Ms(now - a.started);
    const int64_t frames = a.durationMs > 0 ? a.frames * played / a.durationMs : 0;
    return {VARN_MEDIA_PLAY_STOPPED, node, played, static_cast<int32_t>(frames)};
}

// Ends everything going on; under the lock. With notes, each end is reported.
void EndAll(Library& lib, bool notes) {
    const Clock::time_point now = Clock::now();
    for (auto& [node, a] : lib.nodes) {
        if (a.recording) EndRecording(lib, *a.record, now, notes);
        else if (notes) lib.notes.push_back(EndPlay(node, a, now));
    }
    lib.nodes.clear();
    lib.wake.notify_all();
}

// Appends silence up to target frames; false when the file did not take it all. The header is
// rewritten with every write, so the file is a whole WAV at any moment.
bool Append(Recording& r, int64_t target) {
    static const std::vector<short> silence(kRecordRate / 10, 0);
    while (r.written < target) {
        const sf_count_t n = std::min<sf_count_t>(target - r.written, sf_count_t(silence.size()));
        const sf_count_t put = sf_writef_short(r.file, silence.data(), n);
        if (put > 0) r.written += put;
        if (put != n) return false;
    }
    return true;
}

// One pass of the worker over a recording, outside the lock: what it was given to do.
struct Job {
    std::shared_ptr<Recording> record;
    int64_t target;
    bool end;
};

void Run() {
    Library& lib = Lib();
    std::unique_lock g(lib.lock);
    for (;;) {
        const Clock::time_point now = Clock::now();
        for (auto it = lib.nodes.begin(); it != lib.nodes.end();) {
            if (!it->second.recording && it->second.ends <= now) {
                lib.notes.push_back(EndPlay(it->first, it->second, now));
                it = lib.nodes.erase(it);
            } else {
                ++it;
            }
        }
        std::deque<Note> notes;
        notes.swap(lib.notes);
        std::vector<Job> jobs;
        for (const auto& r : lib.recordings)
            jobs.push_back({r, FramesIn((r->ending ? r->endAt : now) - r->started), r->ending});
        const VarnMediaNotify notify = lib.notify;
        g.unlock();
        // Notes queued before this pass (a record started) go before the ends it finds.
        for (const Note& n : notes)
            if (notify) notify(n.kind, n.node, n.first, n.second);
        std::vector<std::pair<Job, bool>> closed;  // with whether the file took everything
        for (Job& job : jobs) {
            Recording& r = *job.record;
            bool ok = Append(r, job.target);
            if (ok && !job.end) continue;
            ok = sf_close(r.file) == 0 && ok;
            r.file = nullptr;
            closed.emplace_back(std::move(job), ok);
        }
        g.lock();
        for (auto& [job, ok] : closed) {
            Recording& r = *job.record;
            std::erase(lib.recordings, job.record);
            if (!r.ending) {
                // Failed while still recording: the node is free again and the end is told now.
                lib.nodes.erase(r.node);
                r.ending = true;
                r.report = true;
            }
            const int32_t ms = static_cast<int32_t>(r.written * 1000 / kRecordRate);
            if (r.report)
                lib.notes.push_back({VARN_MEDIA_RECORD_STOPPED, r.node, ms,
                                     ok ? static_cast<int32_t>(r.written) : -VARN_MEDIA_ERR_WRITE});
        }
        if (!lib.notes.empty()) continue;
        if (lib.stop && lib.recordings.empty()) return;
        Clock::time_point next = Clock::time_point::max();
        for (const auto& [node, a] : lib.nodes)
            if (!a.recording && a.ends < next) next = a.ends;
        if (!lib.recordings.empty()) next = std::min(next, Clock::now() + kWritePeriod);
        bool ended = false;
        for (const auto& r : lib.recordings) ended = ended || r->ending;
        if (ended) continue;
        // Every change notifies under the lock, so nothing is missed between the look and the wait.
        if (next == Clock::time_point::max()) lib.wake.wait(g);
        else lib.wake.wait_until(g, next);
    }
}

bool ValidNode(int32_t node) { return node >= 0 && node < kNodeCount; }

}  // namespace

#define MEDIA_EXPORT extern "C" __attribute__((visibility("default")))

MEDIA_EXPORT int32_t VARN_CALL Initialize(VarnMediaNotify notify, int32_t* err) {
    Library& lib = Lib();
    std::lock_guard g(lib.lock);
    lib.notify = notify;
    if (!lib.running) {
        lib.stop = false;
        lib.running = true;
        lib.worker = std::thread(Run);
    }
    return Done(err);
}

MEDIA_EXPORT int32_t VARN_CALL StartPlayMessage(int32_t node, const char* fileName, int32_t* err) {
    if (!ValidNode(node)) return Fail(err, VARN_MEDIA_ERR_NODE);
    if (!fileName) return Fail(err, VARN_MEDIA_ERR_FILE);
    SF_INFO info{};
    SNDFILE* f = sf_open(fileName, SFM_READ, &info);
    if (!f) return Fail(err, sf_error(nullptr) == SF_ERR_UNRECOGNISED_FORMAT ? VARN_MEDIA_ERR_FORMAT : VARN_MEDIA_ERR_FILE);
    sf_close(f);
    Library& lib = Lib();
    std::lock_guard g(lib.lock);
    if (!lib.running) return Fail(err, VARN_MEDIA_ERR_NOT_INITIALIZED);
    if (lib.nodes.count(node)) return Fail(err, VARN_MEDIA_ERR_BUSY);
    Activity a;
    a.started = Clock::now();
    a.frames = info.frames;
    a.durationMs = info.samplerate > 0 ? static_cast<int32_t>(info.frames * 1000 / info.samplerate) : 0;
    a.ends = a.started + std::chrono::milliseconds(a.durationMs);
    lib.nodes[node] = a;
    lib.notes.push_back({VARN_MEDIA_PLAY_STARTED, node, a.durationMs, static_cast<int32_t>(a.frames)});
    lib.wake.notify_all();
    return Done(err);
}

MEDIA_EXPORT int32_t VARN_CALL StopPlayMessage(int32_t node, int32_t* err) {
    Library& lib = Lib();
    std::lock_guard g(lib.lock);
    auto it = lib.nodes.find(node);
    if (it == lib.nodes.end() || it->second.recording) return Fail(err, VARN_MEDIA_ERR_IDLE);
    lib.notes.push_back(EndPlay(node, it->second, Clock::now()));
    lib.nodes.erase(it);
    lib.wake.notify_all();
    return Done(err);
}

MEDIA_EXPORT int32_t VARN_CALL StartRecordFile(int32_t node, const char* fileName, int32_t* err) {
    if (!ValidNode(node)) return Fail(err, VARN_MEDIA_ERR_NODE);
    if (!fileName) return Fail(err, VARN_MEDIA_ERR_FILE);
    Library& lib = Lib();
    std::lock_guard g(lib.lock);
    if (!lib.running) return Fail(err, VARN_MEDIA_ERR_NOT_INITIALIZED);
    if (lib.nodes.count(node)) return Fail(err, VARN_MEDIA_ERR_BUSY);
    SF_INFO info{};
    info.samplerate = kRecordRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(fileName, SFM_WRITE, &info);
    if (!f) return Fail(err, VARN_MEDIA_ERR_FILE);
    sf_command(f, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    auto r = std::make_shared<Recording>();
    r->node = node;
    r->file = f;
    r->started = Clock::now();
    Activity a;
    a.recording = true;
    a.started = r->started;
    a.record = r;
    lib.nodes[node] = a;
    lib.recordings.push_back(r);
    lib.notes.push_back({VARN_MEDIA_RECORD_STARTED, node, 0, 0});
    lib.wake.notify_all();
    return Done(err);
}

MEDIA_EXPORT int32_t VARN_CALL StopRecordFile(int32_t node, int32_t* err) {
    Library& lib = Lib();
    std::lock_guard g(lib.lock);
    auto it = lib.nodes.find(node);
    if (it == lib.nodes.end() || !it->second.recording) return Fail(err, VARN_MEDIA_ERR_IDLE);
    EndRecording(lib, *it->second.record, Clock::now(), true);
    lib.nodes.erase(it);
    lib.wake.notify_all();
    return Done(err);
}

MEDIA_EXPORT int32_t VARN_CALL StopAllProcesses(int32_t* err) {
    Library& lib = Lib();
    std::lock_guard g(lib.lock);
    EndAll(lib, true);
    return Done(err);
}

MEDIA_EXPORT int32_t VARN_CALL TerminateAllProcesses(int32_t* err) {
    Library& lib = Lib();
    std::lock_guard g(lib.lock);
    EndAll(lib, false);
    return Done(err);
}

MEDIA_EXPORT int32_t VARN_CALL Finalize(int32_t* err) {
    Library& lib = Lib();
    std::thread worker;
    {
        std::lock_guard g(lib.lock);
        if (!lib.running) return Done(err);
        EndAll(lib, true);  // recordings keep what was recorded; the ends are still reported
        lib.stop = true;
        lib.running = false;
        worker = std::move(lib.worker);
    }
    lib.wake.notify_all();
    worker.join();
    std::lock_guard g(lib.lock);
    lib.notify = nullptr;
    return Done(err);
}
