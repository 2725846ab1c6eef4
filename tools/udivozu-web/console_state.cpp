/*
 * Keeps a connection to the service's configuration port and turns what arrives into the state
 * that the web console shows as JSON, metrics and log lines. A thread begun by Start connects,
 * polls and passes each message to Handle, which updates the state under lock_ and wakes waiting
 * readers through Changed. The readers take the same lock and return copies. Change sends a
 * command from the caller's thread and waits until Handle meets the log line that answers it.
 * Losing or regaining the connection clears the live state, while the call totals, the kept log
 * and the samples go on.
 */
#include "console_state.h"

#include <chrono>
#include <ctime>

#include "cfg_commands.h"
#include "platform/cp1251.h"
#include "platform/text_format.h"
#include "platform/wire.h"

namespace udivozu {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using varn::Format;

namespace {

constexpr size_t kLogKept = 500;
constexpr size_t kSamplesKept = 300;  // five minutes of the chart

// Texts stay in CP1251 as received and are converted here on their way out, since JsonQuote
// expects UTF-8.
std::string Utf8(std::string_view cp1251) { return varn::cp1251::ToUtf8(cp1251); }

// A std::string and not a C string, because the number's bytes may be zeros that must survive
// being joined into a message.
std::string Le32(int32_t v) {
    std::string m;
    varn::WireWriter(m).i32(v);
    return m;
}

// Browser text "K=V" lines as the service stores parameters (CR LF after each).
std::string ParamsFromPage(const std::string& utf8) {
    std::vector<std::string> items;
    std::string line;
    // The added line end closes the last line, so text without a final one loses nothing:
    // "A=1\r\n\r\nB=2" gives the two items A=1 and B=2. Blank lines are dropped, and so is the CR
    // that browsers put before LF.
    for (char c : utf8 + "\n") {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) items.push_back(varn::cp1251::FromUtf8(line));
            line.clear();
        } else {
            line += c;
        }
    }
    return JoinParams(items);
}

}  // namespace

ConsoleState::ConsoleState(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}

// The thread uses the members, so it must be over before they are destroyed; destroying a
// std::thread that is still joinable would also end the program.
ConsoleState::~ConsoleState() { Stop(); }

// To be called once: assigning to thread_ while it still runs ends the program.
void ConsoleState::Start() { thread_ = std::thread([this] { Run(); }); }

// May be called again, as the destructor does after an explicit stop: joinable() is then false.
// The notification wakes the waits on changed_, and Run notices the flag after at most one wait
// for a message.
void ConsoleState::Stop() {
    stop_ = true;
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// The caller holds lock_. The counter lets WaitChange see a change made between two of its calls,
// which a notification alone would not.
void ConsoleState::Changed() {
    ++generation_;
    changed_.notify_all();
}

// One pass of the outer loop is one connection from attempt to loss; the inner loop handles its
// messages and timers.
void ConsoleState::Run() {
    bool everConnected = false;
    while (!stop_) {
        // A new object for each attempt, shared so that a Change that has copied the pointer can
        // finish with it after this thread lets go.
        auto conn = std::make_shared<CfgConnection>();
        std::string error;
        if (!conn->Connect(host_, port_, error)) {
            std::unique_lock g(lock_);
            changed_.wait_for(g, 200ms, [&] { return stop_.load(); });  // soon after the service starts
            continue;
        }
        {
            std::lock_guard g(lock_);
            // The first connection does not count as a reconnect, however many attempts it took.
            if (everConnected) ++counters_.Reconnects;
            everConnected = true;
            ForgetLiveState();  // a restarted service: nothing of its earlier run holds
            conn_ = conn;
            connected_ = true;
            // Must follow ForgetLiveState, which sets the number to 0. The 1 is the console
            // itself.
            counters_.ConfigClients = 1;
            Changed();
        }
        conn->Send(Code(1, std::string(1, '\xFF')));  // log lines, statistics and session events
        conn->Send(Code(112));
        conn->Send(Code(3));
        std::optional<Clock::time_point> probeSent;
        auto lastTable = Clock::now();
        int64_t second = std::time(nullptr);
        int32_t latency = -1;
        while (!stop_ && !conn->Closed()) {
            const auto now = Clock::now();
            // The request for the link state serves as the latency probe too: its answer is timed
            // below and then handled like any other message.
            if (!probeSent || now - *probeSent > 5s) {
                probeSent = now;
                conn->Send(Code(111));
            }
            // The scenario table is asked for again every five seconds, so changes made by other
            // clients show up as well.
            if (now - lastTable > 5s) {
                lastTable = now;
                conn->Send(Code(3));
            }
            // The short wait bounds how late the loop notices a stop, a new second or a request
            // that is due when no messages come.
            auto m = conn->NextAny(100ms);
            if (m && !m->empty() && static_cast<uint8_t>((*m)[0]) == 111 && probeSent) {
                latency = static_cast<int32_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *probeSent).count());
            }
            if (m) Handle(*m);
            const int64_t t = std::time(nullptr);
            // The sample carries the second that has just ended, not the new one: with 3 sessions
            // opened during second 100, the first pass in second 101 stores {100, 3, latency}. A
            // latency of -1 means that no answer came in that second.
            if (t != second) {
                std::lock_guard g(lock_);
                samples_.push_back({second, callsThisSecond_, latency});
                if (samples_.size() > kSamplesKept) samples_.pop_front();
                callsThisSecond_ = 0;
                latency = -1;
                second = t;
                probeSent.reset();  // one probe a second
                Changed();
            }
        }
        // The link is gone or the console is stopping: from here Change finds no connection and
        // the metrics leave out the service's own gauges.
        std::lock_guard g(lock_);
        conn_.reset();
        connected_ = false;
        ForgetLiveState();
        Changed();
    }
}

// The caller holds lock_. It runs both when a connection is lost and when the next is made; the
// second run adds nothing to the total, as the view is new by then.
void ConsoleState::ForgetLiveState() {
    // Has to come before the view is replaced, because its count goes with it. With 12 completed
    // earlier and 3 in the view, the total stays 15 while the new view starts from 0.
    completedEarlier_ += view_.ClosedAfterOpening();
    view_ = SessionView{};
    link_ = -1;
    linkText_.clear();
    registration_.reset();
    stats_.reset();
    scenarios_.clear();
    counters_.ConfigClients = 0;
}

// Runs on the connection's thread. A message that is too short or of an unused code returns before
// Changed, so it does not wake the readers.
void ConsoleState::Handle(const std::string& m) {
    if (m.empty()) return;
    std::lock_guard g(lock_);
    switch (static_cast<uint8_t>(m[0])) {
    case 1: {
        if (m.size() <= 2) return;  // a subscription value, not a line
        const std::string_view timed = std::string_view(m).substr(1);
        ++counters_.LogLines;
        log_.push_back(Utf8(timed));
        // Counts the lines dropped from log_ as well; LogSince derives the number of the oldest
        // kept line from it.
        ++logCount_;
        if (log_.size() > kLogKept) log_.pop_front();
        // 13 is the length of the "hh:nn:ss.zzz " prefix; the line itself begins after it.
        if (timed.size() > 13) {
            const std::string_view line = timed.substr(13);
            if (line.find("] AutoOpenSession()->") != std::string_view::npos) {
                // Every attempt counts as offered, then either as opened in the current second or
                // as failed.
                ++counters_.CallsOffered;
                if (line.find("] AutoOpenSession()->OK(") != std::string_view::npos) ++callsThisSecond_;
                else ++counters_.CallsFailed;
            } else if (line.rfind("[CFGServer] Client IN: ", 0) == 0) {
                ++counters_.ConfigClients;
            } else if (line.rfind("[CFGServer] Client OUT: ", 0) == 0 && counters_.ConfigClients > 1) {
                // The condition above keeps the number from falling below 1, the console's own
                // connection.
                --counters_.ConfigClients;
            }
            // A Change is waiting. The first line that holds all its fragments is taken as the
            // answer, and clearing them keeps later lines from replacing it. The Changed at the
            // end of this method wakes the waiting caller.
            if (!changeNeedles_.empty()) {
                bool all = true;
                for (const std::string& n : changeNeedles_) all = all && line.find(n) != std::string_view::npos;
                if (all) {
                    changeLine_ = Utf8(line);
                    changeNeedles_.clear();
                }
            }
        }
        view_.OnLogLine(timed);
        break;
    }
    case 101: {
        ServiceStats st;
        // A record that is too short leaves the previous statistics in place.
        if (ParseStats(m, st)) stats_ = st;
        break;
    }
    // A session event carries no time of its own, so the time of arrival is given.
    case 102: view_.OnMessage(m, ClockNow()); break;
    case 111:
        if (m.size() < 2) return;
        // Counted on leaving state 2: going 2, 0, 1, 2 adds one. After a lost connection link_ is
        // -1, so the first answer on the new one adds nothing to what Run has counted.
        if (link_ == 2 && static_cast<uint8_t>(m[1]) != 2) ++counters_.Reconnects;
        link_ = static_cast<uint8_t>(m[1]);
        linkText_ = m.substr(2);
        if (link_ != 2) stats_.reset();  // statistics come only while registered
        break;
    case 112: {
        // One byte of code and four of the result; the code is read first to step over it.
        if (m.size() < 5) return;
        varn::WireReader r(m);
        r.u8();
        registration_ = r.i32();
        break;
    }
    case 3: {
        scenarios_.clear();
        // Each table replaces the former one. Items that could not be split come back with their
        // Id alone and are left out.
        for (ScenarioRow& r : ParseScenarioTable(std::string_view(m).substr(1)))
            if (!r.Library.empty() || !r.State.empty()) scenarios_.push_back(std::move(r));
        break;
    }
    default: return;
    }
    Changed();
}

// Built under a single hold of lock_, so all its parts describe the same moment. Registration and
// statistics are null until the service has told them.
std::string ConsoleState::SnapshotJson() {
    std::lock_guard g(lock_);
    std::string j = "{\"connected\":" + std::string(connected_ ? "true" : "false");
    j += ",\"link\":{\"state\":" + std::to_string(link_) + ",\"name\":" + JsonQuote(LinkStateName(link_)) +
         ",\"text\":" + JsonQuote(Utf8(linkText_)) + "}";
    j += ",\"registration\":";
    j += registration_ ? "{\"result\":" + std::to_string(*registration_) + ",\"name\":" +
                             JsonQuote(RegistrationName(*registration_)) + "}"
                       : std::string("null");
    j += ",\"stats\":";
    if (stats_) {
        j += Format("{\"sessions\":%d,\"tariff\":%d,\"drivers\":", stats_->Sessions, stats_->Tariff) +
             DriversJson(*stats_) + "}";
    } else {
        j += "null";
    }
    // The total is put together when it is read: the sessions finished on earlier connections plus
    // those of the present view.
    counters_.CallsCompleted = completedEarlier_ + view_.ClosedAfterOpening();
    const Counters& c = counters_;
    j += Format(",\"counters\":{\"offered\":%llu,\"completed\":%llu,\"failed\":%llu,\"log_lines\":%llu,"
                "\"reconnects\":%llu,\"config_clients\":%lld}",
                static_cast<unsigned long long>(c.CallsOffered), static_cast<unsigned long long>(c.CallsCompleted),
                static_cast<unsigned long long>(c.CallsFailed), static_cast<unsigned long long>(c.LogLines),
                static_cast<unsigned long long>(c.Reconnects), static_cast<long long>(c.ConfigClients));
    j += ",\"sessions\":[";
    bool first = true;
    for (const auto& [id, s] : view_.Sessions()) {
        j += (first ? "" : ",") + Format("{\"session\":%d,\"node\":%d,", id, s.Node) +
             "\"scenario\":" + JsonQuote(Utf8(s.Scenario)) + ",\"step\":" + JsonQuote(Utf8(s.Step)) +
             ",\"since\":" + JsonQuote(s.Since) + "}";
        first = false;
    }
    j += "],\"nodes\":[";
    first = true;
    for (const auto& [node, n] : view_.Nodes()) {
        // A node does not keep the step itself, so it is looked up through its session. A free
        // node has session 0, which is not in the table, and gets an empty step.
        const auto it = view_.Sessions().find(n.Session);
        const std::string step = it == view_.Sessions().end() ? "" : it->second.Step;
        j += (first ? "" : ",") + Format("{\"node\":%d,\"session\":%d,", node, n.Session) +
             "\"scenario\":" + JsonQuote(Utf8(n.Scenario)) + ",\"step\":" + JsonQuote(Utf8(step)) +
             ",\"since\":" + JsonQuote(n.Since) + "}";
        first = false;
    }
    j += "],\"scenarios\":[";
    first = true;
    for (const ScenarioRow& row : scenarios_) {
        j += std::string(first ? "" : ",") + "{\"id\":" + JsonQuote(Utf8(row.Id)) + ",\"library\":" +
             JsonQuote(Utf8(row.Library)) + ",\"scenario\":" + JsonQuote(Utf8(row.Scenario)) + ",\"state\":" +
             JsonQuote(Utf8(row.State)) + "}";
        first = false;
    }
    j += "],\"samples\":[";
    first = true;
    for (const Sample& s : samples_) {
        // Samples go as bare arrays of second, calls and latency, which keeps 300 of them short.
        j += Format("%s[%lld,%u,%d]", first ? "" : ",", static_cast<long long>(s.Second), s.Calls, s.LatencyMs);
        first = false;
    }
    return j + "]}";
}

// The newest lines, oldest first: with 500 kept and a limit of 100 the copy starts at index 400.
std::vector<std::string> ConsoleState::RecentLog(size_t limit) {
    std::lock_guard g(lock_);
    const size_t from = log_.size() > limit ? log_.size() - limit : 0;
    return {log_.begin() + static_cast<std::ptrdiff_t>(from), log_.end()};
}

// Returns at once if something changed since seen, otherwise after a change, a stop or the
// timeout. The result is what to pass next time; after a timeout it equals seen.
uint64_t ConsoleState::WaitChange(uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock g(lock_);
    changed_.wait_for(g, timeout, [&] { return generation_ != seen || stop_; });
    return generation_;
}

// seenLog is a running line number, 0 or the value left by an earlier call. With 1200 lines
// received and 500 kept, first is 700: a reader at 1190 gets the last 10, while one at 650 is
// moved up to 700 and misses the 50 already dropped.
std::vector<std::string> ConsoleState::LogSince(uint64_t& seenLog) {
    std::lock_guard g(lock_);
    const uint64_t first = logCount_ - log_.size();
    if (seenLog < first) seenLog = first;
    std::vector<std::string> lines(log_.begin() + static_cast<std::ptrdiff_t>(seenLog - first), log_.end());
    seenLog = logCount_;
    return lines;
}

// Text in the Prometheus exposition format.
std::string ConsoleState::MetricsText() {
    std::lock_guard g(lock_);
    std::string t;
    auto metric = [&](const char* name, const char* type, const char* help, const std::string& value) {
        t += Format("# HELP %s %s\n# TYPE %s %s\n%s %s\n", name, help, name, type, name, value.c_str());
    };
    counters_.CallsCompleted = completedEarlier_ + view_.ClosedAfterOpening();
    const Counters& c = counters_;
    metric("udivozu_calls_offered_total", "counter", "Calls the engine opened or tried to open a session for.",
           std::to_string(c.CallsOffered));
    metric("udivozu_calls_completed_total", "counter", "Call sessions that ended.", std::to_string(c.CallsCompleted));
    metric("udivozu_calls_failed_total", "counter", "Calls for which no session could be opened.",
           std::to_string(c.CallsFailed));
    metric("udivozu_reconnects_total", "counter", "Times the server link left the ready state or the console's link dropped.",
           std::to_string(c.Reconnects));
    metric("udivozu_log_lines_total", "counter", "Log lines received since the console started.",
           std::to_string(c.LogLines));
    metric("udivozu_console_connected", "gauge", "1 while the console is connected to the configuration port.",
           connected_ ? "1" : "0");
    metric("udivozu_up", "gauge", "1 while the service answers on its configuration port.", connected_ ? "1" : "0");
    // The service's own gauges only while it is there to say them: none is better than a stale one.
    if (!connected_) return t;
    // The service's own number is preferred; without statistics the sessions known from the log
    // and events are counted. A negative number is raised to 0, since the cast would make it huge.
    const size_t open = stats_ ? static_cast<size_t>(std::max(0, stats_->Sessions)) : view_.Sessions().size();
    metric("udivozu_sessions_open", "gauge", "Open scenario sessions.", std::to_string(open));
    int64_t held = 0;
    // Nodes stay in the table after their session ends, so those with a session other than 0 are
    // counted, not the table's size.
    for (const auto& [node, n] : view_.Nodes()) held += n.Session != 0;
    metric("udivozu_nodes_served", "gauge", "Nodes held by sessions.", std::to_string(held));
    metric("udivozu_link_state", "gauge", "Server link: 0 connecting, 1 registering, 2 ready, -1 unknown.",
           std::to_string(link_));
    metric("udivozu_config_clients", "gauge", "Clients of the configuration port, the console included.",
           std::to_string(c.ConfigClients));
    // These have one value per driver under a single heading, which the helper above cannot write.
    if (stats_) {
        t += "# HELP udivozu_tariff_driver_ready 1 for a tariff driver that answers.\n"
             "# TYPE udivozu_tariff_driver_ready gauge\n";
        for (int i = 0; i < 4; ++i)
            t += Format("udivozu_tariff_driver_ready{driver=\"%d\"} %d\n", i, stats_->Drivers[i].Present ? 1 : 0);
        t += "# HELP udivozu_tariff_records_written Call detail records a driver has written.\n"
             "# TYPE udivozu_tariff_records_written gauge\n";
        for (int i = 0; i < 4; ++i)
            t += Format("udivozu_tariff_records_written{driver=\"%d\"} %d\n", i, stats_->Drivers[i].Written);
    }
    return t;
}

// The caller must not hold lock_. changeLock_ lets one change through at a time, because there is
// one set of fragments and one answer.
std::string ConsoleState::Change(const std::string& message, std::vector<std::string> needles, bool& ok) {
    ok = false;
    std::lock_guard one(changeLock_);
    std::shared_ptr<CfgConnection> conn;
    {
        std::lock_guard g(lock_);
        conn = conn_;
        // Set before the message is sent: the answering line may be handled by the other thread
        // before Send returns.
        changeNeedles_ = std::move(needles);
        changeLine_.reset();
    }
    if (!conn || !conn->Send(message)) return "not connected to the service";
    std::unique_lock g(lock_);
    // The wait can also end through stop_ with no line found, hence the second test.
    if (!changed_.wait_for(g, 5s, [&] { return changeLine_.has_value() || stop_; }) || !changeLine_) {
        // Otherwise a late answer would still be stored as the result of a change already given
        // up.
        changeNeedles_.clear();
        return "no answer from the service in time";
    }
    // A refusal is an answer too: its line is returned as the text, with ok left false.
    ok = changeLine_->find("Result=OK") != std::string::npos;
    return *changeLine_;
}

std::string ConsoleState::ChangeScenario(int32_t id, const std::string& paramsUtf8, bool& ok) {
    return Change(Code(6, Le32(id) + std::string(1, '\0') + ParamsFromPage(paramsUtf8)),
                  {"[CFGServer] Mod Scenario: ClientID=", Format(", ScnIndex=%d,", id)}, ok);
}

std::string ConsoleState::AddScenario(int32_t id, const std::string& nameUtf8, const std::string& paramsUtf8,
                                      bool& ok) {
    // The zero byte ends the name, so the parameters can follow without a length; a change sends
    // the same layout with no name.
    return Change(Code(7, Le32(id) + varn::cp1251::FromUtf8(nameUtf8) + std::string(1, '\0') + ParamsFromPage(paramsUtf8)),
                  {"[CFGServer] Add Scenario: ClientID=", Format(", ScnIndex=%d,", id)}, ok);
}

}  // namespace udivozu
