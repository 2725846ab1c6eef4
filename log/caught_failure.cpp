#include "log/caught_failure.h"

#include <exception>
#include <string>

#include "log/service_log.h"
#include "platform/text_format.h"

namespace varn {

void LogCaughtFailure(std::string_view what) noexcept {
    try {
        std::string line = "[Debug] ";
        line += what;
        line += ": EXCEPTION: ";
        line += FailureText(std::current_exception());
        ServiceLog(line);
    } catch (...) {
        // Out of memory for the line itself: nothing left to say it with.
    }
}

}  // namespace varn
