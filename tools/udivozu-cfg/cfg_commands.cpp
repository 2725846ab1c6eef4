/*
 * Carries out configuration commands over the link of a Session. A message is one code byte and
 * its data. Queries and plugin loading go through Ask, which waits for a reply with the same code;
 * the other changes call Subscribe, send, and then look for their log line with AwaitLine.
 * FromTerminal and Show convert text between the terminal and cp1251. The result is kOk, kRefused
 * or, when no usable answer came, kDropped.
 */
#include "cfg_commands.h"

#include <fstream>
#include <iterator>

#include "service_view.h"

#include "platform/cp1251.h"
#include "platform/list_text.h"
#include "platform/wire.h"

namespace udivozu {

namespace {

using varn::WireReader;
using varn::WireWriter;

constexpr size_t kUploadChunk = 32768;  // well inside one TPKT frame with the 276-byte head

std::string Le32(int32_t v) {
    std::string m;
    WireWriter(m).i32(v);
    return m;
}

// Changes have no reply; the service logs their outcome. Subscribe to the log lines first, then
// wait for the line of this change.
bool Subscribe(Session& s) {
    if (!s.Link.Send(Code(1, std::string(1, '\x02')))) return false;
    return s.Link.Next(1, s.Timeout).has_value();  // the subscription line itself
}

// Messages without the marker are discarded. The timeout starts anew for each message, so other
// log traffic can make the whole wait longer than s.Timeout. The first 14 bytes are cut off, and a
// message with nothing after them is passed over.
std::optional<std::string> AwaitLine(Session& s, std::string_view marker) {
    for (;;) {
        auto m = s.Link.Next(1, s.Timeout);
        if (!m) return std::nullopt;
        if (m->size() > 14 && m->find(marker) != std::string::npos) return m->substr(14);
    }
}

int Outcome(Session& s, const std::optional<std::string>& line, std::string_view okText) {
    if (!line) return Dropped(s);
    s.Out << Show(s, *line) << "\n";
    return line->find(okText) != std::string::npos ? kOk : kRefused;
}

std::vector<std::string> Items(std::string_view list) { return varn::ReadListText(list); }

}  // namespace

std::string Show(const Session& s, std::string_view cp1251) {
    return s.Utf8Terminal ? varn::cp1251::ToUtf8(cp1251) : std::string(cp1251);
}

std::string FromTerminal(const Session& s, std::string_view text) {
    return s.Utf8Terminal ? varn::cp1251::FromUtf8(text) : std::string(text);
}

std::string Code(uint8_t code, std::string_view rest) {
    std::string m(1, static_cast<char>(code));
    m += rest;
    return m;
}

int Dropped(Session& s) {
    s.Err << (s.Link.Closed() ? "udivozu-cfg: the service closed the connection\n"
                              : "udivozu-cfg: no answer from the service in time\n");
    return kDropped;
}

// Asks and waits for the reply with the same code.
std::optional<std::string> Ask(Session& s, std::string_view message, uint8_t replyCode) {
    if (!s.Link.Send(message)) return std::nullopt;
    return s.Link.Next(replyCode, s.Timeout);
}

std::string JoinParams(const std::vector<std::string>& items) {
    std::string text;
    // The last item gets its line end too: a=1 and b=2 give "a=1\r\nb=2\r\n", and an empty list
    // gives an empty text.
    for (const std::string& i : items) text += i + "\r\n";
    return text;
}

int Stats(Session& s, int count) {
    if (!s.Link.Send(Code(1, std::string(1, '\x04')))) return Dropped(s);
    // A count of 0 repeats until the link fails or 24 hours bring no message, so it never reaches
    // kOk; a positive count uses the ordinary timeout for each message.
    for (int n = 0; count == 0 || n < count; ++n) {
        auto m = s.Link.Next(101, count == 0 ? std::chrono::hours(24) : s.Timeout);
        if (!m) return Dropped(s);
        ServiceStats st;
        if (!ParseStats(*m, st)) continue;
        s.Out << "sessions=" << st.Sessions << " tariff=" << st.Tariff;
        for (int driver = 0; driver < 4; ++driver) {
            const DriverStats& d = st.Drivers[driver];
            s.Out << " driver" << driver << "=";
            if (d.Present) s.Out << d.Written << "/" << d.Pending;
            else s.Out << DriverStateName(d);
            s.Out << " queue" << (10 + driver) << "=" << d.Queue;
        }
        // endl flushes, so that a line reaches a pipe or file at once while the loop waits for the
        // next message.
        s.Out << std::endl;
    }
    return kOk;
}

int ScenarioShow(Session& s, int32_t id) {
    auto reply = Ask(s, Code(4, Le32(id)), 4);
    // The text starts after five bytes; a reply of exactly five is an empty text, a shorter one
    // counts as no answer.
    if (!reply || reply->size() < 5) return Dropped(s);
    s.Out << Show(s, std::string_view(*reply).substr(5));
    return kOk;
}

int ScenarioAdd(Session& s, int32_t id, const std::string& name, const std::string& params) {
    if (!Subscribe(s)) return Dropped(s);
    // The zero byte marks where the name ends and the parameters begin: id 7, name A and
    // parameters x travel as 7, 7 0 0 0, A, 0, x. A failed send returns kRefused without waiting
    // for a log line.
    if (!s.Link.Send(Code(7, Le32(id) + FromTerminal(s, name) + std::string(1, '\0') + FromTerminal(s, params))))
        return kRefused;
    return Outcome(s, AwaitLine(s, "[CFGServer] Add Scenario: ClientID="), "Result=OK");
}

int ScenarioChange(Session& s, int32_t id, const std::string& params) {
    if (!Subscribe(s)) return Dropped(s);
    // The lone zero byte is an empty name, in the place where ScenarioAdd puts the name.
    if (!s.Link.Send(Code(6, Le32(id) + std::string(1, '\0') + FromTerminal(s, params)))) return kRefused;
    return Outcome(s, AwaitLine(s, "[CFGServer] Mod Scenario: ClientID="), "Result=OK");
}

int ScenarioDelete(Session& s, int32_t id) {
    if (!Subscribe(s)) return Dropped(s);
    s.Link.Send(Code(5, Le32(id)));
    auto line = AwaitLine(s, "[CFGServer] Del Scenario: ClientID=");
    if (!line) return Dropped(s);
    s.Out << Show(s, *line) << "\n";
    // "Deleting" waits for the scenario's calls to end: the deletion is under way.
    return line->find("Result=Deleted") != std::string::npos || line->find("Result=Deleting") != std::string::npos
               ? kOk
               : kRefused;
}

int SettingsShow(Session& s) {
    auto reply = Ask(s, Code(2), 2);
    // 205 is the whole reply: code 1, level 1, two names of 100, flag 1 and port 2 bytes.
    if (!reply || reply->size() < 205) return Dropped(s);
    WireReader r(*reply);
    r.u8();
    std::string server, reserve;
    const int level = r.u8();
    r.fixedText(100, server);
    r.fixedText(100, reserve);
    const int use = r.u8();
    const int port = r.u16();
    s.Out << "LogLevel=" << level << "\nServer=" << Show(s, server) << "\nReserveServer=" << Show(s, reserve)
          << "\nUseReserveServer=" << use << "\nConfigIPPort=" << port << "\n";
    return kOk;
}

int SettingsSet(Session& s, const SettingsChange& c) {
    // The settings message holds all five values, so the current ones are fetched first and only
    // the fields given in c replace them.
    auto reply = Ask(s, Code(2), 2);
    if (!reply || reply->size() < 205) return Dropped(s);
    WireReader r(*reply);
    r.u8();
    std::string server, reserve;
    int level = r.u8();
    r.fixedText(100, server);
    r.fixedText(100, reserve);
    int use = r.u8();
    int port = r.u16();
    if (c.LogLevel) level = *c.LogLevel;
    if (c.Server) server = FromTerminal(s, *c.Server);
    if (c.Reserve) reserve = FromTerminal(s, *c.Reserve);
    if (c.UseReserve) use = *c.UseReserve ? 1 : 0;
    if (c.Port) port = *c.Port;
    // The check comes after the conversion and so counts cp1251 bytes: 60 Cyrillic letters typed
    // as 120 UTF-8 bytes are 60 here and fit. At 99, one byte of the 100-byte field is left for a
    // zero.
    if (server.size() > 99 || reserve.size() > 99) {
        s.Err << "udivozu-cfg: a server name holds at most 99 characters\n";
        return kRefused;
    }
    std::string m;
    WireWriter(m)
        .u8(2)
        .u8(static_cast<uint8_t>(level))
        .fixedText(server, 100)
        .fixedText(reserve, 100)
        .u8(static_cast<uint8_t>(use))
        .u16(static_cast<uint16_t>(port));
    if (!Subscribe(s)) return Dropped(s);
    s.Link.Send(m);
    auto line = AwaitLine(s, "[CFGServer] Main settings applied.");
    if (!line) return Dropped(s);
    s.Out << Show(s, *line) << "\n";
    return SettingsShow(s);
}

int Upload(Session& s, const std::string& path, const std::string& name) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        s.Err << "udivozu-cfg: cannot read " << path << "\n";
        return kRefused;
    }
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string target = FromTerminal(s, name);
    if (target.empty() || target.size() > 254) {
        s.Err << "udivozu-cfg: the file name must have 1 to 254 characters\n";
        return kRefused;
    }
    if (!Subscribe(s)) return Dropped(s);
    // Rounds up: 70000 bytes give (70000 + 32767) / 32768 = 3 packets of 32768, 32768 and 4464
    // bytes. An empty file still counts as one packet, or the loop below would send nothing.
    const int32_t count = static_cast<int32_t>(data.empty() ? 1 : (data.size() + kUploadChunk - 1) / kUploadChunk);
    for (int32_t i = 0; i < count; ++i) {
        std::string m;
        // 1 + 12 + 4 + 4 + 255 bytes make up the 276-byte head; each packet repeats the count, its
        // own index from 0 and the name.
        WireWriter(m).u8(100).zeros(12).i32(count).i32(i).fixedText(target, 255);
        m += std::string_view(data).substr(std::min(data.size(), i * kUploadChunk), kUploadChunk);
        // The service ignores a packet of fewer than two data bytes; pad the last such one.
        if (m.size() < 278) m.append(278 - m.size(), '\0');
        if (!s.Link.Send(m)) return Dropped(s);
    }
    // Its outcome: "<name> = Transfer complete." or "<name> = <code> (<text>)".
    for (;;) {
        // The marker is built from target, the converted name, because the log lines are searched
        // before Show converts them.
        auto line = AwaitLine(s, "[CFGServer] FILE: " + target + " = ");
        if (!line) {
            // Silence on an open link is taken as a refusal of the file, not as a lost service.
            if (s.Link.Closed()) return Dropped(s);
            s.Err << "udivozu-cfg: the service did not accept the file (is the name a plain file name?)\n";
            return kRefused;
        }
        // Lines about single packets carry the same marker and are not the outcome, so the wait
        // goes on.
        if (line->find(" = packet ") != std::string::npos) continue;
        s.Out << Show(s, *line) << "\n";
        return line->find("Transfer complete.") != std::string::npos ? kOk : kRefused;
    }
}

int TimersList(Session& s) {
    auto reply = Ask(s, Code(19), 19);
    if (!reply) return Dropped(s);
    int index = 0;
    for (const std::string& item : Items(std::string_view(*reply).substr(1))) s.Out << index++ << " " << item << "\n";
    return kOk;
}

int TimersAdd(Session& s, const std::string& text) {
    if (!Subscribe(s)) return Dropped(s);
    if (!s.Link.Send(Code(20, text))) return kRefused;
    return Outcome(s, AwaitLine(s, "[CFGServer] Add TimerEvent: ClientID="), "Result=OK");
}

int TimersDelete(Session& s, int32_t index) {
    if (!Subscribe(s)) return Dropped(s);
    s.Link.Send(Code(21, Le32(index)));
    return Outcome(s, AwaitLine(s, "[CFGServer] Del TimerEvent: ClientID="), "Result=OK");
}

namespace {

// A size field of 4, a name of 61 and a scenario of 4 bytes; as hexadecimal text this is 138
// characters.
constexpr size_t kEventRecordSize = 69;

std::string EventHex(const Session& s, const std::string& name, int32_t scenario) {
    std::string rec;
    // The record starts with its own size. A name longer than 60 bytes is cut without notice,
    // which leaves room for a zero in its 61-byte field.
    WireWriter(rec).u32(kEventRecordSize).fixedText(FromTerminal(s, name).substr(0, 60), 61).i32(scenario);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string hex;
    // The bytes must be unsigned: a cp1251 letter above 127 in a signed char would give a negative
    // index into kHex. The size 69 is 0x45 and comes out as 45.
    for (unsigned char b : rec) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 15]);
    }
    return hex;
}

// The bytes of a record's text form; a pair that is not hexadecimal reads as 0.
std::string EventBytes(std::string_view hex) {
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string bytes;
    // Testing i + 1 leaves out an odd last character and holds for an empty text, where size() - 1
    // would wrap round. The pair 45 gives 4 * 16 + 5 = 69; the pair 4G gives 0.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        bytes.push_back(static_cast<char>(hi < 0 || lo < 0 ? 0 : hi * 16 + lo));
    }
    return bytes;
}

int32_t EventScenario(std::string_view rec) {
    WireReader r(rec);
    r.seek(65);
    return r.i32(-1);
}

}  // namespace

int EventsList(Session& s) {
    auto reply = Ask(s, Code(23), 23);
    if (!reply) return Dropped(s);
    int index = 0;
    for (const std::string& item : Items(std::string_view(*reply).substr(1))) {
        const std::string rec = EventBytes(item);
        std::string_view name = rec.size() > 4 ? std::string_view(rec).substr(4, 61) : std::string_view();
        name = name.substr(0, name.find('\0'));
        s.Out << index++ << " " << Show(s, name) << " " << EventScenario(rec) << "\n";
    }
    return kOk;
}

int EventsAdd(Session& s, const std::string& name, int32_t scenario) { return EventsAdd(s, EventHex(s, name, scenario)); }

int EventsChange(Session& s, int32_t index, const std::string& name, int32_t scenario) {
    if (!Subscribe(s)) return Dropped(s);
    s.Link.Send(Code(26, Le32(index) + EventHex(s, name, scenario)));
    return Outcome(s, AwaitLine(s, "[CFGServer] Modify ExternalEvent: ClientID="), "Result=OK");
}

int PluginsList(Session& s, bool loaded) {
    const uint8_t code = loaded ? 51 : 50;
    auto reply = Ask(s, Code(code), code);
    if (!reply) return Dropped(s);
    for (const std::string& item : Items(std::string_view(*reply).substr(1))) s.Out << Show(s, item) << "\n";
    return kOk;
}

int PluginsLoad(Session& s, const std::string& file, bool load) {
    const uint8_t code = load ? 52 : 53;
    // These two commands are answered directly, so no log subscription is needed.
    auto reply = Ask(s, Code(code, FromTerminal(s, file)), code);
    if (!reply) return Dropped(s);
    // Only a second byte of 1 is success; a reply of the code alone counts as failure.
    const bool ok = reply->size() >= 2 && (*reply)[1] == 1;
    s.Out << file << (ok ? (load ? ": loaded" : ": unloaded") : (load ? ": not loaded" : ": not unloaded")) << "\n";
    return ok ? kOk : kRefused;
}

int EventsAdd(Session& s, const std::string& hex) {
    if (hex.size() != 138) {
        s.Err << "udivozu-cfg: an external event is 138 hexadecimal characters\n";
        return kRefused;
    }
    if (!Subscribe(s)) return Dropped(s);
    s.Link.Send(Code(24, hex));
    return Outcome(s, AwaitLine(s, "[CFGServer] Add ExternalEvent: ClientID="), "Result=OK");
}

int EventsDelete(Session& s, int32_t index) {
    if (!Subscribe(s)) return Dropped(s);
    s.Link.Send(Code(25, Le32(index)));
    return Outcome(s, AwaitLine(s, "[CFGServer] Delete ExternalEvent: ClientID="), "Result=OK");
}

namespace {

constexpr size_t kExtRecordSize = 74;

std::string ExtRecord(const Session& s, const ExtRoute& r) {
    std::string rec;
    // An incoming route has no third number: -1 is written whatever r.Third holds. The root is cut
    // to 60 bytes so that its 61-byte field has room for a zero.
    WireWriter(rec).u8(r.Incoming ? 1 : 0).i32(r.Service).i32(r.Scenario).i32(r.Incoming ? -1 : r.Third)
        .fixedText(FromTerminal(s, r.Root).substr(0, 60), 61);
    return rec;
}

}  // namespace

int RoutesList(Session& s) {
    auto ext = Ask(s, Code(11, Le32(-1)), 11);
    if (!ext) return Dropped(s);
    auto internal = Ask(s, Code(12), 12);
    if (!internal) return Dropped(s);
    // New layout: 11, LE32 -1, then entries of LE32 index and the 74-byte record.
    WireReader r(*ext);
    r.skip(5);
    // An entry takes 4 + 74 = 78 bytes; a shorter tail is left unread. A reply of 5 + 2 * 78 = 161
    // bytes gives two lines.
    while (r.remaining() >= 4 + kExtRecordSize) {
        const int32_t index = r.i32();
        const uint8_t direction = r.u8();
        // Declarators of one declaration are evaluated in turn, so the reads keep the order of the
        // record; arguments of one call would not promise that.
        const int32_t service = r.i32(), scenario = r.i32(), third = r.i32();
        std::string root;
        r.fixedText(61, root);
        s.Out << "ext " << index << (direction == 1 ? " in " : " out ") << service << " " << scenario;
        if (direction != 1) s.Out << " " << third;
        s.Out << (root.empty() ? "" : " ") << Show(s, root) << "\n";
    }
    WireReader ri(*internal);
    ri.skip(1);
    while (ri.remaining() >= 12) {
        const int32_t index = ri.i32(), source = ri.i32(), target = ri.i32();
        s.Out << "int " << index << " " << source << " " << target << "\n";
    }
    return kOk;
}

int RoutesAddExt(Session& s, const ExtRoute& route) {
    if (!Subscribe(s)) return Dropped(s);
    s.Link.Send(Code(13, ExtRecord(s, route)));
    // The marker must match the service's wording exactly: adding or changing an ext route is
    // looked for with (NEW Method), deleting one without it.
    return Outcome(s, AwaitLine(s, "[CFGServer] Add ExtRoot (NEW Method): ClientID="), "Result=OK");
}

int RoutesAddInt(Session& s, int32_t source, int32_t target) {
    if (!Subscribe(s)) return Dropped(s);
    s.Link.Send(Code(14, Le32(source) + Le32(target)));
    return Outcome(s, AwaitLine(s, "[CFGServer] Add IntRoot: ClientID="), "Result=OK");
}

int RoutesChangeExt(Session& s, int32_t index, const ExtRoute& route) {
    if (!Subscribe(s)) return Dropped(s);
    // The index goes before the same 74-byte record that RoutesAddExt sends, 79 bytes with the
    // code.
    s.Link.Send(Code(17, Le32(index) + ExtRecord(s, route)));
    return Outcome(s, AwaitLine(s, "[CFGServer] Mod ExtRoot (NEW Method): ClientID="), "Result=OK");
}

int RoutesChangeInt(Session& s, int32_t index, int32_t source, int32_t target) {
    if (!Subscribe(s)) return Dropped(s);
    s.Link.Send(Code(18, Le32(index) + Le32(source) + Le32(target)));
    return Outcome(s, AwaitLine(s, "[CFGServer] Mod IntRoot: ClientID="), "Result=OK");
}

int RoutesDeleteExt(Session& s, int32_t index) {
    if (!Subscribe(s)) return Dropped(s);
    s.Link.Send(Code(15, Le32(index)));
    return Outcome(s, AwaitLine(s, "[CFGServer] Del ExtRoot: ClientID="), "Result=OK");
}

int RoutesDeleteInt(Session& s, int32_t index) {
    if (!Subscribe(s)) return Dropped(s);
    // The message has the same form as in RoutesDeleteExt; only the code, 16 against 15, says
    // which table the index belongs to.
    s.Link.Send(Code(16, Le32(index)));
    return Outcome(s, AwaitLine(s, "[CFGServer] Del IntRoot: ClientID="), "Result=OK");
}

}  // namespace udivozu
