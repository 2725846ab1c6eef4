// Compiles script lines into steps of the simulator. Every argument is checked here, so a script
// with a mistake stops before anything is sent.
#include <algorithm>
#include <random>

#include "catalogue.h"
#include "libs/tpkt/tpkt.h"
#include "platform/cp1251.h"
#include "platform/wire.h"
#include "script_text.h"
#include "simulator.h"

namespace varn::sim {

namespace {

using Tokens = std::vector<std::string>;

// Turns a script line, already split into tokens, into a Step whose run function does the work
// later. compile picks the command by its first word and hands the larger ones to their own
// compile methods; the small helpers check numbers, nodes, hex and text on the way. A mistake
// found here returns false with a text in err. What passes is copied into the closure, while the
// link, the settings, the channel table and the node states are looked up when the step runs, so
// they reflect the steps before it. A running step answers Done, answers Fail with a reason in
// why, or hands over to beginWait.
bool intArg(const Tokens& t, size_t i, int64_t& out, std::string& err, const char* what) {
    if (i >= t.size()) {
        err = std::string("missing ") + what;
        return false;
    }
    auto v = ParseInt(t[i]);
    if (!v) {
        err = std::string("bad ") + what + " \"" + t[i] + "\"";
        return false;
    }
    out = *v;
    return true;
}

// Nodes run from 0 to kNodeCount - 1; out is written only after the check, so a failed call leaves
// the caller's value alone. The error text spells out 7679 and has to follow kNodeCount if that
// changes.
bool nodeArg(const Tokens& t, size_t i, int32_t& out, std::string& err) {
    int64_t v;
    if (!intArg(t, i, v, err, "node")) return false;
    if (v < 0 || v >= kNodeCount) {
        err = "node " + std::to_string(v) + " outside 0..7679";
        return false;
    }
    out = int32_t(v);
    return true;
}

// The upper bound is that of an unsigned 32-bit number, so that a script may give a field either
// way: 4294967295 passes and becomes -1 in the later cast to int32_t, while 4294967296 is refused.
bool i32Range(int64_t v) { return v >= INT32_MIN && v <= int64_t(UINT32_MAX); }

// Script text is UTF-8 and the link carries CP1251. Length limits have to be tested on the result
// of this conversion, because a Cyrillic letter takes two bytes before it and one after.
std::string wire(std::string_view utf8) { return cp1251::FromUtf8(utf8); }

// Joins tokens until "within" or the end of the line, so "0D 1D" and "0D1D" give the same two
// bytes. i is left on the first token not taken. Callers that need at least one byte test for an
// empty result themselves.
bool hexTokens(const Tokens& t, size_t& i, std::string& out, std::string& err) {
    std::string all;
    while (i < t.size() && t[i] != "within") all += t[i++];
    if (!ParseHex(all, out)) {
        err = "bad hex bytes \"" + all + "\"";
        return false;
    }
    return true;
}

// The callers overwrite four-byte fields with this text through replace(offset, 4, ...); a result
// of another length would shift everything behind the field.
std::string le32Text(int32_t v) {
    std::string s;
    WireWriter(s).i32(v);
    return s;
}

std::string joinTokens(const Tokens& t, size_t i) {
    std::string s;
    for (; i < t.size(); ++i) s += (s.empty() ? "" : " ") + t[i];
    return s;
}

// The comma expressions store the value and then return true. Words are compared as written, so
// "ON" is refused, and out stays unchanged on failure.
bool onOffArg(const std::string& v, bool& out) {
    if (v == "on" || v == "yes" || v == "true" || v == "1") return out = true, true;
    if (v == "off" || v == "no" || v == "false" || v == "0") return out = false, true;
    return false;
}

}  // namespace

// Reads one expectation starting at t[i] and leaves i on the first token it did not use. It
// doesn't complain about leftovers: the "expect" command looks for "within" there and rejects
// anything else. Fields the script does not mention keep the defaults of Matcher.
bool Simulator::compileMatcher(const Tokens& t, size_t& i, Matcher& m, std::string& err) {
    using K = Matcher::Kind;
    if (i >= t.size()) {
        err = "nothing to expect";
        return false;
    }
    size_t start = i;
    // Empty except while compile is working on the inner part of an "on NAME" line, which is how
    // the expectation gets tied to that service.
    m.service = compilingService_;
    std::string w = t[i++];
    // Accepts "on node 5", "node 5", "on 5" or just "5". If no number follows, node keeps its
    // default and the call still succeeds, so the node stays optional; a number outside the node
    // range is an error.
    auto optNode = [&](int32_t& node) -> bool {
        if (i < t.size() && t[i] == "on") ++i;
        if (i < t.size() && t[i] == "node") ++i;
        if (i < t.size() && ParseInt(t[i])) return nodeArg(t, i++, node, err);
        return true;
    };
    if (w == "connect") {
        m.kind = K::Connect;
    } else if (w == "disconnect") {
        m.kind = K::Disconnect;
    } else if (w == "register") {
        m.kind = K::Register;
        if (i < t.size() && (t[i] == "old" || t[i] == "new")) m.format = t[i++] == "old" ? 2 : 1;
    } else if (w == "take" || w == "free" || w == "owner") {
        m.kind = K::Owner;
        // "owner" stores -1, which is neither take (1) nor free (0). A following "mode N" replaces
        // whichever value was set here.
        m.mode = w == "take" ? 1 : w == "free" ? 0 : -1;
        if (!optNode(m.node)) return false;
        if (i + 1 < t.size() && t[i] == "mode") {
            int64_t v;
            if (!intArg(t, i + 1, v, err, "mode")) return false;
            // Masking to a byte keeps the script's numbers apart from the negative markers used in
            // this field: "mode -1" is stored as 255 and not as -1.
            m.mode = int(v & 0xFF);
            i += 2;
        }
    } else if (w == "msg") {
        m.kind = K::Message;
        if (i >= t.size()) {
            err = "msg needs a code";
            return false;
        }
        std::string c = t[i++];
        // "19/11" is split into code 19 and sub 11. Without a slash, substr(0, npos) takes the
        // whole token as the code and sub is set to -1.
        size_t slash = c.find('/');
        auto code = ParseInt(c.substr(0, slash));
        auto sub = slash == std::string::npos ? std::optional<int64_t>(-1) : ParseInt(c.substr(slash + 1));
        if (!code || !sub || *code < 0 || *code > 255 || *sub < -1 || *sub > 255) {
            err = "bad message code \"" + c + "\"";
            return false;
        }
        m.code = int(*code);
        m.sub = int(*sub);
        // Unlike the other forms, a message code needs the word "node" or "on" before the node. In
        // "expect msg 109 5" the 5 stays unused and the expect command reports it as unexpected.
        if (i < t.size() && (t[i] == "node" || t[i] == "on")) {
            if (!optNode(m.node)) return false;
        }
    } else if (w == "hex" || w == "prefix") {
        m.kind = w == "hex" ? K::Hex : K::Prefix;
        if (!hexTokens(t, i, m.bytes, err)) return false;
        if (m.bytes.empty()) {
            err = "no bytes given";
            return false;
        }
    } else if (w == "request") {
        m.kind = K::Request;
        // "contains" without a text after it is not consumed here, so the expect command refuses
        // it as a leftover token.
        if (i + 1 < t.size() && t[i] == "contains") {
            m.contains = wire(t[i + 1]);
            i += 2;
        }
    } else if (w == "voice") {
        m.kind = K::Voice;
        if (!optNode(m.node)) return false;
    } else if (auto code = CommandCode(w); code && (w.rfind("cm", 0) == 0 || w.rfind("CM", 0) == 0)) {
        // A command name gets here only if CommandCode knows it and it starts with "cm" or "CM";
        // other spellings fall through to the unknown expectation error.
        m.kind = K::Command;
        m.code = *code;
        if (!optNode(m.node)) return false;
        // Conditions may come in any order until "within" or the end of the line. "nomode" stands
        // alone, the others take a value, and "data" must come last because of how it reads its
        // bytes.
        while (i < t.size() && t[i] != "within") {
            std::string k = t[i];
            if (k == "nomode") {
                // A value of its own: -1 is already used in this field by "owner", and the
                // explicit form below gives 0..255.
                m.mode = -2;
                ++i;
                continue;
            }
            if (i + 1 >= t.size()) {
                err = "\"" + k + "\" needs a value";
                return false;
            }
            int64_t v;
            if (k == "peer" || k == "to") {
                if (!nodeArg(t, i + 1, m.peer, err)) return false;
                i += 2;
            } else if (k == "mode") {
                if (!intArg(t, i + 1, v, err, "mode")) return false;
                m.mode = int(v & 0xFF);
                i += 2;
            } else if (k == "conf") {
                if (!intArg(t, i + 1, v, err, "conference")) return false;
                m.conf = int32_t(v);
                i += 2;
            } else if (k == "data") {
                // hexTokens swallows the rest up to "within". With "data 01 02 peer 5" it would
                // try to read "0102peer5" as hex and fail, which is why no condition can follow
                // the bytes.
                ++i;
                if (!hexTokens(t, i, m.bytes, err)) return false;
            } else {
                err = "unknown condition \"" + k + "\"";
                return false;
            }
        }
        // INT32_MIN marks a field that was not given. In a command followed directly by "peer 5",
        // optNode finds no number and leaves node at INT32_MIN, so the line is refused here.
        if (m.peer != INT32_MIN && m.node == INT32_MIN) {
            err = "peer needs a node";
            return false;
        }
    } else {
        err = "unknown expectation \"" + w + "\"";
        return false;
    }
    // Keeps the consumed tokens, joined with single spaces, as the readable form of the
    // expectation. The words "no" and "anyorder" before start and the "within" part are not in it.
    for (size_t k = start; k < i; ++k) m.text += (k > start ? " " : "") + t[k];
    return true;
}

// The value is checked now, but cfg_ changes only when the step runs. A setting therefore affects
// the steps after it and not those before it in the script.
bool Simulator::compileSet(const Tokens& t, Step& s, std::string& err) {
    if (t.size() < 3) {
        err = "set needs a key and a value";
        return false;
    }
    const std::string& k = t[1];
    const std::string& v = t[2];
    // fn is captured by copy, since the step outlives this call. The constant true lets a branch
    // end with "return setter(...)".
    auto setter = [&](auto fn) {
        s.run = [fn](Simulator& sim, std::string&) {
            fn(sim.cfg_);
            return StepResult::Done;
        };
        return true;
    };
    int64_t n = 0;
    bool flag = false;
    if (k == "version") {
        uint32_t ver;
        // The comma expression stores the message and then yields false. This form is used
        // throughout the compile methods to fail in one statement.
        if (!ParseVersion(v, ver)) return err = "bad version \"" + v + "\"", false;
        return setter([ver](Config& c) { c.version = ver; });
    }
    if (k == "result") {
        std::vector<int32_t> list;
        // Rejoining the tokens with commas makes "0,5 7" and "0 5 7" the same list: both end as
        // items 0, 5 and 7. Since the joined text ends with a comma, find succeeds for the last
        // item too, and the empty items from doubled commas are skipped.
        std::string all;
        for (size_t i = 2; i < t.size(); ++i) all += t[i] + ",";
        size_t pos = 0;
        while (pos < all.size()) {
            size_t e = all.find(',', pos);
            std::string item = all.substr(pos, e - pos);
            pos = e + 1;
            if (item.empty()) continue;
            auto r = ParseInt(item);
            if (!r || !i32Range(*r)) return err = "bad result \"" + item + "\"", false;
            list.push_back(int32_t(*r));
        }
        if (list.empty()) return err = "no result given", false;
        return setter([list](Config& c) { c.results = list; });
    }
    if (k == "timeout" || k == "fragment") {
        size_t i = 2;
        auto d = ParseDurationMs(t, i);
        if (!d) return err = "bad duration \"" + v + "\"", false;
        int64_t ms = *d;
        if (k == "timeout") return setter([ms](Config& c) { c.expectTimeoutMs = ms; });
        return setter([ms](Config& c) { c.fragmentMs = ms; });
    }
    // Pairs a script key with a pointer to the Config member it sets, so that a further setting of
    // this type takes just one more table entry. BoolKey below works the same way for on/off
    // settings.
    struct IntKey {
        const char* name;
        int32_t Config::*field;
    };
    static const IntKey ints[] = {{"ownid", &Config::ownId},
                                  {"service", &Config::serviceNumber},
                                  {"aon-index", &Config::aonIndex},
                                  {"category", &Config::category}};
    for (const IntKey& ik : ints)
        if (k == ik.name) {
            if (!intArg(t, 2, n, err, ik.name) || !i32Range(n)) return err = "bad " + k, false;
            // The member pointer and the value go into the closure as plain copies; the step then
            // needs neither the table nor the tokens.
            auto field = ik.field;
            int32_t val = int32_t(n);
            return setter([field, val](Config& c) { c.*field = val; });
        }
    struct BoolKey {
        const char* name;
        bool Config::*field;
    };
    static const BoolKey bools[] = {{"trailer", &Config::trailer},
                                    {"auto-channels", &Config::autoChannels},
                                    {"auto-ready", &Config::autoReady},
                                    {"auto-hardware", &Config::autoHardware},
                                    {"auto-list", &Config::autoList},
                                    {"auto-react", &Config::autoReact},
                                    {"short-owner-reports", &Config::shortOwnerReports},
                                    {"strict", &Config::strict},
                                    {"strict-ownership", &Config::strictOwnership}};
    for (const BoolKey& bk : bools)
        if (k == bk.name) {
            if (!onOffArg(v, flag)) return err = "\"" + k + "\" takes on or off", false;
            auto field = bk.field;
            return setter([field, flag](Config& c) { c.*field = flag; });
        }
    err = "unknown setting \"" + k + "\"";
    return false;
}

// Describes a channel in the simulator's table without sending it; "send channel" or "send
// channels" is a separate step. The definition is replaced as a whole: a second line for the same
// node does not merge with the first, so fields it leaves out return to the defaults of
// ChannelDef.
bool Simulator::compileChannel(const Tokens& t, Step& s, std::string& err) {
    ChannelDef c;
    if (!nodeArg(t, 1, c.node, err)) return false;
    for (size_t i = 2; i < t.size(); ++i) {
        const std::string& a = t[i];
        if (a == "mode3") {
            c.listMode3 = true;
            continue;
        }
        // Splitting at the first '=' lets a value contain further ones: "rule=a=b" gives the key
        // "rule" and the value "a=b".
        size_t eq = a.find('=');
        if (eq == std::string::npos) return err = "expected key=value, got \"" + a + "\"", false;
        std::string k = a.substr(0, eq), v = a.substr(eq + 1);
        if (k == "name") c.name = wire(v);
        else if (k == "type") c.type = wire(v);
        else if (k == "dir") c.direction = wire(v);
        else if (k == "rule8") c.rule8 = wire(v);
        else if (k == "rule810") c.rule810 = wire(v);
        else if (k == "rule") c.rule = wire(v);
        else if (k == "flags" || k == "owner") {
            auto n = ParseInt(v);
            if (!n || !i32Range(*n)) return err = "bad " + k + " \"" + v + "\"", false;
            (k == "flags" ? c.flags : c.owner) = int32_t(*n);
        } else if (k.rfind("text", 0) == 0) {
            // The slot number follows the word directly, as in "text0=..." up to "text12=...",
            // because kNodeTextSlots is 13. The index must be checked here, as the array access
            // below does no checking.
            auto slot = ParseInt(k.substr(4));
            if (!slot || *slot < 0 || *slot >= int64_t(kNodeTextSlots)) return err = "bad text slot \"" + k + "\"", false;
            c.texts[size_t(*slot)] = wire(v);
        } else {
            return err = "unknown channel field \"" + k + "\"", false;
        }
    }
    s.run = [c](Simulator& sim, std::string&) {
        sim.channels_[c.node] = c;
        // A negative owner means that none was given, so redefining a channel without "owner"
        // keeps the ownership already recorded for the node.
        if (c.owner >= 0) sim.owners_[size_t(c.node)] = c.owner;
        return StepResult::Done;
    };
    return true;
}

// Builds steps that send one message of the server. Whether there is a link is tested when the
// step runs, as it may come and go between the steps; without one the step fails instead of
// dropping the message silently.
bool Simulator::compileSend(const Tokens& t, Step& s, std::string& err) {
    if (t.size() < 2) return err = "send what?", false;
    const std::string& w = t[1];
    // make is called at the moment of sending, so a payload can use the settings then in force.
    // Forms that go through other methods of the simulator, or need a reason of their own for
    // failing, set s.run directly.
    auto payload = [&](std::function<std::string(Simulator&)> make) {
        s.run = [make](Simulator& sim, std::string& why) {
            if (!sim.connected()) return why = "no link to the service", StepResult::Fail;
            sim.send(make(sim));
            return StepResult::Done;
        };
        return true;
    };
    if (w == "ready") return payload([](Simulator&) { return std::string(1, char(116)); });
    if (w == "hardware") {
        if (t.size() < 3 || (t[2] != "ready" && t[2] != "gone")) return err = "send hardware ready|gone", false;
        char sub = t[2] == "ready" ? 1 : 0;
        return payload([sub](Simulator&) { return std::string{char(112), sub}; });
    }
    if (w == "channels") {
        s.run = [](Simulator& sim, std::string& why) {
            if (!sim.connected()) return why = "no link to the service", StepResult::Fail;
            sim.sendChannels();
            return StepResult::Done;
        };
        return true;
    }
    if (w == "channel") {
        int32_t n;
        if (!nodeArg(t, 2, n, err)) return false;
        // The channel is looked up on running because "channel" lines fill the table only when
        // they run. A definition that comes later in the script does not help this step.
        s.run = [n](Simulator& sim, std::string& why) {
            if (!sim.connected()) return why = "no link to the service", StepResult::Fail;
            auto it = sim.channels_.find(n);
            if (it == sim.channels_.end()) return why = "channel " + std::to_string(n) + " is not defined", StepResult::Fail;
            sim.send(ChannelMessage(it->second));
            return StepResult::Done;
        };
        return true;
    }
    if (w == "list") {
        s.run = [](Simulator& sim, std::string& why) {
            if (!sim.connected()) return why = "no link to the service", StepResult::Fail;
            sim.sendChannelList();
            return StepResult::Done;
        };
        return true;
    }
    if (w == "version") {
        uint32_t ver;
        if (t.size() < 3 || !ParseVersion(t[2], ver)) return err = "send version MAJOR.MINOR.RELEASE [short]", false;
        bool shortForm = t.size() > 3 && t[3] == "short";
        // The short form is the two code bytes and a four-byte version, six bytes in all. The long
        // form sends the parameter block with the version written over its first four bytes; this
        // happens on a copy, so cfg_.block keeps its own.
        return payload([ver, shortForm](Simulator& sim) {
            std::string p{char(150), 0};
            if (shortForm) return p + le32Text(int32_t(ver));
            std::string block = sim.cfg_.block;
            block.replace(0, 4, le32Text(int32_t(ver)));
            return p + block;
        });
    }
    if (w == "service-data") {
        int64_t own, aon = 0, cat = 0;
        if (!intArg(t, 2, own, err, "OwnId")) return false;
        if (t.size() > 3 && !intArg(t, 3, aon, err, "AON index")) return false;
        if (t.size() > 4 && !intArg(t, 4, cat, err, "category")) return false;
        s.run = [own, aon, cat](Simulator& sim, std::string& why) {
            if (!sim.connected()) return why = "no link to the service", StepResult::Fail;
            // A body of 80 bytes, zero except for four fields: OwnId at 56, the number 72 at 68,
            // then the AON index at 72 and the category at 76. The number 72 equals the offset at
            // which the last two values start. Each replace puts four bytes over four, so the size
            // stays 80.
            std::string b(80, '\0');
            b.replace(56, 4, le32Text(int32_t(own)));
            b.replace(68, 4, le32Text(72));
            b.replace(72, 4, le32Text(int32_t(aon)));
            b.replace(76, 4, le32Text(int32_t(cat)));
            sim.cfg_.ownId = int32_t(own);
            sim.send(std::string{char(19), char(11)} + b);
            return StepResult::Done;
        };
        return true;
    }
    if (w == "workstations") {
        s.run = [](Simulator& sim, std::string& why) {
            if (!sim.connected()) return why = "no link to the service", StepResult::Fail;
            sim.sendWorkstations();
            return StepResult::Done;
        };
        return true;
    }
    if (w == "hex") {
        size_t i = 2;
        std::string bytes;
        if (!hexTokens(t, i, bytes, err)) return false;
        if (bytes.empty()) return err = "no bytes given", false;
        return payload([bytes](Simulator&) { return bytes; });
    }
    err = "unknown message \"" + w + "\"";
    return false;
}

// Plays the subscriber on one node. Most actions update the simulator's record of the node first
// and then send the matching hardware event, so the record already agrees when the event goes out.
// Digits, call information and "free" send the event without touching the record.
bool Simulator::compileCaller(const Tokens& t, Step& s, std::string& err) {
    int32_t n;
    if (!nodeArg(t, 1, n, err)) return false;
    if (t.size() < 3) return err = "caller needs an action", false;
    const std::string& a = t[2];
    std::string arg = t.size() > 3 ? t[3] : "";
    auto event = [&](std::function<void(Simulator&)> fn) {
        s.run = [fn](Simulator& sim, std::string& why) {
            if (!sim.connected()) return why = "no link to the service", StepResult::Fail;
            fn(sim);
            return StepResult::Done;
        };
        return true;
    };
    if (a == "ring") {
        int64_t id = 0;
        if (t.size() > 4 && t[3] == "callid" && !intArg(t, 4, id, err, "call id")) return false;
        // Sets the line to Ringing whatever state it was in, unlike "call", which does so only for
        // an idle line. The call id is both kept in the node and sent in the event, and is 0 if
        // the script gives none.
        return event([n, id](Simulator& sim) {
            sim.node(n).line = Line::Ringing;
            sim.node(n).callId = int32_t(id);
            sim.send(NodeEvent(ms::Call, n, le32Text(int32_t(id))));
        });
    }
    if (a == "dtmf" || a == "digits" || a == "aon") {
        if (arg.empty()) return err = a + " needs the digits", false;
        // The two encodings differ: "10" becomes the bytes 0x11 0x1A as DTMF but 1 and 10 as dial
        // digits. Characters without a code are dropped, so a text like "-" comes out empty and is
        // refused below instead of sending an event without digits.
        std::string codes = a == "dtmf" ? DtmfDigits(arg) : DialDigits(arg);
        if (codes.empty()) return err = "no digit in \"" + arg + "\"", false;
        // "dtmf" and "digits" go out as the same event and differ only in the encoding chosen
        // above; "aon" uses dial digits with an event of its own.
        uint8_t code = a == "aon" ? ms::AON : ms::Number;
        return event([n, code, codes](Simulator& sim) { sim.send(NodeEvent(code, n, codes)); });
    }
    if (a == "callinfo") {
        std::string info = wire(arg);
        return event([n, info](Simulator& sim) { sim.send(NodeEvent(ms::CallInfo, n, info)); });
    }
    if (a == "hangup") {
        return event([n](Simulator& sim) {
            Node& x = sim.node(n);
            // The other side has to be released while x.peer still names it; once x.peer is -1,
            // that node would go on pointing at a line that has hung up.
            if (validNode(x.peer)) sim.node(x.peer).peer = -1;
            x.line = Line::Idle;
            x.peer = -1;
            x.voiceToken = 0;
            x.numberStored = false;
            sim.send(NodeEvent(ms::Offline, n));
            // Conferences are left after the Offline event has been sent, so whatever this call
            // reports follows the hangup.
            sim.model_.leaveConferences(n, sim);
        });
    }
    if (a == "free") {
        return event([n](Simulator& sim) { sim.send(NodeEvent(ms::Free, n)); });
    }
    if (a == "answer") {
        return event([n](Simulator& sim) {
            sim.node(n).line = Line::Answered;
            // Which of the two events tells of the answer is decided for the node at this moment,
            // not when the script is compiled.
            sim.send(NodeEvent(sim.answersWithOnline(n) ? ms::Online : ms::Answer, n));
        });
    }
    if (a == "busy") {
        int64_t cause = 0;
        if (!arg.empty() && !intArg(t, 3, cause, err, "cause")) return false;
        return event([n, cause](Simulator& sim) {
            sim.node(n).line = Line::Busy;
            sim.node(n).busyCause = uint8_t(cause);
            sim.send(NodeEvent(ms::Busy, n, std::string(1, char(cause))));
        });
    }
    err = "unknown caller action \"" + a + "\"";
    return false;
}

// Plays a manager notification to subscribed sessions. The first word selects the manager and the
// second the form; "reply" exists only for the conference manager. The usage text is returned for
// a wrong shape of the line, while bad numbers mostly get a message of their own.
bool Simulator::compileNotify(const Tokens& t, Step& s, std::string& err) {
    static const char* const kUsage =
        "notify call|connection|conference collected TEXT [pieces N] | single TEXT [flag F] | "
        "notify conference reply SESSION [VALUE [TEXT]]";
    if (t.size() < 4) return err = kUsage, false;
    // The number is an index into kNames here and into the simulator's subscriber sets when the
    // step runs, so the order call, connection, conference must agree in both.
    const int manager = t[1] == "call" ? 0 : t[1] == "connection" ? 1 : t[1] == "conference" ? 2 : -1;
    const std::string& form = t[2];
    if (manager < 0 || (form != "collected" && form != "single" && !(form == "reply" && manager == 2)))
        return err = kUsage, false;
    static const char* const kNames[] = {"call manager", "connection manager", "conference manager"};
    const std::string name = kNames[manager];
    if (form == "reply") {
        int64_t session, value = 0;
        if (!intArg(t, 3, session, err, "session") || !i32Range(session)) return false;
        // Without a VALUE the message ends after the session. With one, the value takes four bytes
        // and the text fills the rest, with no length stored before it.
        const bool shortForm = t.size() < 5;
        if (!shortForm && (!intArg(t, 4, value, err, "value") || !i32Range(value))) return false;
        const std::string text = t.size() > 5 ? wire(t[5]) : std::string();
        s.run = [session, value, text, shortForm](Simulator& sim, std::string& why) {
            if (!sim.connected()) return why = "no link to the service", StepResult::Fail;
            std::string p{char(12), char(2)};
            p += le32Text(int32_t(session));
            if (!shortForm) p += le32Text(int32_t(value)) + text;
            sim.send(p);
            return StepResult::Done;
        };
        return true;
    }
    const std::string data = wire(t[3]);
    int64_t count = 1, flag = 0;
    // Options come in pairs of word and value. A word without its value is caught by intArg, which
    // looks past the end of the tokens and reports failure; a word that does not belong to the
    // form gives the usage text.
    for (size_t i = 4; i < t.size(); i += 2) {
        if (t[i] == "pieces" && form == "collected") {
            if (!intArg(t, i + 1, count, err, "pieces") || count < 1 || count > 1000) return err = "pieces 1..1000", false;
        } else if (t[i] == "flag" && form == "single") {
            if (!intArg(t, i + 1, flag, err, "flag") || flag < 0 || flag > 255) return err = "flag 0..255", false;
        } else {
            return err = kUsage, false;
        }
    }
    s.run = [manager, form, data, count, flag, name](Simulator& sim, std::string& why) {
        if (!sim.connected()) return why = "no link to the service", StepResult::Fail;
        // Subscriptions come from the service while the script runs, so an empty set can be
        // detected only here. Failing tells the script's author that the notification would have
        // reached nobody.
        const std::set<int32_t>& subscribed = sim.subscribers_[size_t(manager)];
        if (subscribed.empty()) return why = "no session subscribed to the " + name, StepResult::Fail;
        if (form == "single") {
            // The service hands one message to every session of its own list.
            std::string p;
            // The conference form puts the flag right after the two code bytes. The other two
            // managers have a four-byte zero in between and differ in the second code, 22 for
            // calls and 20 for connections.
            if (manager == 2) p = std::string{char(12), char(1), char(flag)};
            else p = std::string{char(9), char(manager == 0 ? 22 : 20)} + le32Text(0) + char(flag);
            sim.send(p + data);
            return StepResult::Done;
        }
        // Collected data in pieces of about equal size; the last one carries the final flag.
        auto pieces = [&](const std::string& head) {
            // The step is rounded up so that n pieces cover the data: 10 bytes in 3 pieces give a
            // step of 4 and pieces of 4, 4 and 2 bytes.
            const size_t n = size_t(count), step = (data.size() + n - 1) / n;
            for (size_t k = 0; k < n; ++k) {
                // Short data can run out before the pieces do: 2 bytes in 4 pieces give a step of
                // 1 and pieces of 1, 1, 0 and 0 bytes. Without the clamp, the last start would be
                // 3, beyond the end, and substr would throw. The final flag still goes out, on an
                // empty piece.
                const size_t from = std::min(data.size(), k * step);
                const std::string piece = data.substr(from, step);
                sim.send(head + char(k + 1 == n ? 1 : 0) + piece);
            }
        };
        if (manager == 2) {
            // Collected data of the conference manager names a session, so the whole series is
            // repeated for every subscriber. The other managers send one series with 0 in that
            // place.
            for (int32_t session : subscribed) pieces(std::string{char(12), char(0)} + le32Text(session));
        } else {
            pieces(std::string{char(9), char(manager == 0 ? 21 : 18)} + le32Text(0));
        }
        return StepResult::Done;
    };
    return true;
}

// Adds or changes one workstation in the simulator's list. The fields may come in any order and
// those left out are zero or empty, also when the line changes an existing entry, because the
// record is built anew.
bool Simulator::compileWorkstation(const Tokens& t, Step& s, std::string& err) {
    static const char* const kUsage = "workstation ID operator OP type NAME busy 0|1 [name TEXT] [info TEXT]";
    int64_t id, op = 0, busy = 0;
    if (t.size() < 2 || !intArg(t, 1, id, err, "workstation") || !i32Range(id)) return err = kUsage, false;
    std::string type, name, info;
    for (size_t i = 2; i < t.size(); i += 2) {
        if (i + 1 >= t.size()) return err = kUsage, false;
        const std::string& k = t[i];
        if (k == "operator") {
            if (!intArg(t, i + 1, op, err, "operator") || !i32Range(op)) return false;
        } else if (k == "type") {
            type = wire(t[i + 1]);
        } else if (k == "busy") {
            if (!intArg(t, i + 1, busy, err, "busy") || busy < 0 || busy > 1) return err = "busy 0|1", false;
        } else if (k == "name") {
            name = wire(t[i + 1]);
        } else if (k == "info") {
            info = wire(t[i + 1]);
        } else {
            return err = kUsage, false;
        }
    }
    // Sizes are those after conversion to CP1251. The type occupies 8..33 and the name 34..59, 26
    // bytes each, so the limit of 25 leaves a zero byte behind the text. A longer text would also
    // run into the next field.
    if (type.size() > 25 || name.size() > 25 || info.size() > 20) return err = "type and name at most 25, info 20 bytes", false;
    // Identifier, operator, type name at 8, the operator's name at 34, a text at 60, busy at 124.
    std::string rec(128, '\0');
    rec.replace(0, 4, le32Text(int32_t(id)));
    rec.replace(4, 4, le32Text(int32_t(op)));
    rec.replace(8, type.size(), type);
    rec.replace(34, name.size(), name);
    rec.replace(60, info.size(), info);
    rec[124] = char(busy);
    s.run = [id, rec](Simulator& sim, std::string&) {
        auto& list = sim.workstations_;
        // A known identifier keeps its place in the list and gets the new record; a new one goes
        // to the end.
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& w) { return w.first == int32_t(id); });
        if (it != list.end()) it->second = rec;
        else list.emplace_back(int32_t(id), rec);
        // Having no link is not a failure here, in contrast to "send workstations": the list is
        // kept and can be sent later.
        if (sim.connected()) sim.sendWorkstations();
        return StepResult::Done;
    };
    return true;
}

// Sends input the service has to cope with: broken envelopes, broken frames, messages cut short
// and random payloads. The bytes go through sendRaw because the usual send path takes a payload,
// whereas these steps build the packet and its frame themselves.
bool Simulator::compileMalformed(const Tokens& t, Step& s, std::string& err) {
    if (t.size() < 2) return err = "malformed what?", false;
    const std::string& w = t[1];
    auto raw = [&](std::function<std::string(Simulator&)> make) {
        // The rest of the script line serves as the label passed along with the raw bytes, which
        // by themselves would not show which case was meant.
        std::string what = joinTokens(t, 1);
        s.run = [make, what](Simulator& sim, std::string& why) {
            if (!sim.connected()) return why = "no link to the service", StepResult::Fail;
            sim.sendRaw(make(sim), what);
            return StepResult::Done;
        };
        return true;
    };
    auto framed = [](std::string packet) { return tpkt::frame(packet); };
    // A payload of one byte, the code of the simplest probe, so that the damage done to the packet
    // around it is the only thing wrong.
    const std::string probe(1, char(13));
    if (w == "short-packet")
        return raw([=](Simulator&) { return framed(WrapEnvelope(probe).substr(0, 10)); });
    if (w == "no-block") return raw([=](Simulator&) { return framed(WrapEnvelope(probe).substr(0, 24)); });
    if (w == "block-overrun" || w == "tiny-block" || w == "bad-offset" || w == "wrong-kind" || w == "empty-payload") {
        // w is a reference to a token, but [=] copies the string itself, so the closure can still
        // compare it after the tokens are gone.
        return raw([=](Simulator&) {
            std::string p = WrapEnvelope(probe, w == "wrong-kind" ? kKindFromService : kKindToService);
            // The length at offset 24 is set to the size of the whole packet, header included,
            // which is more than what follows the header. "tiny-block" takes the opposite course
            // with a length of 2.
            if (w == "block-overrun") p.replace(24, 4, le32Text(int32_t(p.size())));
            if (w == "tiny-block") p.replace(24, 4, le32Text(2));
            // The packet around a one-byte payload is far shorter than 1000 bytes, so the offset
            // points beyond its end.
            if (w == "bad-offset") p.replace(8, 4, le32Text(1000));
            if (w == "empty-payload") p = WrapEnvelope("");
            return framed(p);
        });
    }
    if (w == "bad-tpkt") {
        return raw([=](Simulator&) {
            std::string f = framed(WrapEnvelope(probe));
            // The first byte of a TPKT header is the version, which is 3; the rest of the frame
            // stays valid.
            f[0] = 4;
            return f;
        });
    }
    if (w == "oversized") {
        // The payload of 40001 bytes exceeds kMaxPacket (32768) but still fits the 16-bit length
        // of a TPKT frame, so the frame is well formed and it is the packet inside that is too
        // large.
        return raw([](Simulator&) { return tpkt::frame(WrapEnvelope(std::string(1, char(109)) + std::string(40000, '\x01'))); });
    }
    if (w == "truncated") {
        int64_t code, len = -1;
        if (!intArg(t, 2, code, err, "message code")) return false;
        if (t.size() > 3 && !intArg(t, 3, len, err, "length")) return false;
        // The accepted codes must match the cases of the switch below. Its default builds message
        // 150, so a code added only here would silently send that one instead.
        static const int codes[] = {14, 19, 101, 107, 109, 110, 111, 118, 150};
        if (std::find(std::begin(codes), std::end(codes), code) == std::end(codes))
            return err = "truncated takes 14, 19, 101, 107, 109, 110, 111, 118 or 150", false;
        return raw([code, len](Simulator& sim) {
            std::string full;
            switch (code) {
                case 14: {
                    // The first channel in the table serves as the sample; with an empty table a
                    // default ChannelDef does, so this works before any channel is described.
                    ChannelDef c = sim.channels_.empty() ? ChannelDef{} : sim.channels_.begin()->second;
                    full = ChannelMessage(c);
                    break;
                }
                case 19: full = std::string{char(19), char(11)} + std::string(80, '\x7F'); break;
                case 101: {
                    RegistrationReply r;
                    r.block.replace(0, 4, le32Text(int32_t(sim.cfg_.version)));
                    full = RegistrationReplyMessage(r);
                    break;
                }
                case 107: full = OwnershipReport(NodeOwner{}, false); break;
                case 109: full = NodeEvent(ms::Connected, 0, le32Text(1)); break;
                case 110: full = IncomingCallMessage(IncomingCall{}); break;
                case 111: full = ChannelListMessage({}); break;
                case 118: full = NodeRequestAnswer("SessionID=1\r\n", "0\r\n"); break;
                default: full = std::string{char(150), 0} + sim.cfg_.block; break;
            }
            // Without a length, half of the message is sent: for code 19 that is 41 of 82 bytes. A
            // given length is capped at the full size, so 500 sends all 82. At least one byte
            // remains, which keeps the message code in the packet.
            size_t n = len < 0 ? full.size() / 2 : std::min<size_t>(size_t(len), full.size());
            if (n == 0) n = 1;
            return tpkt::frame(WrapEnvelope(std::string_view(full).substr(0, n)));
        });
    }
    if (w == "garbage") {
        int64_t count = 0, seed = 1;
        if (!intArg(t, 2, count, err, "count") || count < 1 || count > 100000) return err = "garbage COUNT [seed S]", false;
        if (t.size() > 4 && t[3] == "seed" && !intArg(t, 4, seed, err, "seed")) return false;
        return raw([count, seed](Simulator&) {
            static const uint8_t codes[] = {9,  12,  13,  14,  17,  19,  29,  101, 103, 104,
                                            107, 109, 110, 111, 112, 116, 118, 141, 150, 212};
            // The sequence of mt19937 is fixed by the C++ standard, so the same seed and count
            // give the same bytes again and a failure can be replayed. The order of the draws
            // (code, length, bytes) is part of that; changing it changes what old seeds produce.
            std::mt19937 rng{uint32_t(seed)};
            std::string out;
            for (int64_t k = 0; k < count; ++k) {
                std::string p(1, char(codes[rng() % std::size(codes)]));
                // A payload is a known message code followed by 0 to 63 random bytes. Envelope and
                // frame are well formed, so the packets get as far as the handling of the message
                // itself. They are joined and passed to sendRaw as one text.
                size_t len = rng() % 64;
                for (size_t j = 0; j < len; ++j) p.push_back(char(rng() & 0xFF));
                out += tpkt::frame(WrapEnvelope(p));
            }
            return out;
        });
    }
    err = "unknown malformed kind \"" + w + "\"";
    return false;
}

// Expects at least one token, since t[0] is read without a test. It also calls itself for the
// inner command of an "on NAME" line.
bool Simulator::compile(const Tokens& t, Step& s, std::string& err) {
    const std::string& w = t[0];
    // For steps that work without a link. withLink below is the variant that fails if the service
    // is not connected when the step runs.
    auto done = [&](std::function<void(Simulator&)> fn) {
        s.run = [fn](Simulator& sim, std::string&) {
            fn(sim);
            return StepResult::Done;
        };
        return true;
    };
    auto withLink = [&](std::function<void(Simulator&)> fn) {
        s.run = [fn](Simulator& sim, std::string& why) {
            if (!sim.connected()) return why = "no link to the service", StepResult::Fail;
            fn(sim);
            return StepResult::Done;
        };
        return true;
    };
    if (w == "on") {
        // on NAME <line>: the line's sends go to that service and its expectations look at its messages.
        if (t.size() < 3) return err = "on NAME COMMAND ...", false;
        const std::string name = t[1];
        // A nested "on" would clear compilingService_ before the outer line is finished, and
        // "service" concerns the simulator as a whole, so neither can be the inner command.
        if (t[2] == "on" || t[2] == "service") return err = "on NAME takes a command of one service", false;
        compilingService_ = name;
        const bool ok = compile(Tokens(t.begin() + 2, t.end()), s, err);
        // Cleared before the result is looked at, so that a failed inner command cannot leave the
        // name behind for lines compiled later.
        compilingService_.clear();
        if (!ok) return false;
        // The inner step is moved into the new closure before the closure is assigned to s.run.
        // The name is resolved on running because services are declared by steps too, and the
        // scope object selects the service for the duration of the inner call.
        s.run = [name, inner = std::move(s.run)](Simulator& sim, std::string& why) {
            const int svc = sim.serviceIndex(name);
            if (svc < 0) return why = "no service " + name + " declared", StepResult::Fail;
            ServiceScope scope(sim, size_t(svc));
            return inner(sim, why);
        };
        return true;
    }
    if (w == "service") {
        // service NAME ownid N number M: one more service to serve (the first replaces the default one).
        int64_t own = 0, number = 0;
        if (t.size() != 6 || t[2] != "ownid" || t[4] != "number" || !intArg(t, 3, own, err, "ownid") ||
            !intArg(t, 5, number, err, "number") || !i32Range(own) || !i32Range(number))
            return err = "service NAME ownid N number M", false;
        const std::string name = t[1];
        return done([name, own, number](Simulator& sim) {
            // Declaring a name again does nothing: the numbers of the first declaration stay.
            if (sim.serviceIndex(name) >= 0) return;
            // The first declared service takes over entry 0, and its numbers go to cfg_, where
            // "set ownid" and "set service" also write. Later ones get an entry of their own that
            // holds the numbers itself.
            if (!sim.servicesDeclared_) {
                sim.servicesDeclared_ = true;
                sim.svcs_[0].name = name;
                sim.cfg_.ownId = int32_t(own);
                sim.cfg_.serviceNumber = int32_t(number);
                return;
            }
            Svc svc;
            svc.name = name;
            svc.ownId = int32_t(own);
            svc.number = int32_t(number);
            sim.svcs_.push_back(std::move(svc));
        });
    }
    if (w == "set") return compileSet(t, s, err);
    if (w == "channel") return compileChannel(t, s, err);
    if (w == "send") return compileSend(t, s, err);
    if (w == "caller") return compileCaller(t, s, err);
    if (w == "malformed") return compileMalformed(t, s, err);
    if (w == "notify") return compileNotify(t, s, err);
    if (w == "workstation") return compileWorkstation(t, s, err);
    if (w == "end") return done([](Simulator& sim) { sim.steps_.clear(); });
    if (w == "note") {
        std::string text = joinTokens(t, 1);
        return done([text](Simulator& sim) { sim.record("==", "note: " + text); });
    }
    if (w == "block") {
        if (t.size() < 4) return err = "block u8|u16|u32|text OFFSET VALUE", false;
        int64_t off;
        if (!intArg(t, 2, off, err, "offset")) return false;
        const std::string& form = t[1];
        // A size of 0 means that the word is not a numeric form. "i32" is the same as "u32", as
        // only the four bytes matter.
        size_t size = form == "u8" ? 1 : form == "u16" ? 2 : form == "u32" || form == "i32" ? 4 : 0;
        std::string bytes;
        if (form == "text") {
            std::string text = wire(t[3]);
            if (text.size() > 255) return err = "text too long", false;
            // Text is stored with its length in one byte in front, hence the limit of 255 above;
            // "abc" takes four bytes.
            bytes = std::string(1, char(text.size())) + text;
        } else if (size) {
            int64_t v;
            if (!intArg(t, 3, v, err, "value")) return false;
            WireWriter wr(bytes);
            if (size == 1) wr.u8(uint8_t(v));
            else if (size == 2) wr.u16(uint16_t(v));
            else wr.u32(uint32_t(v));
        } else {
            return err = "unknown block form \"" + form + "\"", false;
        }
        // The whole value must lie within the 2048 bytes: a u32 at 2044 just fits, at 2045 it does
        // not. Testing off < 4 first also stops negative offsets before the cast to size_t would
        // turn them into huge numbers.
        if (off < 4 || size_t(off) + bytes.size() > kParamBlockSize)
            return err = "offset outside 4..2047 (the version at 0 is set with \"set version\")", false;
        return done([off, bytes](Simulator& sim) { sim.cfg_.block.replace(size_t(off), bytes.size(), bytes); });
    }
    if (w == "delay") {
        if (t.size() < 3) return err = "delay NAME DURATION", false;
        std::string name = t[1];
        if (name != "default" && name != "answer" && !CommandCode(name)) return err = "unknown command \"" + name + "\"", false;
        // Replaces the spelling in the script by the command's canonical name. With the lowering
        // to small letters below, each spelling that CommandCode accepts for a command ends up
        // under one key of the delay table.
        if (auto code = CommandCode(name); code && name != "default" && name != "answer") name = std::string(CommandName(*code));
        size_t i = 2;
        auto d = ParseDurationMs(t, i);
        if (!d) return err = "bad duration", false;
        std::string key;
        for (char c : name) key.push_back(c >= 'A' && c <= 'Z' ? char(c + 32) : c);
        int64_t ms = *d;
        return done([key, ms](Simulator& sim) { sim.cfg_.delays[key] = ms; });
    }
    if (w == "outcome") {
        int32_t n;
        if (!nodeArg(t, 1, n, err)) return false;
        if (t.size() < 3) return err = "outcome NODE answer|busy [CAUSE]|noanswer", false;
        Outcome o;
        int64_t cause = 0;
        if (t[2] == "answer") o = Outcome::Answer;
        else if (t[2] == "noanswer") o = Outcome::NoAnswer;
        else if (t[2] == "busy") {
            o = Outcome::Busy;
            if (t.size() > 3 && !intArg(t, 3, cause, err, "cause")) return false;
        } else {
            return err = "unknown outcome \"" + t[2] + "\"", false;
        }
        return done([n, o, cause](Simulator& sim) {
            // Only stores how the node is to behave; nothing is sent by this step. The cause is 0
            // unless "busy" was given with one.
            sim.node(n).outcome = o;
            sim.node(n).busyCause = uint8_t(cause);
        });
    }
    if (w == "owner") {
        int32_t n;
        int64_t owner;
        if (!nodeArg(t, 1, n, err) || !intArg(t, 2, owner, err, "owner")) return false;
        bool quiet = t.size() > 3 && t[3] == "quiet";
        // The last argument is true only if the line lacks "quiet" and there is a link at that
        // moment.
        return done([n, owner, quiet](Simulator& sim) { sim.setOwner(n, int32_t(owner), !quiet && sim.connected()); });
    }
    if (w == "event") {
        int32_t n;
        if (!nodeArg(t, 1, n, err)) return false;
        if (t.size() < 3) return err = "event NODE msName [hex BYTES]", false;
        auto code = EventCode(t[2]);
        if (!code) return err = "unknown event \"" + t[2] + "\"", false;
        std::string extra;
        size_t i = 3;
        if (i < t.size()) {
            // The word "hex" may be left out: "event 5 NAME 01 02" and "event 5 NAME hex 01 02"
            // carry the same bytes. Unlike "caller", this step sends the event without changing
            // the node's state.
            if (t[i] == "hex") ++i;
            if (!hexTokens(t, i, extra, err)) return false;
        }
        uint8_t c = *code;
        return withLink([n, c, extra](Simulator& sim) { sim.send(NodeEvent(c, n, extra)); });
    }
    if (w == "call") {
        IncomingCall c;
        if (!nodeArg(t, 1, c.node, err)) return false;
        bool haveScenario = false;
        for (size_t i = 2; i < t.size(); i += 2) {
            if (i + 1 >= t.size()) return err = "\"" + t[i] + "\" needs a value", false;
            const std::string& k = t[i];
            if (k == "route") {
                c.route = wire(t[i + 1]);
                // Counted after the conversion to CP1251, so 15 Cyrillic letters are accepted
                // although they take 30 bytes in the script.
                if (c.route.size() > 15) return err = "route name longer than 15 characters", false;
                continue;
            }
            int64_t v;
            if (!intArg(t, i + 1, v, err, k.c_str()) || !i32Range(v)) return false;
            // A scenario has no usable default, so its presence is remembered and required after
            // the loop. "param2" is stored one higher than written, as the message carries it: 0
            // becomes 1, which is also the default, and -1 becomes 0.
            if (k == "scenario") c.scenario = int32_t(v), haveScenario = true;
            else if (k == "aon") c.aonIndex = int32_t(v);
            else if (k == "param1") c.param1 = int32_t(v);
            else if (k == "param2") c.param2Plus1 = int32_t(v + 1);
            else if (k == "sign") c.signSpec = int32_t(v);
            else return err = "unknown call field \"" + k + "\"", false;
        }
        if (!haveScenario) return err = "call needs a scenario number", false;
        return withLink([c](Simulator& sim) {
            Node& x = sim.node(c.node);
            // A line that is already in use keeps its state, so a second call offered on it does
            // not make it look as if it were ringing.
            if (x.line == Line::Idle) x.line = Line::Ringing;
            sim.send(IncomingCallMessage(c));
        });
    }
    if (w == "drop") return done([](Simulator& sim) { sim.dropLink("dropped by the script"); });
    if (w == "listen") {
        bool on;
        if (t.size() < 2 || !onOffArg(t[1], on)) return err = "listen on|off", false;
        return done([on](Simulator& sim) {
            // Repeating the current state does nothing; in particular, "listen on" does not open
            // the port a second time.
            if (on == sim.listening_) return;
            sim.listening_ = on;
            if (!on) {
                asio::error_code ec;
                // Closing the acceptor stops new connections only; a link already accepted stays
                // up until "drop" or the other side ends it.
                sim.acceptor_.close(ec);
                sim.record("==", "stopped listening");
                return;
            }
            sim.reopenListener();
        });
    }
    if (w == "wait") {
        size_t i = 1;
        auto d = ParseDurationMs(t, i);
        if (!d || i != t.size()) return err = "wait DURATION", false;
        int64_t ms = *d;
        // The result comes from beginWait and not from a plain Done, as with "probe" and "expect":
        // these are the steps that can hold up the script.
        s.run = [ms](Simulator& sim, std::string& why) {
            Waiter wt;
            wt.kind = Waiter::Kind::Sleep;
            return sim.beginWait(wt, ms, why);
        };
        return true;
    }
    if (w == "probe") {
        int64_t code;
        if (!intArg(t, 1, code, err, "probe code") || (code != 13 && code != 29 && code != 103))
            return err = "probe 13, 29 or 103", false;
        int64_t ms = -1;
        size_t i = 2;
        if (i < t.size()) {
            if (t[i] != "within") return err = "probe CODE [within DURATION]", false;
            ++i;
            auto d = ParseDurationMs(t, i);
            if (!d || i != t.size()) return err = "bad duration", false;
            ms = *d;
        }
        s.run = [code, ms](Simulator& sim, std::string& why) {
            if (!sim.connected()) return why = "no link to the service", StepResult::Fail;
            Waiter wt;
            wt.kind = Waiter::Kind::Probe;
            // Taken before the probe is sent, so that an answer already in the log from an earlier
            // probe lies before the starting point.
            wt.from = sim.log_.size();
            if (code == 13) {
                wt.answerCode = 113;
                // Probe 13 is answered with six bytes: 113, the low byte of the own id and the
                // service number in four bytes. An own id of 300 thus appears as 44. The two other
                // probes expect the single byte 41.
                WireWriter(wt.answer).u8(113).u8(uint8_t(sim.ownId(sim.cur_) & 0xFF)).i32(sim.serviceNumber(sim.cur_));
            } else {
                wt.answerCode = 41;
                wt.answer = std::string(1, char(41));
            }
            sim.send(std::string(1, char(code)));
            // A negative ms means that no "within" was given. The default is read when the step
            // runs, so a "set timeout" earlier in the script applies.
            return sim.beginWait(wt, ms < 0 ? sim.cfg_.expectTimeoutMs : ms, why);
        };
        return true;
    }
    if (w == "flood") {
        // flood probe CODE every INTERVAL for DURATION: a steady stream while the script goes on.
        int64_t code;
        if (t.size() < 3 || t[1] != "probe" || !intArg(t, 2, code, err, "probe code") ||
            (code != 13 && code != 29 && code != 103))
            return err = "flood probe 13|29|103 every INTERVAL for DURATION", false;
        size_t i = 3;
        if (i >= t.size() || t[i++] != "every") return err = "flood: every INTERVAL expected", false;
        auto every = ParseDurationMs(t, i);
        // The interval must be positive, while a total duration of 0 is accepted. The i++ inside
        // the conditions steps over the keywords, so their order in the line is fixed.
        if (!every || *every <= 0 || i >= t.size() || t[i++] != "for") return err = "flood: bad interval", false;
        auto total = ParseDurationMs(t, i);
        if (!total || *total < 0 || i != t.size()) return err = "flood: bad duration", false;
        const int64_t everyMs = *every, forMs = *total;
        s.run = [code, everyMs, forMs](Simulator& sim, std::string& why) {
            if (!sim.connected()) return why = "no link to the service", StepResult::Fail;
            // The step is done as soon as the stream has been started; the following steps run
            // while the probes are still going out.
            sim.startFlood(std::string(1, char(code)), everyMs, forMs);
            return StepResult::Done;
        };
        return true;
    }
    if (w == "expect") {
        size_t i = 1;
        bool no = false, any = false;
        while (i < t.size() && (t[i] == "no" || t[i] == "anyorder")) (t[i++] == "no" ? no : any) = true;
        Matcher m;
        if (!compileMatcher(t, i, m, err)) return false;
        int64_t ms = -1;
        if (i < t.size()) {
            if (t[i] != "within") return err = "unexpected \"" + t[i] + "\"", false;
            ++i;
            auto d = ParseDurationMs(t, i);
            if (!d) return err = "bad duration", false;
            ms = *d;
        }
        // Catches what compileMatcher left unused as well as words after the duration, so a
        // misspelt condition stops the script instead of weakening the expectation.
        if (i != t.size()) return err = "unexpected \"" + t[i] + "\"", false;
        s.run = [m, no, any, ms](Simulator& sim, std::string& why) {
            Waiter wt;
            wt.kind = no ? Waiter::Kind::ExpectNo : Waiter::Kind::Expect;
            wt.m = m;
            // "anyorder" searches the log from its beginning, while the normal form starts at
            // cursor_, the position the script has reached.
            wt.from = any ? 0 : sim.cursor_;
            return sim.beginWait(wt, ms < 0 ? sim.cfg_.expectTimeoutMs : ms, why);
        };
        return true;
    }
    err = "unknown command \"" + w + "\"";
    return false;
}

}  // namespace varn::sim
