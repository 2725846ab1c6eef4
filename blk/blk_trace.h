// Hardware trace lines: queued for the "BLK" and "HRD_EXCEPT" side files of the program-wide
// logger, written in order off the sending thread. An observer may watch them as well (tests,
// diagnostics); it sees each line at once.
#pragma once

#include <string>
#include <string_view>

#include "platform/text_into.h"

namespace varn {

inline constexpr std::string_view kBlkPrefix = "BLK";
inline constexpr std::string_view kHrdExceptPrefix = "HRD_EXCEPT";

class BlkTraceObserver {
public:
    virtual ~BlkTraceObserver() = default;
    virtual void OnTrace(std::string_view prefix, std::string_view text) = 0;
};

// Sets (or with nullptr clears) the observer; the caller keeps it alive until it is cleared.
void SetBlkTraceObserver(BlkTraceObserver* observer);

void BlkTrace(std::string_view text, std::string_view prefix = kBlkPrefix);
// BlkTrace(Format(...)) on the stack: the main thread writes a dozen trace lines per call.
void BlkTraceFormat(const char* format, ...) __attribute__((format(VARN_PRINTF_FORMAT, 1, 2)));

}  // namespace varn
