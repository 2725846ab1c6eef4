// The call detail records a driver has accepted and not yet committed, appended to files beside its
// database as they are queued. A killed process leaves them there; the next start writes them.
// Appends go to the current file; when the writer takes a batch it seals that file and starts the
// next, and once the batch is committed every sealed file goes. Writing a record twice is harmless
// (the writes are idempotent), so a crash between the commit and the removal costs nothing.
// Several processes may share a database: each takes over only files no live process holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vtar {

struct SpoolEntry {
    int32_t Kind;
    uint32_t Number;
    std::vector<uint8_t> Record;
};

// The entries of one file's content, in order, up to the first one that is cut short or damaged
// (a kill in the middle of an append leaves at most that one).
std::vector<SpoolEntry> ParseSpool(const uint8_t* data, size_t size);
// One entry as it is appended.
std::string EncodeSpoolEntry(int32_t kind, uint32_t number, const void* record, uint32_t size);

class RecordSpool {
public:
    // Base: the path the files' names begin with ("<database>-queue."). Reads and keeps what an
    // earlier run left behind; nothing is written until Start.
    explicit RecordSpool(std::string base);
    ~RecordSpool();
    RecordSpool(const RecordSpool&) = delete;
    RecordSpool& operator=(const RecordSpool&) = delete;

    // What earlier runs left, oldest first; ForgetLeftOver removes their files once written.
    const std::vector<SpoolEntry>& LeftOver() const { return leftOver_; }
    void ForgetLeftOver();
    // False when the record could not be appended (a full disk): it is then only in memory.
    bool Append(int32_t kind, uint32_t number, const void* record, uint32_t size);
    void Seal();           // the current file is complete; later appends go to a new one
    void RemoveSealed();   // everything in the sealed files is committed

private:
    bool OpenCurrent();
    std::string Name(uint64_t generation) const;

    std::string base_;
    std::vector<SpoolEntry> leftOver_;
    // Open and locked (flock) while this process owns them: another process of the same database
    // takes only the files of a process that has ended.
    struct File {
        std::string Path;
        int Handle;
    };
    std::vector<File> leftOverFiles_;
    std::vector<File> sealed_;
    uint64_t generation_ = 0;
    int current_ = -1;
    bool currentUsed_ = false;
};

}  // namespace vtar
