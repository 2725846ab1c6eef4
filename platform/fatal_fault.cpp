/*
 * Keeps what a crash handler has to know beforehand and turns it into one line of text without
 * allocating. Ordinary code fills the shared state: a fixed table of code ranges, the log file's
 * path, the UTC offset and a session number per thread. FormatLine looks the code address up in
 * that table and reads the session of the calling thread, so it has to run on the thread that
 * faulted.
 */
#include "platform/fatal_fault.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

namespace varn::platform {

namespace {

constexpr size_t kCodeSlots = 256;
constexpr size_t kNameBytes = 128;

// A slot passes from kFree through kFilling to kReady and back to kFree; LoadedCodeAt looks at its
// range and name only in kReady.
enum SlotState : int { kFree = 0, kFilling = 1, kReady = 2 };

struct CodeSlot {
    std::atomic<int> State{kFree};
    uintptr_t Start = 0;
    uintptr_t End = 0;
    char Name[kNameBytes] = {};
};

std::array<CodeSlot, kCodeSlots> g_code;

// Two buffers, the reader takes the one the index names: a new name is written into the other
// one first. The handler never waits for the writer.
constexpr size_t kPathBytes = 4096;
char g_logFile[2][kPathBytes];
std::atomic<int> g_logFileIndex{0};
std::atomic<long> g_utcOffset{0};
std::mutex g_logFileLock;

thread_local int32_t t_session = 0;

// Appends to a fixed buffer, cutting what does not fit and ending with a zero after each call.
// Size must be at least 1.
struct Out {
    char* Buffer;
    size_t Size;
    size_t Length = 0;
    void Text(const char* s) {
        while (*s && Length + 1 < Size) Buffer[Length++] = *s++;
        Buffer[Length] = '\0';
    }
    void Number(uint64_t v, unsigned base) {
        // The largest 64-bit value takes 20 decimal digits; they are produced last digit first and
        // then reversed into text. 255 in base 16 becomes "0xff".
        char digits[24];
        size_t n = 0;
        do {
            digits[n++] = "0123456789abcdef"[v % base];
            v /= base;
        } while (v);
        char text[26];
        size_t k = 0;
        if (base == 16) text[k++] = '0', text[k++] = 'x';
        while (n) text[k++] = digits[--n];
        text[k] = '\0';
        Text(text);
    }
};

}  // namespace

int NoteLoadedCode(uintptr_t start, uintptr_t end, const std::string& name) {
    for (size_t i = 0; i < g_code.size(); ++i) {
        int expected = kFree;
        // The exchange claims the slot, so two threads noting libraries at once cannot fill the
        // same one.
        if (!g_code[i].State.compare_exchange_strong(expected, kFilling)) continue;
        g_code[i].Start = start;
        g_code[i].End = end;
        std::strncpy(g_code[i].Name, name.c_str(), kNameBytes - 1);
        g_code[i].Name[kNameBytes - 1] = '\0';
        // The release store pairs with the acquire load in LoadedCodeAt: a reader that sees kReady
        // also sees the range and the name.
        g_code[i].State.store(kReady, std::memory_order_release);
        return static_cast<int>(i);
    }
    return -1;
}

void ForgetLoadedCode(int slot) {
    if (slot >= 0 && static_cast<size_t>(slot) < g_code.size()) g_code[slot].State.store(kFree);
}

const char* LoadedCodeAt(uintptr_t address) {
    for (const CodeSlot& slot : g_code)
        if (slot.State.load(std::memory_order_acquire) == kReady && address >= slot.Start && address < slot.End)
            return slot.Name;
    return nullptr;
}

// Scopes nest by each remembering the value it replaced, so they must end in reverse order on the
// thread that made them.
FaultSessionScope::FaultSessionScope(int32_t sessionID) : previous_(t_session) { t_session = sessionID; }
FaultSessionScope::~FaultSessionScope() { t_session = previous_; }
int32_t CurrentFaultSession() { return t_session; }

void SetFatalFaultLogFile(const std::string& path) {
    std::lock_guard g(g_logFileLock);
    // With index 0 the path goes into buffer 1, and the index switches only once the path is
    // complete. The lock keeps two writers from choosing the same buffer.
    const int next = 1 - g_logFileIndex.load();
    std::strncpy(g_logFile[next], path.c_str(), kPathBytes - 1);
    g_logFile[next][kPathBytes - 1] = '\0';
    g_logFileIndex.store(next, std::memory_order_release);
    fatal_fault_detail::RefreshUtcOffset();
}

namespace fatal_fault_detail {

const char* LogFile() { return g_logFile[g_logFileIndex.load(std::memory_order_acquire)]; }
long UtcOffsetSeconds() { return g_utcOffset.load(); }
void SetUtcOffsetSeconds(long seconds) { g_utcOffset.store(seconds); }

size_t FormatLine(char* buffer, size_t size, const char* kind, uint64_t number, const char* name, bool hasAddress,
                  uintptr_t dataAddress, uintptr_t codeAddress) {
    Out out{buffer, size};
    if (size == 0) return 0;
    buffer[0] = '\0';
    out.Text("[System] FATAL: ");
    out.Text(kind);
    out.Text(" ");
    out.Number(number, 10);
    out.Text(" (");
    out.Text(name);
    out.Text(")");
    if (hasAddress) {
        out.Text(", address ");
        out.Number(dataAddress, 16);
    }
    // A code address of 0 means the caller has none; the line then says nothing about code.
    if (const char* library = codeAddress ? LoadedCodeAt(codeAddress) : nullptr) {
        out.Text(", in library \"");
        out.Text(library);
        out.Text("\"");
    } else if (codeAddress) {
        out.Text(", code at ");
        out.Number(codeAddress, 16);
        out.Text(" in none of the loaded libraries");
    }
    if (const int32_t session = CurrentFaultSession()) {
        out.Text(", session ");
        if (session < 0) out.Text("-");
        // Widened before the minus, because the negated smallest int32_t does not fit in 32 bits.
        out.Number(session < 0 ? -static_cast<int64_t>(session) : session, 10);
    } else {
        out.Text(", no session");
    }
    out.Text(": the service ends");
    return out.Length;
}

}  // namespace fatal_fault_detail

}  // namespace varn::platform
