// Reading back what the recording scenario library (libs/recording_scenario.c) wrote: one
// RecordedCall per line, in call order.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace varn::testing {

struct RecordedCall {
    std::string Call;  // entry point, or "loaded" / "unloaded"
    std::map<std::string, std::string> Fields;  // unescaped values; records as hexadecimal

    const std::string& operator[](const std::string& name) const {
        static const std::string none;
        auto it = Fields.find(name);
        return it == Fields.end() ? none : it->second;
    }
    bool Has(const std::string& name) const { return Fields.count(name) != 0; }
    int64_t Int(const std::string& name) const { return std::stoll((*this)[name], nullptr, 0); }
};

inline std::string UnescapeRecorded(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        if (c == 't') out += '\t';
        else if (c == 'r') out += '\r';
        else if (c == 'n') out += '\n';
        else if (c == 'x' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else out += c;
    }
    return out;
}

inline std::vector<RecordedCall> ReadRecordedCalls(const std::string& path) {
    std::vector<RecordedCall> calls;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // A last line without its LF is still being written: read it next time, whole.
        if (in.eof()) break;
        if (line.empty()) continue;
        RecordedCall c;
        std::stringstream fields(line);
        std::string field;
        std::getline(fields, c.Call, '\t');
        while (std::getline(fields, field, '\t')) {
            size_t eq = field.find('=');
            if (eq == std::string::npos) continue;
            c.Fields[field.substr(0, eq)] = UnescapeRecorded(field.substr(eq + 1));
        }
        calls.push_back(std::move(c));
    }
    return calls;
}

// The calls of one entry point (and, when given, one message code such as "0x1001000C").
inline std::vector<RecordedCall> CallsOf(const std::vector<RecordedCall>& calls, const std::string& call,
                                         const std::string& code = {}) {
    std::vector<RecordedCall> out;
    for (const RecordedCall& c : calls)
        if (c.Call == call && (code.empty() || c["Code"] == code)) out.push_back(c);
    return out;
}

}  // namespace varn::testing
