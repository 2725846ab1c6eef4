/*
 * Plays the switch's side of a hardware command: it checks the command, changes the state of the
 * lines and conferences concerned, and works out the events owed in reply. Nothing is sent from
 * here. Replies are handed to the host as reactions with a delay, and when one falls due the host
 * passes it to fire(), which appends the payload to send. Plain events have their bytes fixed when
 * scheduled, while voice, dialling and conference reactions are checked against the state at
 * firing time, so a later command can overtake them. The host also supplies the delays and
 * ownership answers and takes the violations.
 */
#include "switch_model.h"

#include <algorithm>

#include "catalogue.h"
#include "platform/wire.h"

namespace varn::sim {

// Queues an event whose bytes are already final. Up to 16 bytes go into the reaction's own array
// and longer payloads into the string; fire() tells them apart by whether the string is empty, so
// only one of the two may be filled.
void SwitchModel::later(Host& host, int64_t delayMs, std::string_view payload) {
    Reaction r;
    if (payload.size() <= r.bytes.size()) {
        std::copy(payload.begin(), payload.end(), r.bytes.begin());
        r.len = uint8_t(payload.size());
    } else {
        r.message.assign(payload);
    }
    host.schedule(delayMs, std::move(r));
}

// A false return leaves out untouched, which means there is nothing to send for this reaction.
bool SwitchModel::fire(const Reaction& r, std::string& out, Host& host) {
    switch (r.kind) {
        case Reaction::Kind::Event:
            if (r.message.empty()) out.append(r.bytes.data(), r.len);
            else out.append(r.message);
            return true;
        case Reaction::Kind::VoiceStart:
            // A newer phrase, or a command that stopped this one, has changed the node's token. If
            // phrase 1 was replaced by phrase 2, both the start and the end of phrase 1 find token
            // 2 and are dropped.
            if (node(r.node).voiceToken != r.token) return false;
            WireWriter(out).u8(109).u8(ms::VoiceOperation).u8(0).i32(r.node).u16(0);
            return true;
        case Reaction::Kind::VoiceEnd:
            if (node(r.node).voiceToken != r.token) return false;
            node(r.node).voiceToken = 0;
            WireWriter(out).u8(109).u8(ms::VoiceOperation).u8(1).i32(r.node).u16(0);
            return true;
        case Reaction::Kind::Conference: {
            auto it = conferences_.find(r.node);
            if (it == conferences_.end()) return false;  // destroyed meanwhile: its end was reported
            // The members are read now, not when the report was scheduled, so nodes that joined or
            // left during the delay are already reflected.
            out.append(ConferenceEvent(r.node, false, it->second.members));
            return true;
        }
        case Reaction::Kind::Dial: {
            Node& x = node(r.node);
            // A hang-up, seizure or connection during the answer delay moves the line out of
            // Dialled, and the call's result is then void.
            if (x.line != Line::Dialled) return false;
            switch (x.outcome) {
                case Outcome::Answer:
                    x.line = Line::Answered;
                    WireWriter(out).u8(109).u8(host.answersOnline(r.node) ? ms::Online : ms::Answer).i32(r.node);
                    return true;
                case Outcome::Busy:
                    x.line = Line::Busy;
                    WireWriter(out).u8(109).u8(ms::Busy).i32(r.node).u8(x.busyCause);
                    return true;
                // The line stays Dialled with no event, until another command moves it.
                case Outcome::NoAnswer: return false;
            }
            return false;
        }
    }
    return false;
}

// Marks the line Dialled at once and leaves the result for later. The outcome is read when the
// reaction fires, so a change to it during the delay still counts.
void SwitchModel::dial(int32_t n, Host& host) {
    node(n).line = Line::Dialled;
    Reaction r;
    r.kind = Reaction::Kind::Dial;
    r.node = n;
    host.schedule(host.answerDelayMs(), std::move(r));
}

void SwitchModel::report(Host& host, int64_t delayMs, int32_t conf) {
    Reaction r;
    r.kind = Reaction::Kind::Conference;
    r.node = conf;
    host.schedule(delayMs, std::move(r));
}

// Expects the caller to have set the node's line already; only the membership lists change here. A
// conference that loses its last member stays in existence with an empty list. The reports carry
// no delay, so they can go out ahead of a delayed event for the same command.
void SwitchModel::leaveConferences(int32_t n, Host& host) {
    for (auto& [conf, c] : conferences_) {
        if (std::find(c.members.begin(), c.members.end(), n) == c.members.end()) continue;
        std::erase(c.members, n);
        std::erase(c.listening, n);
        report(host, 0, conf);
    }
}

// With reactions switched off, the checks still run and conferences are still created, changed and
// destroyed, but the other commands leave the lines as they are.
void SwitchModel::onCommand(std::string_view p, Host& host) {
    if (p.size() < 2) {
        host.violation("hardware command without a code");
        return;
    }
    uint8_t code = uint8_t(p[1]);
    std::string_view name = CommandName(code);
    if (name.empty()) {
        host.violation("hardware command with the unknown code " + std::to_string(code));
        return;
    }
    // Must pass before nodeAt or ReadI32 touches the operands, hence its place first in each
    // condition.
    auto need = [&](size_t len) {
        if (p.size() >= len) return true;
        host.violation(std::string(name) + " of " + std::to_string(p.size()) + " bytes, needs " + std::to_string(len));
        return false;
    };
    auto nodeAt = [&](size_t off, int32_t& n) {
        n = ReadI32(p, off);
        if (validNode(n)) {
            // A foreign node is only reported and the command still goes ahead; just a number out
            // of range stops it.
            if (!host.owned(n))
                host.notOwned(std::string(name) + " for node " + std::to_string(n) + " not owned by the service");
            return true;
        }
        host.violation(std::string(name) + " for node " + std::to_string(n));
        return false;
    };
    const bool react = host.autoReact();
    int64_t d = host.commandDelayMs(code);
    int32_t n = -1;
    switch (code) {
        case cm::GetNodeStatus: {
            if (!need(6) || !nodeAt(2, n) || !react) return;
            Node& x = node(n);
            switch (x.line) {
                case Line::Idle: later(host, d, NodeEvent(ms::Offline, n)); break;
                case Line::Ringing: later(host, d, NodeEvent(ms::Call, n, Le32(x.callId))); break;
                case Line::Dialling: later(host, d, NodeEvent(ms::ReadyForNum, n)); break;
                case Line::Busy: later(host, d, NodeEvent(ms::Busy, n, std::string(1, char(x.busyCause)))); break;
                case Line::Connected: later(host, d, NodeEvent(ms::Connected, n, Le32(x.peer))); break;
                // Covers Online, Dialled, Answered and Conference, which have no status event of
                // their own here.
                default: later(host, d, NodeEvent(ms::Online, n)); break;
            }
            return;
        }
        case cm::Seizure: {
            if (!need(6) || !nodeAt(2, n) || !react) return;
            Node& x = node(n);
            x.voiceToken = 0;
            if (x.line == Line::Idle || x.line == Line::Busy) {
                // A number stored beforehand is dialled as soon as the line is seized; without one
                // the line waits in Dialling for cmStoreNumber.
                bool number = x.numberStored;
                x.line = Line::Dialling;
                later(host, d, NodeEvent(ms::ReadyForNum, n));
                if (number) dial(n, host);
            } else if (x.line == Line::Dialling || x.line == Line::Dialled) {
                // seized again while dialling: nothing new to report
            } else {
                // The far end loses its link to this node but keeps its line state and gets no
                // event.
                if (x.line == Line::Connected && validNode(x.peer)) node(x.peer).peer = -1;
                x.line = Line::Online;
                x.peer = -1;
                later(host, d, NodeEvent(ms::Online, n));
            }
            return;
        }
        case cm::Hold: {
            if (!need(6) || !nodeAt(2, n) || !react) return;
            Node& x = node(n);
            x.voiceToken = 0;
            if (x.line == Line::Idle) {
                later(host, d, NodeEvent(ms::Offline, n));
                return;
            }
            if (x.line == Line::Connected && validNode(x.peer)) node(x.peer).peer = -1;
            x.line = Line::Online;
            x.peer = -1;
            later(host, d, NodeEvent(ms::Online, n));
            return;
        }
        case cm::Disconnect: {
            if (!need(6) || !nodeAt(2, n)) return;
            if (p.size() > 7) host.violation("cmDisconnect of " + std::to_string(p.size()) + " bytes");
            if (!react) return;
            Node& x = node(n);
            if (validNode(x.peer)) node(x.peer).peer = -1;
            // Outcome and busy cause survive the hang-up, so the next call ends the same way. The
            // cleared token and the Idle line make pending voice and dialling reactions lapse.
            x = Node{Line::Idle, -1, 0, false, x.outcome, x.busyCause, 0};
            later(host, d, NodeEvent(ms::Offline, n));
            leaveConferences(n, host);
            return;
        }
        case cm::StoreNumber: {
            if (!need(6) || !nodeAt(2, n) || !react) return;
            Node& x = node(n);
            if (x.line == Line::Idle || x.line == Line::Busy) {
                // Only the fact that a number was given is kept, not its digits; cmSeizure acts on
                // it later.
                x.numberStored = true;
            } else if (x.line == Line::Dialling) {
                x.numberStored = true;
                dial(n, host);
            }
            return;  // on a line in talk these are DTMF digits towards the far end
        }
        case cm::RepeatCall: {
            if (!need(6) || !nodeAt(2, n) || !react) return;
            Node& x = node(n);
            // Dials whether or not a number was stored, and without a ready-for-number event
            // first.
            if (x.line == Line::Idle || x.line == Line::Dialling || x.line == Line::Busy) dial(n, host);
            return;
        }
        case cm::ConnectVoice: {
            if (!need(7) || !nodeAt(2, n)) return;
            size_t phrase = p.size() - 7;
            if (phrase % 2) host.violation("cmConnectVoice phrase of an odd length " + std::to_string(phrase));
            if (!react) return;
            Node& x = node(n);
            if (x.line == Line::Idle) return;  // nothing to play to
            uint8_t count = uint8_t(p[6]);
            // Counting starts at 1, so a node's token of 0 always means that no phrase is playing.
            uint64_t token = ++voiceSeq_;
            x.voiceToken = token;
            Reaction start;
            start.kind = Reaction::Kind::VoiceStart;
            start.node = n;
            start.token = token;
            host.schedule(d, std::move(start));
            if (count == 0) return;  // repeats until stopped
            // The phrase follows the 7-byte head with two bytes per fragment. A 13-byte command
            // holds 3 fragments; at 100 ms each and a count of 2, the end is due 600 ms after the
            // start.
            int64_t length = int64_t(phrase / 2) * host.fragmentMs() * count;
            Reaction end;
            end.kind = Reaction::Kind::VoiceEnd;
            end.node = n;
            end.token = token;
            host.schedule(d + length, std::move(end));
            return;
        }
        case cm::Connect: {
            if (!need(10)) return;
            int32_t first = -1, second = -1;
            if (!nodeAt(2, first) || !nodeAt(6, second)) return;
            if (p.size() > 11) host.violation("cmConnect of " + std::to_string(p.size()) + " bytes");
            if (!react) return;
            std::string mode = p.size() > 10 ? std::string(1, p[10]) : std::string();
            bool bridge = !mode.empty() && mode[0] == 2;
            bool listen = !mode.empty() && mode[0] == 1;
            node(second).peer = first;
            node(second).line = Line::Connected;
            node(second).voiceToken = 0;
            // In mode 1 the first node is only listened to, so its own line and peer stay as they
            // were.
            if (!listen) {
                node(first).peer = second;
                node(first).line = Line::Connected;
            }
            // The event is normally raised at the second node and names the first; mode 2 turns
            // this round. For nodes 5 and 9, it is raised at 9 naming 5, or in mode 2 at 5 naming
            // 9. A mode byte that was sent is repeated at the end.
            int32_t at = bridge ? first : second, to = bridge ? second : first;
            later(host, d, NodeEvent(ms::Connected, at, Le32(to) + mode));
            return;
        }
        case cm::Free:
            // Called for its checks alone, so the result is not needed.
            if (need(7)) nodeAt(2, n);
            return;  // alerting towards the caller; the line does not change
        case cm::CreateConference: {
            if (!need(10) || !nodeAt(2, n)) return;
            int32_t conf = ReadI32(p, 6);
            if (conferences_.count(conf)) {
                host.violation("cmCreateConference of conference " + std::to_string(conf) + ", which exists");
                return;
            }
            // Indexing the map creates the conference empty; the node named in the command does
            // not become a member.
            conferences_[conf];
            if (react) report(host, d, conf);
            return;
        }
        case cm::DestroyConference: {
            if (!need(6)) return;
            int32_t conf = ReadI32(p, 2);
            auto it = conferences_.find(conf);
            // A second destroy may cross the report of the first: nothing to do then.
            if (it == conferences_.end()) return;
            // Copied because the erase destroys the list, and the final event still has to name
            // the members. That event is built now, since a live report would find no conference
            // when it fires.
            std::vector<int32_t> members = it->second.members;
            conferences_.erase(it);
            for (int32_t m : members)
                if (validNode(m) && node(m).line == Line::Conference) node(m).line = Line::Online;
            if (react) later(host, d, ConferenceEvent(conf, true, members));
            return;
        }
        case cm::AddNodeToConference:
        case cm::AddNodeToConferenceIn:
        case cm::RemoveNodeFromConference: {
            if (!need(10) || !nodeAt(6, n)) return;
            // The conference comes before the node here, the reverse of cmCreateConference.
            int32_t conf = ReadI32(p, 2);
            auto it = conferences_.find(conf);
            if (it == conferences_.end()) {
                host.violation(std::string(name) + " for conference " + std::to_string(conf) + ", which does not exist");
                return;
            }
            Conference& c = it->second;
            // Removing first keeps a repeated add from listing the node twice, and lets it switch
            // between listening and full membership. Adding 4 to 4, 7, 9 gives 7, 9, 4.
            std::erase(c.members, n);
            std::erase(c.listening, n);
            if (code == cm::RemoveNodeFromConference) {
                if (node(n).line == Line::Conference) node(n).line = Line::Online;
            } else {
                c.members.push_back(n);
                if (code == cm::AddNodeToConferenceIn) c.listening.push_back(n);
                node(n).line = Line::Conference;
                node(n).voiceToken = 0;
            }
            if (react) report(host, d, conf);
            return;
        }
        case cm::ModemOperation: {
            if (!need(7) || !nodeAt(2, n) || !react) return;
            // Echoes everything after the node number back to the service, whatever its length.
            later(host, d, NodeEvent(ms::ModemOperation, n, p.substr(6)));
            return;
        }
        default:
            // Catalogue commands the switch model does not play: recorded only.
            return;
    }
}

}  // namespace varn::sim
