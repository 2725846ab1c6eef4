// MMI_VVB2.so loaded as the recording bridge loads it, with sound files of each test's own.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dynamic_library.h"
#include "platform/profile.h"
#include "platform/tests/child_process.h"
#include "platform/tests/test_folder.h"
#include "platform/tests/wait_for.h"
#include "sdk/varn_media.h"

namespace {

// One call of Notify: its four values, plus the thread it ran on, so that a test can tell that the
// library did not call back from inside one of the test's own calls.
struct Note {
    int32_t kind, node, first, second;
    std::thread::id thread;
};
// Global because the notify function takes four numbers and no user pointer, so it has no other
// way to reach the running test. SetUp empties the list between tests.
std::mutex g_lock;
std::condition_variable g_changed;
std::vector<Note> g_notes;

// Runs on the library's worker thread. The lock is released before the wake-up, so the woken test
// does not run straight into a held mutex.
void VARN_CALL Notify(int32_t kind, int32_t node, int32_t first, int32_t second) {
    {
        std::lock_guard g(g_lock);
        g_notes.push_back({kind, node, first, second, std::this_thread::get_id()});
    }
    g_changed.notify_all();
}

// Waits until at least count notes have arrived since SetUp and returns a copy of them all. Notes
// are not consumed, so counts and indexes run on through a test. After 30 seconds it returns
// whatever is there, which is why callers check the size before indexing.
std::vector<Note> Notes(size_t count) {
    std::unique_lock g(g_lock);
    g_changed.wait_for(g, std::chrono::seconds(30), [&] { return g_notes.size() >= count; });
    return g_notes;
}

// A WAV file of that many frames at 8 kHz.
void WriteWav(const std::string& path, int frames) {
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_TRUE(f);
    std::vector<short> samples(frames, 100);
    sf_writef_short(f, samples.data(), frames);
    sf_close(f);
}

// -1 means the file cannot be opened as a sound file, which keeps it apart from a valid WAV with 0
// frames.
int64_t Frames(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return -1;
    sf_close(f);
    return info.frames;
}

class Media : public ::testing::Test {
protected:
    // Looks up the entry points but does not call Initialize, so a test can also try calls made
    // before it.
    void SetUp() override {
        lib = varn::platform::DynamicLibrary::Open(std::string(VARN_DIST_DIR) + "/MMI_VVB2.so");
        ASSERT_TRUE(lib);
        init = lib->Entry<VarnMediaInitializeFn>("Initialize");
        startPlay = lib->Entry<VarnMediaFileFn>("StartPlayMessage");
        stopPlay = lib->Entry<VarnMediaNodeFn>("StopPlayMessage");
        startRecord = lib->Entry<VarnMediaFileFn>("StartRecordFile");
        stopRecord = lib->Entry<VarnMediaNodeFn>("StopRecordFile");
        finalize = lib->Entry<VarnMediaFinalizeFn>("Finalize");
        std::lock_guard g(g_lock);
        g_notes.clear();
    }
    void TearDown() override {
        int32_t err;
        // finalize is null when SetUp stopped at a failed load. Finalize joins the worker, so no
        // Notify call can reach the next test's list; after a test that already finalized, it
        // finds nothing running and just returns 0.
        if (finalize) finalize(&err);
    }
    varn::testing::TempFolder dir;
    std::unique_ptr<varn::platform::DynamicLibrary> lib;
    VarnMediaInitializeFn init = nullptr;
    VarnMediaFileFn startPlay = nullptr, startRecord = nullptr;
    VarnMediaNodeFn stopPlay = nullptr, stopRecord = nullptr;
    VarnMediaFinalizeFn finalize = nullptr;
};

TEST_F(Media, PlayReportsStartAndTheEndAfterTheFilesDurationOrOnStop) {
    int32_t err = -1;
    ASSERT_EQ(init(Notify, &err), 0);
    WriteWav(dir / "short.wav", 800);  // 100 ms
    WriteWav(dir / "long.wav", 80000);  // 10 s
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(startPlay(3, (dir / "short.wav").c_str(), &err), 0);
    // Must come within the 100 ms the first play lasts, or the node would be free again.
    EXPECT_EQ(startPlay(3, (dir / "short.wav").c_str(), &err), 1);
    EXPECT_EQ(err, VARN_MEDIA_ERR_BUSY);
    ASSERT_EQ(startPlay(4, (dir / "long.wav").c_str(), &err), 0);
    // Two starts and the end of the short file; the long one is still playing.
    std::vector<Note> notes = Notes(3);
    ASSERT_GE(notes.size(), 3u);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(100));
    ASSERT_EQ(stopPlay(4, &err), 0);
    notes = Notes(4);
    ASSERT_EQ(notes.size(), 4u);
    auto is = [](const Note& n, int32_t kind, int32_t node) { return n.kind == kind && n.node == node; };
    EXPECT_TRUE(is(notes[0], VARN_MEDIA_PLAY_STARTED, 3));
    EXPECT_EQ(notes[0].first, 100);
    EXPECT_EQ(notes[0].second, 800);
    EXPECT_TRUE(is(notes[1], VARN_MEDIA_PLAY_STARTED, 4));
    EXPECT_TRUE(is(notes[2], VARN_MEDIA_PLAY_STOPPED, 3));
    // A play that ran out reports the file's duration, 800 * 1000 / 8000 = 100, not the slightly
    // longer time measured. A stopped one reports the time elapsed.
    EXPECT_EQ(notes[2].first, 100);
    EXPECT_TRUE(is(notes[3], VARN_MEDIA_PLAY_STOPPED, 4));
    EXPECT_LT(notes[3].first, 10000);
    for (const Note& n : notes) EXPECT_NE(n.thread, std::this_thread::get_id());
    EXPECT_EQ(stopPlay(4, &err), 1);
    EXPECT_EQ(err, VARN_MEDIA_ERR_IDLE);

    // Files that cannot be played.
    varn::platform::WriteProfileString(dir / "text.wav", "not", "sound", "1");
    EXPECT_EQ(startPlay(5, (dir / "text.wav").c_str(), &err), 1);
    EXPECT_EQ(err, VARN_MEDIA_ERR_FORMAT);
    EXPECT_EQ(startPlay(5, (dir / "missing.wav").c_str(), &err), 1);
    EXPECT_EQ(err, VARN_MEDIA_ERR_FILE);
    // Nodes run from 0 to 7679, so this is the first one out of range.
    EXPECT_EQ(startPlay(7680, (dir / "short.wav").c_str(), &err), 1);
    EXPECT_EQ(err, VARN_MEDIA_ERR_NODE);
    EXPECT_EQ(startPlay(5, nullptr, &err), 1);
}

TEST_F(Media, RecordingGivesTheFileTheRecordedLength) {
    int32_t err = -1;
    EXPECT_EQ(startRecord(2, (dir / "early.wav").c_str(), &err), 1);
    EXPECT_EQ(err, VARN_MEDIA_ERR_NOT_INITIALIZED);
    ASSERT_EQ(init(Notify, &err), 0);
    const std::string file = dir / "rec.wav";
    ASSERT_EQ(startRecord(2, file.c_str(), &err), 0);
    // StartPlayMessage opens the file before it looks at the node, so getting BUSY here also shows
    // that the file being recorded can already be read as a sound file.
    EXPECT_EQ(startPlay(2, file.c_str(), &err), 1);
    EXPECT_EQ(err, VARN_MEDIA_ERR_BUSY);
    EXPECT_EQ(startRecord(6, (dir / "no/such/folder.wav").c_str(), &err), 1);
    EXPECT_EQ(err, VARN_MEDIA_ERR_FILE);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the time being recorded
    ASSERT_EQ(stopRecord(2, &err), 0);
    std::vector<Note> notes = Notes(2);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].kind, VARN_MEDIA_RECORD_STARTED);
    EXPECT_EQ(notes[1].kind, VARN_MEDIA_RECORD_STOPPED);
    EXPECT_GE(notes[1].first, 150);
    // Whole milliseconds at 8 kHz give exactly 8 frames each: 150 ms is 1200 frames. The worker
    // closes the file before it queues this note, so the file can be counted next.
    EXPECT_EQ(notes[1].second, notes[1].first * 8);
    EXPECT_EQ(Frames(file), notes[1].second);

    // A recording still going at Finalize keeps what was recorded.
    ASSERT_EQ(startRecord(2, (dir / "cut.wav").c_str(), &err), 0);
    ASSERT_EQ(finalize(&err), 0);
    // Finalize follows the start at once, so the length may well be 0; only an unreadable file,
    // -1, fails.
    EXPECT_GE(Frames(dir / "cut.wav"), 0);
    EXPECT_EQ(Notes(4).size(), 4u);
}

// A tmpfs of a few pages mounted in the test's own folder: a disk that fills up.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& path) : path_(path) {
        std::filesystem::create_directories(path);
        // 64 KiB is 16 pages of 4 KiB. Without root the mount is not even tried.
        mounted_ = geteuid() == 0 && mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~SmallDisk() {
        // The disk goes before TearDown finalizes the library, so after a failed check a recording
        // may still be open on it; a lazy unmount works even then.
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return mounted_; }
    // Takes every byte that is left.
    void Fill() const {
        std::ofstream f(path_ + "/filler", std::ios::binary);
        const std::string page(4096, 'x');
        // Up to 256 KiB is offered to a 64 KiB disk. Flushing each page makes the failed write
        // show in the stream, which ends the loop.
        for (int i = 0; i < 64 && f; ++i) f.write(page.data(), std::streamsize(page.size())).flush();
    }

private:
    std::string path_;
    bool mounted_ = false;
};

TEST_F(Media, AFullDiskEndsTheRecordingAtOnceAndSaysSo) {
    SmallDisk disk(dir / "disk");
    if (!disk.Mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root: the full-disk case is not run";
    int32_t err = -1;
    ASSERT_EQ(init(Notify, &err), 0);
    const std::string file = dir / "disk/rec.wav";
    // Started while there is still room, so that creating the file succeeds and a later write is
    // what fails.
    ASSERT_EQ(startRecord(2, file.c_str(), &err), 0);
    disk.Fill();
    // The end comes by itself, without a stop: the recording cannot go on.
    const std::vector<Note> notes = Notes(2);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[1].kind, VARN_MEDIA_RECORD_STOPPED);
    EXPECT_EQ(notes[1].second, -VARN_MEDIA_ERR_WRITE);
    // The worker frees the node before it queues the end note, so once the note is seen there is
    // nothing left to stop.
    EXPECT_EQ(stopRecord(2, &err), 1);
    EXPECT_EQ(err, VARN_MEDIA_ERR_IDLE);
    // What the note says is what the file holds, and the file is a WAV that can be read.
    const int64_t frames = Frames(file);
    ASSERT_GE(frames, 0);
    // The note's milliseconds are rounded down, losing up to 7 frames: 2026 frames are reported as
    // 253 ms, which gives back 2024.
    EXPECT_NEAR(double(frames), notes[1].first * 8.0, 8.0);
    // The node records again once there is room.
    std::filesystem::remove(dir / "disk/filler");
    ASSERT_EQ(startRecord(2, file.c_str(), &err), 0);
    ASSERT_EQ(stopRecord(2, &err), 0);
    ASSERT_EQ(Notes(4).size(), 4u);
    EXPECT_EQ(Notes(4)[3].kind, VARN_MEDIA_RECORD_STOPPED);
    // A failed write would put a negative error code here, while an immediate stop may rightly
    // give 0 frames.
    EXPECT_GE(Notes(4)[3].second, 0);
}

// The recorder is a separate process because SIGKILL leaves no chance to finalize or close the
// file. Waiting for 2400 frames, 300 ms of sound, goes beyond one 200 ms write period.
TEST(MediaKilled, AKilledRecorderLeavesAWholeWavWithWhatWasRecorded) {
    varn::testing::TempFolder dir;
    const std::string file = dir / "rec.wav";
    varn::testing::ChildProcess child;
    ASSERT_TRUE(child.Start({std::string(VARN_TEST_BINARY_DIR) + "/media_record_child",
                             std::string(VARN_DIST_DIR) + "/MMI_VVB2.so", file}));
    std::string line;
    ASSERT_TRUE(child.ReadLine(line, std::chrono::seconds(30)));
    ASSERT_EQ(line, "recording");
    // The file grows while the call goes on; then the process dies without any stop.
    ASSERT_TRUE(varn::testing::WaitFor([&] { return Frames(file) >= 2400; })) << Frames(file);
    kill(child.Pid(), SIGKILL);
    // 137 shows that the signal ended the child, not an exit of its own.
    ASSERT_EQ(child.Wait(std::chrono::seconds(30)), 128 + SIGKILL);
    const int64_t frames = Frames(file);
    EXPECT_GE(frames, 2400);
    // A 44-byte header and 2 bytes per frame: 2400 frames need 4844 bytes. The file may be longer,
    // as the kill can fall between writing samples and updating the header, but the header must
    // not promise samples that are not there.
    EXPECT_LE(44 + frames * 2, int64_t(std::filesystem::file_size(file)));
}

}  // namespace
