// Lexical helpers of the simulator's script: tokens, numbers and durations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::sim {

// Splits a script line into tokens: blanks separate, double quotes group (\" and \\ inside),
// "#" outside quotes starts a comment. False on an unterminated quote.
bool Tokenize(std::string_view line, std::vector<std::string>& out);

// Decimal or 0x hexadecimal, optionally negative.
std::optional<int64_t> ParseInt(std::string_view s);

// Reads a duration at tokens[i]: "2s", "500ms", "1.5s", or a number followed by a separate unit
// token "s", "sec", "ms" (a bare number means seconds). Advances i past what it used.
std::optional<int64_t> ParseDurationMs(const std::vector<std::string>& tokens, size_t& i);

}  // namespace varn::sim
