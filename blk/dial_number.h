// Dial number conversion: turns a number into the dial string of a channel by one of the
// channel's dialling rules. Free routines; they take no lock of TBLK.
//
// A rule is a comma-separated list of items (an item may be quoted); the first is the template,
// the others are part rules written name=value for the names A, C, N, P, T and F. The template's
// letters A (calling number, A0..A9 a calling number text of the system parameters), P, C, T and N
// (prefix, code, rest of the code and number) build the result; F is the rule for the whole
// result.
#pragma once

#include <string>
#include <string_view>

namespace varn {

class SystemParamBlock;

std::string ConvertDialNumber(const SystemParamBlock& params, std::string_view aonText, std::string_view number,
                              std::string_view rule);
// One part through its part rule: dial characters are copied, "(from-to)" selects characters of
// the value.
std::string ApplyPartRule(std::string_view value, std::string_view partRule);
// Only the characters a dial string may hold.
std::string DialCharsOnly(std::string_view text);

// The parts of a number: prefix 8 or 810, the code in brackets (its first three characters and the
// rest), and the number.
struct DialNumberParts {
    std::string P, C, T, N;
};
DialNumberParts SplitDialNumber(std::string_view number);

}  // namespace varn
