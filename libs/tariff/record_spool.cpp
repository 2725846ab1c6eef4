/*
 * Stores records as checksummed entries in numbered files and reads them back after a restart. The
 * constructor locks and parses files that no other process holds, Append writes to a current file
 * opened on demand, and Seal moves that file to a list that RemoveSealed deletes. Ownership of a
 * file rests on its open handle: the flock goes when the handle is closed. There is no mutex here,
 * so callers on several threads must serialize their calls.
 */
#include "libs/tariff/record_spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/files.h"

namespace vtar {

namespace {

constexpr uint32_t kEntryHead = 16;       // size, kind, number, check
constexpr uint32_t kLargestRecord = 4096;  // far above any message kind's record

// Hashes kind, number and record as one run of bytes, since h carries over between the mix calls.
// The size field is not hashed, but a wrong size changes which bytes are.
uint32_t Check(int32_t kind, uint32_t number, const uint8_t* record, size_t size) {
    uint32_t h = 2166136261u;  // FNV-1a
    auto mix = [&h](const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    };
    mix(reinterpret_cast<const uint8_t*>(&kind), 4);
    mix(reinterpret_cast<const uint8_t*>(&number), 4);
    mix(record, size);
    return h;
}

// Entries follow each other without padding, so p may be unaligned: a 21-byte record puts the next
// entry at offset 37.
uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

// The stored total includes the head, so a 100-byte record gives 116. Fields are in the machine's
// own byte order. The size is not limited here, yet ParseSpool stops at a record above
// kLargestRecord.
std::string EncodeSpoolEntry(int32_t kind, uint32_t number, const void* record, uint32_t size) {
    std::string e(kEntryHead + size, '\0');
    const uint32_t total = kEntryHead + size;
    const uint32_t check = Check(kind, number, static_cast<const uint8_t*>(record), size);
    std::memcpy(e.data(), &total, 4);
    std::memcpy(e.data() + 4, &kind, 4);
    std::memcpy(e.data() + 8, &number, 4);
    std::memcpy(e.data() + 12, &check, 4);
    // With size 0 the record pointer may be null, which memcpy must not be given.
    if (size) std::memcpy(e.data() + kEntryHead, record, size);
    return e;
}

std::vector<SpoolEntry> ParseSpool(const uint8_t* data, size_t size) {
    std::vector<SpoolEntry> out;
    size_t at = 0;
    // The subtraction cannot wrap: total is checked against the bytes left before at moves on.
    while (size - at >= kEntryHead) {
        const uint8_t* p = data + at;
        const uint32_t total = Load32(p);
        // A total of 116 with 50 bytes left is an entry cut short. Zeroed bytes read as total 0
        // and end the loop too, where they would otherwise not advance it.
        if (total < kEntryHead || total - kEntryHead > kLargestRecord || total > size - at) break;
        SpoolEntry e;
        e.Kind = static_cast<int32_t>(Load32(p + 4));
        e.Number = Load32(p + 8);
        // After a mismatch the length cannot be relied on to find the next entry, so reading ends
        // instead of skipping.
        if (Check(e.Kind, e.Number, p + kEntryHead, total - kEntryHead) != Load32(p + 12)) break;
        e.Record.assign(p + kEntryHead, p + total);
        out.push_back(std::move(e));
        at += total;
    }
    return out;
}

RecordSpool::RecordSpool(std::string base) : base_(std::move(base)) {
    namespace fs = std::filesystem;
    const fs::path basePath(base_);
    const std::string prefix = basePath.filename().string();
    std::vector<std::pair<uint64_t, std::string>> files;
    std::error_code ec;
    const fs::path folder = basePath.has_parent_path() ? basePath.parent_path() : fs::path(".");
    fs::create_directories(folder, ec);
    for (const auto& item : fs::directory_iterator(folder, ec)) {
        const std::string name = item.path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string digits = name.substr(prefix.size());
        // Eighteen digits fit in 64 bits, so stoull below cannot overflow and throw.
        if (digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        files.emplace_back(std::stoull(digits), item.path().string());
    }
    // Sorts by number, not by text: 9 comes before 10, which keeps a call's start ahead of its
    // end.
    std::sort(files.begin(), files.end());
    for (const auto& [generation, path] : files) {
        // Raised before the lock is tried, so files held by other processes also push the next new
        // name upwards.
        generation_ = std::max(generation_, generation);
        const int h = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (h < 0) continue;
        if (::flock(h, LOCK_EX | LOCK_NB) != 0) {  // a live process's own
            ::close(h);
            continue;
        }
        if (auto content = varn::platform::ReadWholeFile(path)) {
            auto entries = ParseSpool(reinterpret_cast<const uint8_t*>(content->data()), content->size());
            for (auto& e : entries) leftOver_.push_back(std::move(e));
        }
        leftOverFiles_.push_back({path, h});
    }
}

RecordSpool::~RecordSpool() {
    // What is still here was not committed: the next start writes it.
    if (current_ >= 0) {
        // An empty file says nothing: do not leave it.
        if (!currentUsed_) varn::platform::RemoveFile(Name(generation_));
        ::close(current_);
    }
    for (const File& f : sealed_) ::close(f.Handle);
    for (const File& f : leftOverFiles_) ::close(f.Handle);
}

std::string RecordSpool::Name(uint64_t generation) const { return base_ + std::to_string(generation); }

void RecordSpool::ForgetLeftOver() {
    for (const File& f : leftOverFiles_) {
        // Removed while the lock is still held, so no other process can take the file over in
        // between.
        varn::platform::RemoveFile(f.Path);
        ::close(f.Handle);
    }
    leftOverFiles_.clear();
    leftOver_.clear();
}

bool RecordSpool::OpenCurrent() {
    if (current_ >= 0) return true;
    ++generation_;
    // A name no other file has: another process of the same database may have made it meanwhile.
    for (int tries = 0; tries < 1000; ++tries, ++generation_) {
        current_ = ::open(Name(generation_).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0640);
        // Only a taken name is worth another number: with 8 and 9 present the file becomes 10. Any
        // other error ends the search.
        if (current_ >= 0 || errno != EEXIST) break;
    }
    if (current_ < 0) return false;
    ::flock(current_, LOCK_EX);
    currentUsed_ = false;
    return true;
}

bool RecordSpool::Append(int32_t kind, uint32_t number, const void* record, uint32_t size) {
    if (!OpenCurrent()) return false;
    const std::string e = EncodeSpoolEntry(kind, number, record, size);
    // Set before the write, so a file with a failed or partial write is not deleted as empty.
    currentUsed_ = true;
    // One write: a kill leaves the entry whole or cut, never mixed with the next one.
    const ssize_t n = ::write(current_, e.data(), e.size());
    if (n == static_cast<ssize_t>(e.size())) return true;
    // Cut short (a full disk): what follows would be lost behind the cut, so start a new file.
    if (n > 0) Seal();
    return false;
}

void RecordSpool::Seal() {
    if (current_ < 0) return;
    if (currentUsed_) {
        // The handle stays open to keep the lock until RemoveSealed or the destructor.
        sealed_.push_back({Name(generation_), current_});
    } else {
        varn::platform::RemoveFile(Name(generation_));
        ::close(current_);
    }
    current_ = -1;
}

void RecordSpool::RemoveSealed() {
    for (const File& f : sealed_) {
        varn::platform::RemoveFile(f.Path);
        ::close(f.Handle);
    }
    sealed_.clear();
}

}  // namespace vtar
