// The switching hardware as the simulated server plays it: the line state of every node and the
// events the switch answers each hardware command with. Shared by central-sim (script runs) and
// load-gen (call load); each host decides when a reaction goes out and what a violation costs.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "link_records.h"

namespace varn::sim {

class SwitchModel {
public:
    enum class Line : uint8_t { Idle, Ringing, Online, Dialling, Dialled, Answered, Busy, Connected, Conference };
    enum class Outcome : uint8_t { Answer, Busy, NoAnswer };
    struct Node {
        Line line = Line::Idle;
        int32_t peer = -1;
        int32_t callId = 0;
        bool numberStored = false;
        Outcome outcome = Outcome::Answer;
        uint8_t busyCause = 0;
        uint64_t voiceToken = 0;
    };

    // An event the switch owes the service once its delay has passed. Node events fit in `bytes`;
    // the rare longer ones (conference member lists, modem echoes) travel in `message`.
    struct Reaction {
        // Conference: a live report of the conference numbered `node`, with its members as they
        // are when it goes out.
        enum class Kind : uint8_t { Event, VoiceStart, VoiceEnd, Dial, Conference } kind = Kind::Event;
        int32_t node = -1;
        uint64_t token = 0;   // VoiceStart / VoiceEnd: the phrase it belongs to
        uint8_t len = 0;
        std::array<char, 16> bytes{};
        std::string message;
    };

    class Host {
    public:
        virtual ~Host() = default;
        // The reaction is to be handed to fire() after delayMs (at once when 0 or less).
        virtual void schedule(int64_t delayMs, Reaction&& r) = 0;
        virtual void violation(const std::string& what) = 0;
        virtual bool owned(int32_t node) const = 0;
        // A command for a node the service does not own.
        virtual void notOwned(const std::string& what) = 0;
        // Lines whose answer is msOnline rather than msAnswer (telephone sets and the like).
        virtual bool answersOnline(int32_t node) const = 0;
        virtual int64_t commandDelayMs(uint8_t command) const = 0;
        virtual int64_t answerDelayMs() const = 0;
        virtual int64_t fragmentMs() const = 0;
        virtual bool autoReact() const = 0;
    };

    // One hardware command (message 8, whole payload) from the service.
    void onCommand(std::string_view p, Host& host);
    // Appends the payload of a reaction whose time has come to out; false when it was overtaken
    // (the phrase was stopped, the dialled line changed meanwhile).
    bool fire(const Reaction& r, std::string& out, Host& host);
    // A number dialled on the node ends after the answer delay as its outcome says.
    void dial(int32_t n, Host& host);
    // The line went on-hook: it leaves its conferences, and each reports its remaining members.
    void leaveConferences(int32_t n, Host& host);

    // A conference of the switch: its members in the order they joined, some only listening.
    struct Conference {
        std::vector<int32_t> members;
        std::vector<int32_t> listening;
    };
    const std::map<int32_t, Conference>& conferences() const { return conferences_; }

    Node& node(int32_t n) { return nodes_[size_t(n)]; }
    const Node& node(int32_t n) const { return nodes_[size_t(n)]; }
    static bool validNode(int64_t n) { return n >= 0 && n < kNodeCount; }

private:
    void later(Host& host, int64_t delayMs, std::string_view payload);

    std::vector<Node> nodes_ = std::vector<Node>(size_t(kNodeCount));
    void report(Host& host, int64_t delayMs, int32_t conf);

    std::map<int32_t, Conference> conferences_;
    uint64_t voiceSeq_ = 0;
};

}  // namespace varn::sim
