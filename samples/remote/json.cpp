/*
 * Turns JSON text into a tree of Json values and such values back into text. ParseJson clears the
 * result and runs a Reader, a recursive descent parser whose methods share one cursor and one
 * error text; a failure returns false through every level up to the caller. WriteJson walks a tree
 * the other way, and it shares Quote with ObjectWriter, which builds an object's text piece by
 * piece. The typed member getters rest on Json::Find and give an empty optional when the member is
 * missing or has another type.
 */
#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace remote {

// A linear search that returns the first match, so with {"a":1,"a":2} it finds 1. The pointer
// leads into members and is good until that vector changes.
const Json* Json::Find(std::string_view name) const {
    if (type != Type::Object) return nullptr;
    for (const auto& [key, value] : members)
        if (key == name) return &value;
    return nullptr;
}

namespace {

// Each parsing method starts with the cursor on the first character of its construct and, on
// success, leaves it just past the last one. The cursor does not pass the end of the text, which
// the length arithmetic below relies on. One Reader serves one document.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    bool Document(Json& out, std::string& error) {
        Blanks();
        if (!Value(out, 0)) {
            error = error_.empty() ? "bad value" : error_;
            return false;
        }
        Blanks();
        // Without this check a valid beginning would be enough, and "1 2" would be read as 1.
        if (pos_ != s_.size()) {
            error = "bytes after the value";
            return false;
        }
        return true;
    }

private:
    // Returns false so that callers can write "return Fail(...)". The first reason is kept, being
    // the one closest to the fault.
    bool Fail(const char* why) {
        if (error_.empty()) error_ = why;
        return false;
    }
    void Blanks() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
    }
    // Compares just the length of the word. In "truex" the word is taken and the x is left for the
    // caller, which rejects it because no value, comma or closing bracket starts there.
    bool Literal(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) return Fail("bad literal");
        pos_ += word.size();
        return true;
    }
    bool Value(Json& out, int depth) {
        // The outermost value has depth 0 and each object or array adds one. The limit bounds the
        // recursion, so deeply nested text ends in an error and not in an exhausted stack.
        if (depth > kMaxJsonDepth) return Fail("nested too deep");
        if (pos_ >= s_.size()) return Fail("truncated");
        const char c = s_[pos_];
        if (c == '{') return Object(out, depth);
        if (c == '[') return Array(out, depth);
        if (c == '"') {
            out.type = Json::Type::String;
            return String(out.text);
        }
        if (c == 't' || c == 'f') {
            out.type = Json::Type::Bool;
            out.boolean = c == 't';
            return Literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            out.type = Json::Type::Null;
            return Literal("null");
        }
        return Number(out);
    }
    bool Object(Json& out, int depth) {
        out.type = Json::Type::Object;
        ++pos_;
        Blanks();
        // The empty object is handled apart from the loop, so after a comma the loop can insist on
        // a name: {"a":1,} fails with "expected a member name".
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            Blanks();
            if (pos_ >= s_.size() || s_[pos_] != '"') return Fail("expected a member name");
            std::string key;
            if (!String(key)) return false;
            Blanks();
            if (pos_ >= s_.size() || s_[pos_] != ':') return Fail("expected ':'");
            ++pos_;
            Blanks();
            Json value;
            if (!Value(value, depth + 1)) return false;
            // Members keep the order of the text, and a repeated name is stored again, not merged.
            out.members.push_back(JsonMember{std::move(key), std::move(value)});
            Blanks();
            if (pos_ >= s_.size()) return Fail("truncated");
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            return Fail("expected ',' or '}'");
        }
    }
    bool Array(Json& out, int depth) {
        out.type = Json::Type::Array;
        ++pos_;
        Blanks();
        // As with objects, only an empty array may close here. In [1,] the bracket after the comma
        // is taken for a value and fails as an unexpected character.
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            Blanks();
            Json value;
            if (!Value(value, depth + 1)) return false;
            out.items.push_back(std::move(value));
            Blanks();
            if (pos_ >= s_.size()) return Fail("truncated");
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == ']') {
                ++pos_;
                return true;
            }
            return Fail("expected ',' or ']'");
        }
    }
    static int HexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool Hex4(uint32_t& v) {
        // The subtraction is unsigned and cannot wrap, since pos_ is at most the size.
        if (s_.size() - pos_ < 4) return Fail("truncated escape");
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = HexDigit(s_[pos_++]);
            if (d < 0) return Fail("bad \\u escape");
            v = v * 16 + static_cast<uint32_t>(d);
        }
        return true;
    }
    // Writes one to four bytes depending on the size of the code point. 0x20AC takes the
    // three-byte branch and gives E2 82 AC. String has already turned away lone surrogates, so
    // none reaches this point.
    static void PutUtf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    bool String(std::string& out) {
        ++pos_;  // the opening quote
        for (;;) {
            if (pos_ >= s_.size()) return Fail("unterminated string");
            const char c = s_[pos_++];
            if (c == '"') return true;
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // UTF-8 text would be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return Fail("control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) return Fail("truncated escape");
            const char e = s_[pos_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t cp = 0;
                if (!Hex4(cp)) return false;
                if (cp >= 0xD800 && cp < 0xDC00) {
                    uint32_t low = 0;
                    // At the end of the text substr returns a shorter view, so the comparison
                    // fails without reading past the end.
                    if (s_.substr(pos_, 2) != "\\u") return Fail("lone surrogate");
                    pos_ += 2;
                    if (!Hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return Fail("lone surrogate");
                    // Each half carries ten bits above 0x10000. For D83D and DE00 this is 0x10000
                    // + (0x3D << 10) + 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return Fail("lone surrogate");
                }
                PutUtf8(out, cp);
                break;
            }
            default: return Fail("bad escape");
            }
        }
    }
    // The grammar is checked by hand before converting, because from_chars also accepts forms JSON
    // forbids, such as "inf" or "5.". For "01" the scan stops after the 0 and the caller rejects
    // the 1.
    bool Number(Json& out) {
        // The JSON grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
        const size_t start = pos_;
        bool plain = true;
        if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
        if (pos_ >= s_.size()) return Fail("truncated number");
        if (s_[pos_] == '0') {
            ++pos_;
        } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        } else {
            return Fail("unexpected character");
        }
        if (pos_ < s_.size() && s_[pos_] == '.') {
            plain = false;
            ++pos_;
            const size_t digits = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
            if (pos_ == digits) return Fail("bad number");
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            plain = false;
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            const size_t digits = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
            if (pos_ == digits) return Fail("bad number");
        }
        const char* first = s_.data() + start;
        const char* last = s_.data() + pos_;
        out.type = Json::Type::Number;
        if (plain) {
            auto [p, ec] = std::from_chars(first, last, out.integer);
            // A whole number too large for integer, such as 99999999999999999999, is not an error:
            // integral becomes false and the value lives on in number. "1.0" and "1e3" do not get
            // here, so they do not count as integral either.
            out.integral = ec == std::errc() && p == last;
        }
        auto [p, ec] = std::from_chars(first, last, out.number);
        if (ec == std::errc::result_out_of_range) out.number = (*first == '-') ? -HUGE_VAL : HUGE_VAL;
        else if (ec != std::errc() || p != last) return Fail("bad number");
        // Keeps both fields in agreement, so number can be read for any numeric value. "-0" ends
        // as a plain 0.
        if (out.integral) out.number = static_cast<double>(out.integer);
        return true;
    }

    // A view, not a copy: the text has to outlive the Reader.
    std::string_view s_;
    size_t pos_ = 0;
    std::string error_;
};

}  // namespace

// The result is cleared first, so nothing of an earlier parse remains. After a failure out may
// hold the part read so far; error is written on failure alone.
bool ParseJson(std::string_view text, Json& out, std::string& error) {
    out = Json();
    Reader reader(text);
    return reader.Document(out, error);
}

std::string Quote(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() + 2);
    out += '"';
    for (char c : utf8) {
        // The unsigned value keeps bytes of 0x80 and more out of the control range, so UTF-8
        // sequences pass through unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (u < 0x20 || u == 0x7F) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", u);
            out += buffer;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string WriteJson(const Json& value) {
    switch (value.type) {
    case Json::Type::Null: return "null";
    case Json::Type::Bool: return value.boolean ? "true" : "false";
    case Json::Type::Number: {
        // Taken before the floating-point path so that large integers keep all digits:
        // 9007199254740993 has no exact double.
        if (value.integral) return std::to_string(value.integer);
        // JSON has no notation for infinity or NaN, so such a number is written as null and reads
        // back as null.
        if (!std::isfinite(value.number)) return "null";
        char buffer[32];
        // Seventeen significant digits are enough to get the same double back, at the price of 0.1
        // appearing as 0.10000000000000001. The longest form has 24 characters and fits the
        // buffer.
        std::snprintf(buffer, sizeof buffer, "%.17g", value.number);
        return buffer;
    }
    case Json::Type::String: return Quote(value.text);
    case Json::Type::Array: {
        std::string out = "[";
        for (size_t i = 0; i < value.items.size(); ++i) {
            if (i) out += ',';
            out += WriteJson(value.items[i]);
        }
        return out + "]";
    }
    case Json::Type::Object: {
        std::string out = "{";
        for (size_t i = 0; i < value.members.size(); ++i) {
            if (i) out += ',';
            out += Quote(value.members[i].first) + ":" + WriteJson(value.members[i].second);
        }
        return out + "}";
    }
    }
    return "null";
}

// The json argument is pasted in unchanged and must already be valid JSON, while the key is quoted
// here. A text_ of at most one character counts as having no member yet, so the first key gets no
// comma. Returning the writer allows calls to be chained.
ObjectWriter& ObjectWriter::Raw(std::string_view key, std::string_view json) {
    if (text_.size() > 1) text_ += ',';
    text_ += Quote(key);
    text_ += ':';
    text_ += json;
    return *this;
}

// Accepts numbers written as whole numbers that fit: 5 gives 5, while 5.0 gives an empty optional.
// A missing member and one of another type look the same to the caller.
std::optional<int64_t> IntMember(const Json& object, std::string_view name) {
    const Json* v = object.Find(name);
    if (!v || v->type != Json::Type::Number || !v->integral) return std::nullopt;
    return v->integer;
}

// An empty string that is present comes back as a value, which sets it apart from a missing
// member.
std::optional<std::string> StringMember(const Json& object, std::string_view name) {
    const Json* v = object.Find(name);
    if (!v || v->type != Json::Type::String) return std::nullopt;
    return v->text;
}

// A present false is an optional that holds false, so callers must test for presence separately
// from the value.
std::optional<bool> BoolMember(const Json& object, std::string_view name) {
    const Json* v = object.Find(name);
    if (!v || v->type != Json::Type::Bool) return std::nullopt;
    return v->boolean;
}

}  // namespace remote
