/*
 * Asks the service for its state, sessions, scenarios and log, and prints them as tables or JSON.
 * Gather fills one Snapshot by sending the queries and then sorting the incoming messages until
 * enough has come; Status, SessionsView and NodesView print from it. They prefer the engine's
 * table of open sessions and fall back on what the sessions reported themselves. ScenarioList and
 * Log hold their own short exchanges and need no Snapshot. Service text goes through Show before
 * it is measured, quoted or printed.
 */
#include "cfg_views.h"

#include <algorithm>
#include <chrono>
#include <iostream>

#include "local_process.h"
#include "service_view.h"

#include "platform/text_format.h"
#include "platform/wire.h"

namespace udivozu {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using varn::Format;

namespace {

// Bits of the mask byte sent with code 1: both together give 12. Log sends 2 in the same place.
constexpr uint8_t kSubscribeStats = 4, kSubscribeSessions = 8;

// Filled by Gather. Stats and Table stay empty when no such message came, which the views tell
// apart from zero values and from an empty table.
struct Snapshot {
    int Link = -1;
    std::string LinkText;  // the service's own name of the state (CP1251)
    int32_t Registration = 0;
    std::optional<ServiceStats> Stats;
    SessionView View;  // the sessions' own reports: their steps
    // The engine's own table of open sessions; none from a service without our command.
    std::optional<std::vector<OpenSessionRow>> Table;
};

// Link state and registration result, the engine's table of open sessions, then the statistics
// (only sent while registered) and the sessions' own reports, which follow the subscription's
// confirmation. The table is asked for before the subscription, so its reply comes before the
// confirmation; a service that does not know the command ignores it. The reports trickle in from
// the sessions: the view is taken once they have been quiet for a moment.
bool Gather(Session& s, Snapshot& snap, bool wantStats) {
    auto state = Ask(s, Code(111), 111);
    // The reply is the code, one state byte and then the text, so two bytes must be there before
    // [1] is read; with exactly two the text is empty.
    if (!state || state->size() < 2) return false;
    snap.Link = static_cast<uint8_t>((*state)[1]);
    snap.LinkText = state->substr(2);
    auto result = Ask(s, Code(112), 112);
    // Five bytes are the code, skipped below by u8(), and a 32-bit number.
    if (!result || result->size() < 5) return false;
    varn::WireReader r(*result);
    r.u8();
    snap.Registration = r.i32();
    // Statistics are waited for in link state 2 only; in another state the loop would otherwise
    // run on to the deadline for them.
    wantStats = wantStats && snap.Link == 2;

    const uint8_t bits = kSubscribeSessions | (wantStats ? kSubscribeStats : 0);
    if (!s.Link.Send(Code(kOpenSessionsCode))) return false;
    if (!s.Link.Send(Code(1, std::string(1, static_cast<char>(bits))))) return false;
    const auto deadline = Clock::now() + s.Timeout;
    constexpr auto kQuiet = 300ms;    // no further report for this long: all sessions have answered
    constexpr auto kNoTable = 1000ms; // confirmed but no session report request: no sessions table
    std::optional<Clock::time_point> confirmed, lastReport;
    // With the engine's table the sessions to hear from are known: done once each has reported,
    // and a quiet moment counts only after the time a session is given to answer.
    auto allReported = [&] {
        // Without the table nobody knows which sessions to expect, so the quiet times below
        // decide. An empty table passes at once, and the wait ends with the confirmation.
        if (!snap.Table) return false;
        for (const OpenSessionRow& r : *snap.Table)
            if (snap.View.Sessions().count(r.Id) == 0) return false;
        return true;
    };
    for (;;) {
        const auto now = Clock::now();
        const bool statsDone = !wantStats || snap.Stats;
        if (statsDone && confirmed && allReported()) return true;
        // Example: the table lists sessions 7 and 9, and only 7 reports, 200 ms after the
        // confirmation. It has been quiet for 300 ms at 500 ms, but with a table the wait goes on
        // to 1000 ms to give 9 its time. Without a table it would end at 500 ms.
        if (statsDone && lastReport && now - *lastReport >= kQuiet &&
            (!snap.Table || (confirmed && now - *confirmed >= kNoTable)))
            return true;
        // No report at all: the wait ends 1000 ms after the confirmation with what there is.
        if (statsDone && confirmed && !lastReport && now - *confirmed >= kNoTable) return true;
        // At the deadline a confirmed subscription is enough, even if the statistics are missing;
        // Status then shows them as unknown. Without the confirmation the caller reports a dropped
        // connection.
        if (now >= deadline) return confirmed.has_value();
        // At most 100 ms at a time, so the quiet times are tested again even when nothing arrives.
        // The cast cuts fractions off: with 0.4 ms left it gives 0, and the added 1 ms keeps the
        // loop from spinning until the deadline.
        auto m = s.Link.NextAny(std::min<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms, 100ms));
        if (!m) {
            // A close fails the whole snapshot, but only after the messages already queued have
            // been used.
            if (s.Link.Closed()) return false;
            continue;
        }
        if (m->empty()) continue;
        switch (static_cast<uint8_t>((*m)[0])) {
        case 1:
            if (m->find("[CFGServer] SetClientLogLevel:") != std::string::npos) confirmed = Clock::now();
            // This line starts the quiet time as a report does, so without a table and without any
            // report the wait ends 300 ms after it and not only 1000 ms after the confirmation.
            if (m->find("[CFGServer] InitialSendSessionsForView:") != std::string::npos) lastReport = Clock::now();
            break;
        case 101: {
            ServiceStats st;
            // Parsed into a local first, so a message that fails to parse leaves earlier
            // statistics in place.
            if (ParseStats(*m, st)) snap.Stats = st;
            break;
        }
        case 102:
            // Only a message the view accepts restarts the quiet time.
            if (snap.View.OnMessage(*m, ClockNow())) lastReport = Clock::now();
            break;
        case kOpenSessionsCode:
            snap.Table = ParseOpenSessions(*m);
            break;
        default: break;
        }
    }
}

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 is one per character. The
// two bytes D0 96 of a Cyrillic letter give 1: D0 masked with C0 is C0 and counts, 96 gives 80 and
// does not.
size_t Width(std::string_view utf8) {
    size_t n = 0;
    for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// Days appear only from 86400 seconds on: 93784 gives "1d 02:03:04", 86399 gives "23:59:59". The
// casts make the arguments fit %lld whatever type int64_t is on the platform.
std::string Duration(int64_t seconds) {
    if (seconds >= 86400)
        return Format("%lldd %02lld:%02lld:%02lld", static_cast<long long>(seconds / 86400),
                      static_cast<long long>(seconds / 3600 % 24), static_cast<long long>(seconds / 60 % 60),
                      static_cast<long long>(seconds % 60));
    return Format("%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
}

// A negative node means that the session holds none.
std::string NodeText(int32_t node) { return node < 0 ? "-" : std::to_string(node); }

// With the engine's table its rows decide, and a row without a node is left out; otherwise the
// nodes known from reports count if their session is not 0.
int NodesHeld(const Snapshot& snap) {
    int n = 0;
    if (snap.Table) {
        for (const OpenSessionRow& r : *snap.Table) n += r.Node >= 0;
        return n;
    }
    for (const auto& [node, info] : snap.View.Nodes()) n += info.Session != 0;
    return n;
}

// A session's step as its own report gave it; empty when it did not report one.
std::string StepOf(const Snapshot& snap, int32_t session) {
    const auto it = snap.View.Sessions().find(session);
    return it == snap.View.Sessions().end() ? "" : it->second.Step;
}
// Like StepOf, but the whole text of the report; also empty for a session that has not reported.
std::string ReportOf(const Snapshot& snap, int32_t session) {
    const auto it = snap.View.Sessions().find(session);
    return it == snap.View.Sessions().end() ? "" : it->second.Text;
}

// The engine's table: one row per open session, and the nodes the sessions hold.
int TableSessions(Session& s, const Snapshot& snap) {
    // The caller must have checked that Table is set. An empty table is a valid answer: "[]" in
    // JSON, a sentence in text.
    const std::vector<OpenSessionRow>& rows = *snap.Table;
    if (s.Json) {
        s.Out << "[";
        for (size_t i = 0; i < rows.size(); ++i) {
            const OpenSessionRow& r = rows[i];
            const std::string step = StepOf(snap, r.Id);
            // A missing node or step becomes null, while a missing report stays an empty string.
            s.Out << (i ? "," : "") << "{\"session\":" << r.Id << ",\"node\":" << (r.Node < 0 ? "null" : std::to_string(r.Node))
                  << ",\"scenario\":" << r.Scenario << ",\"name\":" << JsonQuote(Show(s, r.Name))
                  << ",\"since\":" << JsonQuote(r.Since) << ",\"step\":" << (step.empty() ? "null" : JsonQuote(Show(s, step)))
                  << ",\"report\":" << JsonQuote(Show(s, ReportOf(snap, r.Id))) << "}";
        }
        s.Out << "]\n";
        return kOk;
    }
    if (rows.empty()) {
        s.Out << "no open sessions\n";
        return kOk;
    }
    std::vector<std::vector<std::string>> out;
    for (const OpenSessionRow& r : rows) {
        const std::string step = StepOf(snap, r.Id);
        out.push_back({std::to_string(r.Id), NodeText(r.Node), std::to_string(r.Scenario) + " " + Show(s, r.Name), r.Since,
                       step.empty() ? "-" : Show(s, step)});
    }
    PrintTable(s.Out, {"SESSION", "NODE", "SCENARIO", "SINCE", "STEP"}, out);
    return kOk;
}

int TableNodes(Session& s, const Snapshot& snap) {
    // Pointers into the snapshot's table, which must stay unchanged while they are in use. Sorting
    // moves only them, and both kinds of output follow the node order.
    std::vector<const OpenSessionRow*> held;
    for (const OpenSessionRow& r : *snap.Table)
        if (r.Node >= 0) held.push_back(&r);
    std::sort(held.begin(), held.end(), [](const OpenSessionRow* a, const OpenSessionRow* b) { return a->Node < b->Node; });
    if (s.Json) {
        s.Out << "[";
        for (size_t i = 0; i < held.size(); ++i) {
            const OpenSessionRow& r = *held[i];
            const std::string step = StepOf(snap, r.Id);
            s.Out << (i ? "," : "") << "{\"node\":" << r.Node << ",\"session\":" << r.Id << ",\"scenario\":" << r.Scenario
                  << ",\"since\":" << JsonQuote(r.Since) << ",\"step\":" << (step.empty() ? "null" : JsonQuote(Show(s, step)))
                  << "}";
        }
        s.Out << "]\n";
        return kOk;
    }
    if (held.empty()) {
        s.Out << "no node in a session\n";
        return kOk;
    }
    std::vector<std::vector<std::string>> out;
    for (const OpenSessionRow* r : held) {
        const std::string step = StepOf(snap, r->Id);
        out.push_back({std::to_string(r->Node), std::to_string(r->Id), std::to_string(r->Scenario), r->Since,
                       step.empty() ? "-" : Show(s, step)});
    }
    PrintTable(s.Out, {"NODE", "SESSION", "SCENARIO", "SINCE", "DOING"}, out);
    return kOk;
}

}  // namespace

// Goes over the rows twice, first for the widest cell of each column and then to print. The head
// sets the number of columns: further cells of a row are not printed, and a shorter row just ends
// early.
void PrintTable(std::ostream& out, const std::vector<std::string>& head,
                const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths(head.size());
    for (size_t i = 0; i < head.size(); ++i) widths[i] = Width(head[i]);
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
    auto line = [&](const std::vector<std::string>& cells) {
        std::string text;
        for (size_t i = 0; i < cells.size() && i < widths.size(); ++i) {
            text += cells[i];
            // Two blanks part the columns: under a head of width 4 the cell "7" gets 4 - 1 + 2 =
            // 5. The subtraction cannot go below zero, since the width is the largest of the
            // column. The last cell gets no blanks, so lines do not end in them.
            if (i + 1 < cells.size()) text += std::string(widths[i] - Width(cells[i]) + 2, ' ');
        }
        out << text << "\n";
    };
    line(head);
    for (const auto& row : rows) line(row);
}

int Status(Session& s, uint16_t port) {
    Snapshot snap;
    if (!Gather(s, snap, true)) return Dropped(s);
    // The uptime is not asked from the service but looked up by its port among this machine's
    // processes, so it can be missing while all else is known.
    const std::optional<int64_t> uptime = ListenerUptimeSeconds(port);
    const std::string uptimeJson = uptime ? std::to_string(*uptime) : "null";
    // From the fullest source to the weakest: the engine's table, the count in the statistics, and
    // last the sessions that have reported, which leaves out the silent ones.
    const int sessions = snap.Table   ? static_cast<int>(snap.Table->size())
                         : snap.Stats ? snap.Stats->Sessions
                                      : static_cast<int>(snap.View.Sessions().size());
    const int nodes = NodesHeld(snap);
    auto driverState = [&](int i) -> std::string {
        if (!snap.Stats) return "unknown";
        return DriverStateName(snap.Stats->Drivers[i]);
    };
    if (s.Json) {
        std::string j = "{\"link\":{\"state\":" + std::to_string(snap.Link) + ",\"name\":" +
                        JsonQuote(LinkStateName(snap.Link)) + ",\"text\":" + JsonQuote(Show(s, snap.LinkText)) +
                        "},\"registration\":{\"result\":" + std::to_string(snap.Registration) +
                        ",\"name\":" + JsonQuote(RegistrationName(snap.Registration)) + "},\"uptime_s\":" +
                        uptimeJson + ",\"sessions_open\":" +
                        std::to_string(sessions) + ",\"nodes_served\":" + std::to_string(nodes) + ",\"tariff\":";
        // Without statistics the whole tariff object is null, so a reader of the JSON need not
        // guess whether a 0 was measured.
        if (!snap.Stats) {
            j += "null";
        } else {
            j += "{\"value\":" + std::to_string(snap.Stats->Tariff) + ",\"drivers\":" + DriversJson(*snap.Stats) + "}";
        }
        s.Out << j << "}\n";
        return kOk;
    }
    s.Out << "Link:          " << LinkStateName(snap.Link) << " (" << Show(s, snap.LinkText) << ")\n";
    s.Out << "Registration:  " << RegistrationName(snap.Registration) << " (" << snap.Registration << ")\n";
    s.Out << "Uptime:        " << (uptime ? Duration(*uptime) : "unknown (not a process of this machine)") << "\n";
    s.Out << "Sessions open: " << sessions << "\n";
    s.Out << "Nodes served:  " << nodes << "\n";
    if (!snap.Stats) {
        s.Out << "Tariff:        unknown (statistics come only while registered)\n";
        return kOk;
    }
    s.Out << "Tariff:        " << snap.Stats->Tariff << "\n";
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < 4; ++i) {
        const DriverStats& d = snap.Stats->Drivers[i];
        // Written and pending counts are shown only for a driver that is present; the queue is
        // shown either way.
        rows.push_back({std::to_string(i), driverState(i), d.Present ? std::to_string(d.Written) : "-",
                        d.Present ? std::to_string(d.Pending) : "-", std::to_string(d.Queue)});
    }
    s.Out << "\n";
    PrintTable(s.Out, {"DRIVER", "STATE", "WRITTEN", "PENDING", "QUEUE"}, rows);
    return kOk;
}

int ScenarioList(Session& s) {
    auto table = Ask(s, Code(3), 3);
    if (!table) return Dropped(s);
    std::vector<std::vector<std::string>> rows;
    // The first byte is the reply code and not part of the table. A reply found by its code has at
    // least that byte, so substr(1) cannot throw. The cells are converted here once for both kinds
    // of output, and the id stays text, quoted in JSON too.
    for (const ScenarioRow& r : ParseScenarioTable(std::string_view(*table).substr(1)))
        rows.push_back({Show(s, r.Id), Show(s, r.Library), Show(s, r.Scenario), Show(s, r.State)});
    if (s.Json) {
        s.Out << "[";
        for (size_t i = 0; i < rows.size(); ++i)
            s.Out << (i ? "," : "") << "{\"id\":" << JsonQuote(rows[i][0]) << ",\"library\":" << JsonQuote(rows[i][1])
                  << ",\"scenario\":" << JsonQuote(rows[i][2]) << ",\"state\":" << JsonQuote(rows[i][3]) << "}";
        s.Out << "]\n";
        return kOk;
    }
    PrintTable(s.Out, {"ID", "LIBRARY", "SCENARIO", "STATE"}, rows);
    return kOk;
}

int SessionsView(Session& s) {
    Snapshot snap;
    if (!Gather(s, snap, false)) return Dropped(s);
    // The table also knows sessions that have not reported; the rest of the method works from the
    // reports alone.
    if (snap.Table) return TableSessions(s, snap);
    const auto& sessions = snap.View.Sessions();
    if (s.Json) {
        s.Out << "[";
        bool first = true;
        for (const auto& [id, v] : sessions) {
            // The key is "seen" and not "since" as with the table, because here a session is known
            // only through its reports.
            s.Out << (first ? "" : ",") << "{\"session\":" << id << ",\"node\":" << (v.Node < 0 ? "null" : std::to_string(v.Node))
                  << ",\"step\":" << JsonQuote(Show(s, v.Step)) << ",\"report\":" << JsonQuote(Show(s, v.Text))
                  << ",\"seen\":" << JsonQuote(v.Since) << "}";
            first = false;
        }
        s.Out << "]\n";
        return kOk;
    }
    if (sessions.empty()) {
        s.Out << "no open sessions\n";
        return kOk;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& [id, v] : sessions)
        rows.push_back({std::to_string(id), NodeText(v.Node), Show(s, v.Step.empty() ? "-" : v.Step), Show(s, v.Text)});
    PrintTable(s.Out, {"SESSION", "NODE", "STEP", "REPORT"}, rows);
    return kOk;
}

int NodesView(Session& s) {
    Snapshot snap;
    if (!Gather(s, snap, false)) return Dropped(s);
    if (snap.Table) return TableNodes(s, snap);
    const SessionView& v = snap.View;
    if (s.Json) {
        s.Out << "[";
        bool first = true;
        for (const auto& [node, n] : v.Nodes()) {
            // A node may name a session that has no entry among the reports; its step is then
            // empty in JSON and "-" in the text table.
            const auto it = v.Sessions().find(n.Session);
            const std::string step = it == v.Sessions().end() ? "" : it->second.Step;
            s.Out << (first ? "" : ",") << "{\"node\":" << node << ",\"session\":" << n.Session
                  << ",\"step\":" << JsonQuote(Show(s, step)) << ",\"seen\":" << JsonQuote(n.Since) << "}";
            first = false;
        }
        s.Out << "]\n";
        return kOk;
    }
    if (v.Nodes().empty()) {
        s.Out << "no node in a session\n";
        return kOk;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& [node, n] : v.Nodes()) {
        const auto it = v.Sessions().find(n.Session);
        rows.push_back({std::to_string(node), std::to_string(n.Session),
                        it == v.Sessions().end() || it->second.Step.empty() ? "-" : Show(s, it->second.Step)});
    }
    PrintTable(s.Out, {"NODE", "SESSION", "DOING"}, rows);
    return kOk;
}

// Prints log lines until count of them are out; a count of 0 sets no limit. Without follow, a
// silence as long as the time-out also ends it, with success. Next drops messages of other codes
// on the way.
int Log(Session& s, int count, bool follow) {
    if (!s.Link.Send(Code(1, std::string(1, '\x02')))) return Dropped(s);
    // The first answer is the confirmation of the subscription; only it is bounded by the time-out
    // when following.
    if (!s.Link.Next(1, s.Timeout)) return Dropped(s);
    // No step in the loop head: n grows only after a printed line, so time-outs and skipped
    // replies do not use up the count.
    for (int n = 0; count == 0 || n < count;) {
        auto m = s.Link.Next(1, follow ? std::chrono::milliseconds(1000) : s.Timeout);
        if (!m) {
            // Tested before the quiet cases, so a lost connection gives kDropped and is not taken
            // for the end of the log. When following, it also ends the loop.
            if (s.Link.Closed()) return Dropped(s);
            if (follow) continue;
            return kOk;  // quiet for the time-out: all there was
        }
        if (m->size() <= 2) continue;  // a subscription reply, not a line
        const std::string line = Show(s, std::string_view(*m).substr(1));
        if (s.Json) {
            const std::string_view l(line);
            // A line counts as timed by its shape: "12:34:56.789 ready" has ':' at 2 and a blank
            // at 12, so the first 12 characters are the time and "ready" is the text. A line of
            // another shape is kept whole with an empty time. The length is tested first, so the
            // indexes stay in range.
            const bool timed = l.size() >= 13 && l[2] == ':' && l[12] == ' ';
            // std::endl flushes after each line, so a program reading the output through a pipe
            // gets it at once.
            s.Out << "{\"time\":" << JsonQuote(timed ? l.substr(0, 12) : "") << ",\"text\":"
                  << JsonQuote(timed ? l.substr(13) : l) << "}" << std::endl;
        } else {
            s.Out << line << std::endl;
        }
        ++n;
    }
    return kOk;
}

}  // namespace udivozu
