// MMI_VVB2.so: our recording library, a file-backed stand-in with no audio path of its own (the
// switching hardware carries the audio). Play checks that the file is a sound file it can read,
// reports play started and, after the file's real duration or on stop, play ended; record creates
// a WAV file (8 kHz, mono, 16-bit) and on stop gives it the length of the time recorded. Every
// notification comes from the library's own thread, as the hardware's would.
// Notification values: First = milliseconds (the file's duration when play starts, the time played
// or recorded when it ends), Second = frames.
#include <sndfile.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/varn_media.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kNodeCount = 7680;
constexpr int kRecordRate = 8000;

struct Activity {
    bool recording = false;
    Clock::time_point started;
    Clock::time_point ends;     // playing: when the file is over
    int32_t durationMs = 0;     // playing: the file's duration
    int64_t frames = 0;         // playing: the file's frames
    SNDFILE* file = nullptr;    // recording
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

// Gives the recording its length in silence and closes it; under the lock.
Note CloseRecording(int32_t node, Activity& a, Clock::time_point now) {
    const int32_t ms = Ms(now - a.started);
    const int64_t frames = int64_t(ms) * kRecordRate / 1000;
    std::vector<short> silence(kRecordRate / 10, 0);
    for (int64_t left = frames; left > 0;) {
        const sf_count_t n = left < sf_count_t(silence.size()) ? sf_count_t(left) : sf_count_t(silence.size());
        sf_writef_short(a.file, silence.data(), n);
        left -= n;
    }
    sf_close(a.file);
    a.file = nullptr;
    return {VARN_MEDIA_RECORD_STOPPED, node, ms, static_cast<int32_t>(frames)};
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
        Note n = a.recording ? CloseRecording(node, a, now) : EndPlay(node, a, now);
        if (notes) lib.notes.push_back(n);
    }
    lib.nodes.clear();
    lib.wake.notify_all();
}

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
        while (!lib.notes.empty()) {
            const Note n = lib.notes.front();
            lib.notes.pop_front();
            VarnMediaNotify notify = lib.notify;
            g.unlock();
            if (notify) notify(n.kind, n.node, n.first, n.second);
            g.lock();
        }
        if (lib.stop) return;
        Clock::time_point next = Clock::time_point::max();
        for (const auto& [node, a] : lib.nodes)
            if (!a.recording && a.ends < next) next = a.ends;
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
    Activity a;
    a.recording = true;
    a.started = Clock::now();
    a.file = f;
    lib.nodes[node] = a;
    lib.notes.push_back({VARN_MEDIA_RECORD_STARTED, node, 0, 0});
    lib.wake.notify_all();
    return Done(err);
}

MEDIA_EXPORT int32_t VARN_CALL StopRecordFile(int32_t node, int32_t* err) {
    Library& lib = Lib();
    std::lock_guard g(lib.lock);
    auto it = lib.nodes.find(node);
    if (it == lib.nodes.end() || !it->second.recording) return Fail(err, VARN_MEDIA_ERR_IDLE);
    lib.notes.push_back(CloseRecording(node, it->second, Clock::now()));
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
