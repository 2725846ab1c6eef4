// One call handed to an application over its own connection. Everything a session does runs on
// its strand of the library's I/O threads: the engine's threads only queue copies of their
// messages (Post) and return, and every system call is made from here.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <memory>
#include <string>

#include "json.h"
#include "varn_sdk.h"

namespace remote {

struct Settings {
    std::string app;                // host:port, or unix:PATH
    uint32_t connectTimeoutMs = 3000;
    uint32_t commandTimeoutMs = 10000;
    std::string fallbackPhrase;     // phrase identifiers; empty: none
    bool playOnes = true;
    int32_t aonIndex = -1, category = -1;  // InCall.AONIndex, InCall.Category: a dial's defaults
};

// Reads App, ConnectTimeout, CommandTimeout, FallbackPhrase, PlayOnes from a Params text.
Settings ReadSettings(std::string_view params);

class Session : public std::enable_shared_from_this<Session> {
public:
    // `ended` is called on the strand once the session has been destroyed in the engine.
    Session(asio::io_context& io, int32_t id, int32_t scenarioIndex, VarnSysCall sysCall, Settings settings,
            std::string sessionLine, int32_t node, std::function<void(int32_t)> ended);
    void Start();
    // From any thread: a copy of a message record for the strand.
    void Post(uint32_t code, std::string record);
    // The library is unloading: close the connection, nothing more.
    void Shutdown();

private:
    enum class Wait { None, Answer, Play, Collect, Hangup };
    enum class Fallback { None, Answering, Playing, Closing };
    using Stream = asio::generic::stream_protocol::socket;

    void Connected(const asio::error_code& ec);
    void ReadNext();
    void Send(std::string line);
    void WriteNext();
    void OnEvent(uint32_t code, const std::string& record);
    void OnLine(std::string_view line);
    void Command(const Json& cmd, const std::string& id);
    void Reply(const std::string& id, int32_t result, int32_t error, const std::string& extra = {});
    void FinishWait(int32_t result, int32_t error, const std::string& extra = {});
    void ArmCommandTimer();
    void StartWaitTimer(uint32_t ms);
    bool CollectKey(const std::string& key);
    void CollectCheck();
    void CollectTimer(uint32_t ms);
    void Fault(const std::string& reason);
    void HangUpLine();
    void End(const std::string& reason, bool release);
    void Close();
    void Log(const std::string& text);
    int32_t Call(uint32_t code, void* data, int32_t* error = nullptr);
    int32_t Channel(uint32_t code, const uint16_t* phrases, size_t count, int32_t* error = nullptr);
    bool PlayText(const std::string& phrases, int32_t* error);

    asio::io_context& io_;
    asio::strand<asio::io_context::executor_type> strand_;
    Stream socket_;
    asio::steady_timer connectTimer_, commandTimer_, waitTimer_, collectTimer_;
    asio::streambuf input_;
    std::deque<std::string> output_;
    std::string sending_;  // the write in flight
    const int32_t id_, scenarioIndex_;
    const VarnSysCall sysCall_;
    const Settings settings_;
    std::string sessionLine_;
    int32_t node_;
    std::function<void(int32_t)> ended_;
    bool connected_ = false, closed_ = false, over_ = false, answered_ = false, writing_ = false;
    Fallback fallback_ = Fallback::None;
    Wait wait_ = Wait::None;
    std::string waitId_;
    std::string reason_;  // why the session ends after a fault
    std::set<uint32_t> oneShotTimers_;  // one-shot timers of the application not fired yet
    int appTimers_ = 0;
    // Keys pressed while no collect ran, and the collect's state.
    std::string keys_;
    struct Collect {
        std::string digits, terminators, reason;
        int64_t max = 1;
        uint32_t firstMs = 5000, betweenMs = 5000;
        bool prompting = false;
    } collect_;
};

}  // namespace remote
