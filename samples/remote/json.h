// A small JSON reader and writer for the application protocol: one document per line, read with
// bounded depth and size, strings kept as UTF-8. Objects keep their members in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace remote {

class Json;
struct JsonMember;

class Json {
public:
    enum class Type { Null, Bool, Number, String, Array, Object };

    Type type = Type::Null;
    bool boolean = false;
    double number = 0;
    bool integral = false;  // the number was written without fraction or exponent and fits int64
    int64_t integer = 0;
    std::string text;       // String: the value; other types: unused
    std::vector<Json> items;
    std::vector<JsonMember> members;

    // The member of that name (the first one), or null.
    const Json* Find(std::string_view name) const;
    bool IsNull() const { return type == Type::Null; }
};

struct JsonMember {
    std::string first;
    Json second;
};

// Documents nested deeper than this are refused rather than followed.
constexpr int kMaxJsonDepth = 32;

// Reads exactly one JSON document (surrounding blanks allowed). False with a short reason on
// anything else: truncated, trailing bytes, bad escapes, control characters in strings, too deep.
bool ParseJson(std::string_view text, Json& out, std::string& error);

// Writes a value back as compact JSON text.
std::string WriteJson(const Json& value);

// A JSON string literal of UTF-8 text: quotes, backslashes and control characters escaped.
std::string Quote(std::string_view utf8);

// Builds one JSON object member by member.
class ObjectWriter {
public:
    ObjectWriter& Raw(std::string_view key, std::string_view json);
    ObjectWriter& Str(std::string_view key, std::string_view utf8) { return Raw(key, Quote(utf8)); }
    ObjectWriter& Int(std::string_view key, int64_t value) { return Raw(key, std::to_string(value)); }
    ObjectWriter& Bool(std::string_view key, bool value) { return Raw(key, value ? "true" : "false"); }
    std::string Done() const { return text_ + "}"; }

private:
    std::string text_ = "{";
};

// Typed access to members of a command object.
std::optional<int64_t> IntMember(const Json& object, std::string_view name);
std::optional<std::string> StringMember(const Json& object, std::string_view name);
std::optional<bool> BoolMember(const Json& object, std::string_view name);

}  // namespace remote
