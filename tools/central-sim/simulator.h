// The simulated central server: listens like the real one, registers the service, describes its
// channels, owns the nodes, offers calls, plays the switching hardware, runs a call-flow script
// and records everything it receives and sends.
#pragma once

#include <asio.hpp>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "link_records.h"
#include "switch_model.h"

namespace varn::sim {

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 24000;
    int controlPort = -1;         // -1: no control socket; 0: ephemeral
    std::string recordFile;
    bool echo = false;            // the record also goes to stdout
    size_t hexLimit = 128;        // 0: whole payloads
    bool linger = false;          // keep serving after the script ended
};

// What a scripted expectation looks for among the entries received from the service.
struct Matcher {
    enum class Kind { Connect, Disconnect, Message, Command, Register, Owner, Hex, Prefix, Request, Voice };
    Kind kind = Kind::Message;
    int code = -1;                // message code or command code
    int sub = -1;                 // second byte
    int32_t node = INT32_MIN;
    int32_t peer = INT32_MIN;     // cmConnect: the other node
    int mode = -1;                // cmConnect mode byte, message 7 mode
    int32_t conf = INT32_MIN;
    int format = 0;               // registration: 1 new, 2 old
    std::string bytes;            // Hex/Prefix payload, Command operand prefix after the node
    std::string contains;         // Request: text the request holds
    std::string service;          // only from this declared service ("on NAME expect ..."); empty: any
    std::string text;             // as written, for the record
};

class Simulator : private SwitchModel::Host {
public:
    Simulator(asio::io_context& io, Options opt);
    ~Simulator();

    // Compiles script lines and queues them. False (with the line number in err) on a bad line.
    bool loadScript(const std::string& text, std::string& err);
    bool start(std::string& err);
    uint16_t port() const { return port_; }
    uint16_t controlPort() const { return controlPort_; }
    int exitCode() const { return failures_ ? 1 : 0; }
    int failures() const { return failures_; }
    // Ends the run (control "quit", end of script).
    void finish();
    // Ends the run from outside (a signal); a script not yet through counts as a failure.
    void interrupt();

    // Entry points of the link and the control connections.
    class Link;
    class Control;
    void onLinkPacket(Link* link, std::string_view packet);
    void onLinkClosed(Link* link, const std::string& why);
    void onControlLine(const std::shared_ptr<Control>& c, const std::string& line);

private:
    using Clock = std::chrono::steady_clock;
    enum class StepResult { Done, Wait, Fail };
    struct Step {
        int line = 0;
        std::string text;
        std::function<StepResult(Simulator&, std::string& why)> run;
        std::function<void(bool ok, const std::string& why)> done;
    };
    struct Entry {
        enum Type { Message, Connect, Disconnect } type = Message;
        std::string payload;
        bool consumed = false;
        size_t svc = 0;  // the service whose link it came from
    };
    // One service the simulator serves: a script that declares none has one, named "", whose
    // identity is "set ownid" and "set service".
    struct Svc {
        std::string name;
        int32_t ownId = 0, number = 0;  // service 0 takes cfg_'s
        std::shared_ptr<Link> link;
        uint64_t gen = 0;               // counts its links: reactions of an old link are dropped
        bool registered = false;
    };
    // Sets the service that sends go to and checks concern, for one scope.
    class ServiceScope {
    public:
        ServiceScope(Simulator& sim, size_t svc) : sim_(sim), saved_(sim.cur_) { sim.cur_ = svc; }
        ~ServiceScope() { sim_.cur_ = saved_; }
    private:
        Simulator& sim_;
        size_t saved_;
    };
    using Line = SwitchModel::Line;
    using Outcome = SwitchModel::Outcome;
    using Node = SwitchModel::Node;
    struct Config {
        uint32_t version = MakeVersion(2, 15, 101);
        std::vector<int32_t> results{0};
        int32_t ownId = 7;
        int32_t serviceNumber = 3;
        bool trailer = true;
        int32_t aonIndex = 0;
        int32_t category = 0;
        bool autoChannels = true;
        bool autoReady = true;
        bool autoHardware = true;
        bool autoList = true;
        bool autoReact = true;
        bool shortOwnerReports = false;
        bool strict = true;
        bool strictOwnership = false;
        int64_t expectTimeoutMs = 2000;
        int64_t fragmentMs = 100;
        std::map<std::string, int64_t> delays;   // command name or "default", "answer"
        std::string block = std::string(kParamBlockSize, '\0');
    };

    // Script compilation.
    bool compile(const std::vector<std::string>& t, Step& s, std::string& err);
    bool compileMatcher(const std::vector<std::string>& t, size_t& i, Matcher& m, std::string& err);
    bool compileSet(const std::vector<std::string>& t, Step& s, std::string& err);
    bool compileChannel(const std::vector<std::string>& t, Step& s, std::string& err);
    bool compileSend(const std::vector<std::string>& t, Step& s, std::string& err);
    bool compileCaller(const std::vector<std::string>& t, Step& s, std::string& err);
    bool compileMalformed(const std::vector<std::string>& t, Step& s, std::string& err);
    bool compileNotify(const std::vector<std::string>& t, Step& s, std::string& err);
    bool compileWorkstation(const std::vector<std::string>& t, Step& s, std::string& err);
    void enqueue(Step s);
    void advance();
    void stepFinished(bool ok, const std::string& why);

    // Waiting steps.
    struct Waiter {
        enum class Kind { None, Expect, ExpectNo, Sleep, Probe } kind = Kind::None;
        Matcher m;
        size_t from = 0;
        std::string answer;     // Probe: the exact bytes expected
        uint8_t answerCode = 0;
    };
    StepResult beginWait(Waiter w, int64_t ms, std::string& why);
    void checkWaiter(size_t index);
    bool matches(const Matcher& m, const Entry& e) const;
    void endWait(bool ok, const std::string& why);
    void trimLog();

    // The link.
    void accept();
    void reopenListener();
    void send(std::string_view payload);
    void sendRaw(std::string bytes, const std::string& what);
    void sendTo(size_t svc, std::string_view payload);
    void dropLink(const std::string& why);
    bool connected() const { return svcs_[cur_].link != nullptr; }
    int32_t ownId(size_t svc) const { return svc == 0 ? cfg_.ownId : svcs_[svc].ownId; }
    int32_t serviceNumber(size_t svc) const { return svc == 0 ? cfg_.serviceNumber : svcs_[svc].number; }
    // The index of a declared service, or -1.
    int serviceIndex(const std::string& name) const;
    // The connected service known by that identifier, or -1.
    int serviceByOwnId(int32_t id) const;
    std::string label(size_t svc) const { return servicesDeclared_ ? "[" + svcs_[svc].name + "] " : std::string(); }
    void record(const char* dir, const std::string& text, std::string_view bytes = {}, bool hex = false);
    void violation(const std::string& what) override;
    void fail(const std::string& what);
    void after(int64_t ms, std::function<void()> fn);
    int64_t delayFor(std::string_view what) const;
    // Sends payload every interval for a duration in the background; ends early with the link.
    // Late timer runs send what has fallen due, so the rate holds on a loaded machine.
    struct Flood {
        std::string payload;
        int64_t everyMs = 1;
        int64_t total = 0;
        int64_t sent = 0;
        Clock::time_point start;
    };
    void startFlood(std::string payload, int64_t everyMs, int64_t forMs);
    void floodStep(const std::shared_ptr<Flood>& f);

    // Server behaviour.
    void onPayload(std::string_view p);
    void onRegistration(std::string_view p);
    void onOwnerRequest(std::string_view p);
    void onNodeRequest(std::string_view p);
    void onCommand(std::string_view p);
    // Subscriptions (9/0x15, 9/0x17, 9/0x12, 9/0x13, 12/0, 12/2) and their sessions.
    void onSubscription(std::string_view p);
    void sendWorkstations();
    // Server message 17 from a service: routed to the service it names.
    void onSessionMessage(std::string_view p);
    void sendChannels();
    void sendChannelList();
    void setOwner(int32_t node, int32_t owner, bool report);
    bool answersWithOnline(int32_t node) const;
    Node& node(int32_t n) { return model_.node(n); }

    // The switch model's view of this server.
    void schedule(int64_t delayMs, SwitchModel::Reaction&& r) override;
    bool owned(int32_t node) const override { return owners_[size_t(node)] == ownId(cur_); }
    void notOwned(const std::string& what) override;
    bool answersOnline(int32_t node) const override { return answersWithOnline(node); }
    int64_t commandDelayMs(uint8_t command) const override;
    int64_t answerDelayMs() const override { return delayFor("answer"); }
    int64_t fragmentMs() const override { return cfg_.fragmentMs; }
    bool autoReact() const override { return cfg_.autoReact; }
    static bool validNode(int64_t n) { return n >= 0 && n < kNodeCount; }

    asio::io_context& io_;
    Options opt_;
    Config cfg_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::tcp::acceptor controlAcceptor_;
    bool listening_ = false;
    uint16_t port_ = 0;
    uint16_t controlPort_ = 0;
    std::vector<Svc> svcs_ = std::vector<Svc>(1);
    bool servicesDeclared_ = false;
    size_t cur_ = 0;                  // the service of the running step, packet or reaction
    std::string compilingService_;    // the NAME of an "on NAME ..." line being compiled
    std::ofstream recordFile_;
    Clock::time_point t0_ = Clock::now();

    std::deque<Step> steps_;
    bool stepRunning_ = false;
    bool scriptLoaded_ = false;
    bool finished_ = false;
    Waiter waiter_;
    std::unique_ptr<asio::steady_timer> waitTimer_;
    Step current_;

    std::vector<Entry> log_;
    size_t cursor_ = 0;
    int failures_ = 0;

    std::map<int32_t, ChannelDef> channels_;
    std::vector<int32_t> owners_ = std::vector<int32_t>(size_t(kNodeCount), -1);
    SwitchModel model_;
    size_t registrations_ = 0;
    // Sessions subscribed to the call, connection and conference manager.
    std::array<std::set<int32_t>, 3> subscribers_;
    // Workstation records (128 bytes each) in the order the script defined them.
    std::vector<std::pair<int32_t, std::string>> workstations_;
    std::vector<std::weak_ptr<Control>> controls_;
};

}  // namespace varn::sim
