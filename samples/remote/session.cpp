/*
 * Runs one session as a state machine between the application's socket and the system call
 * interface. Start queues the session line and connects; from then on ReadNext hands each line to
 * OnLine and Command, while Post brings message records to OnEvent. wait_ and waitId_ hold the one
 * command whose reply is still owed, settled by an event or a timer. When the application fails,
 * Fault sets fallback_, and events and waitTimer_ then lead the call to its end. over_ marks the
 * session as ended and closed_ its socket as closed. All handlers run on strand_, so this state
 * needs no lock.
 */
#include "session.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/cp1251.h"
#include "protocol.h"
#include "scenario_library.h"

namespace remote {

namespace {

// How long the line may take to report what a command waits for.
constexpr uint32_t kAnswerWaitMs = 10000;
constexpr uint32_t kHangUpWaitMs = 5000;
// Ten minutes, the upper bound for a play whose end is not reported.
constexpr uint32_t kPhraseWaitMs = 600000;
// A system call record from the application: at most this long, and room after it for what
// commands write back beyond the length they were given.
constexpr size_t kMaxSyscallRecord = 65536;
constexpr size_t kSyscallSlack = 1024;

// -1 stands for a session without a call; everything outside 0 to 7679 is treated the same way.
bool ValidNode(int32_t node) { return node >= 0 && node < 7680; }

// Accepts a whole decimal number from 1 to 86400000, which is one day. Anything else falls back
// silently: "2500" gives 2500, while "0", "-5" and "3s" give the fallback.
uint32_t Millis(std::string_view params, std::string_view name, uint32_t fallback) {
    const std::string v = ParamValue(params, name);
    if (v.empty()) return fallback;
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    if (!end || *end != '\0' || n <= 0 || n > 86400000) return fallback;
    return static_cast<uint32_t>(n);
}

// Phrase identifiers from "1,2 3" into `out`; false when one is not a number in range.
bool ParsePhrases(const std::string& text, std::vector<uint16_t>& out) {
    out.clear();
    std::string item;
    // Runs one step past the end and treats that as a comma, so the last item is stored by the
    // same code as the others. Repeated separators leave an empty item and are skipped.
    for (size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : ',';
        if (c == ',' || c == ' ' || c == ';') {
            if (item.empty()) continue;
            char* end = nullptr;
            const long n = std::strtol(item.c_str(), &end, 10);
            // VARN_VOICE_END is itself out of range, because Channel writes it as the mark that
            // ends the list.
            if (!end || *end != '\0' || n < 0 || n >= static_cast<long>(VARN_VOICE_END)) return false;
            out.push_back(static_cast<uint16_t>(n));
            item.clear();
        } else {
            item += c;
        }
    }
    // An empty text is accepted with an empty list; PlayText tests for that itself.
    return out.size() <= VARN_VOICE_VALUES;
}

// Phrase identifiers of a JSON array; false on anything else.
bool PhraseArray(const Json* value, std::vector<uint16_t>& out) {
    out.clear();
    if (!value || value->type != Json::Type::Array || value->items.size() > VARN_VOICE_VALUES) return false;
    for (const Json& item : value->items) {
        // `integral` is false for numbers written with a fraction or exponent, so 5 is accepted
        // and 5.0 is not.
        if (item.type != Json::Type::Number || !item.integral || item.integer < 0 || item.integer >= VARN_VOICE_END)
            return false;
        out.push_back(static_cast<uint16_t>(item.integer));
    }
    return true;
}

// Inserts ready-made members before the closing brace: {"id":1} with "timer":5 becomes
// {"id":1,"timer":5}. The object needs at least one member already, or the comma would come first;
// `extra` comes without braces.
std::string WithMembers(std::string object, const std::string& extra) {
    if (extra.empty()) return object;
    object.pop_back();
    return object + "," + extra + "}";
}

using sample::NewRecord;
using sample::PutText;

}  // namespace

Settings ReadSettings(std::string_view params) {
    Settings s;
    s.app = ParamValue(params, "App");
    if (s.app.empty()) s.app = "127.0.0.1:4573";
    s.connectTimeoutMs = Millis(params, "ConnectTimeout", 3000);
    s.commandTimeoutMs = Millis(params, "CommandTimeout", 10000);
    s.fallbackPhrase = ParamValue(params, "FallbackPhrase");
    // Only an explicit "0" turns this off; a missing line leaves it on.
    s.playOnes = ParamValue(params, "PlayOnes") != "0";
    const std::string aon = ParamValue(params, "InCall.AONIndex"), category = ParamValue(params, "InCall.Category");
    // atoi gives 0 for text that is not a number, unlike Millis, which keeps the default. A
    // missing line leaves the field's initial value.
    if (!aon.empty()) s.aonIndex = std::atoi(aon.c_str());
    if (!category.empty()) s.category = std::atoi(category.c_str());
    return s;
}

// Socket and timers are built on strand_, which keeps their handlers from running at the same
// time. input_ has room for the longest line plus its newline. Nothing is started here, because
// shared_from_this works only once a shared_ptr owns the session; Start does that.
Session::Session(asio::io_context& io, int32_t id, int32_t scenarioIndex, VarnSysCall sysCall, Settings settings,
                 std::string sessionLine, int32_t node, std::function<void(int32_t)> ended)
    : io_(io),
      strand_(asio::make_strand(io)),
      socket_(strand_),
      connectTimer_(strand_),
      commandTimer_(strand_),
      waitTimer_(strand_),
      collectTimer_(strand_),
      input_(kMaxLineBytes + 1),
      id_(id),
      scenarioIndex_(scenarioIndex),
      sysCall_(sysCall),
      settings_(std::move(settings)),
      sessionLine_(std::move(sessionLine)),
      node_(node),
      ended_(std::move(ended)) {}

void Session::Start() {
    asio::post(strand_, [self = shared_from_this()] {
        Session& s = *self;
        // connected_ is still false, so this only queues the line; Connected writes it.
        s.Send(s.sessionLine_);
        asio::generic::stream_protocol::endpoint endpoint;
        std::string app = s.settings_.app;
        asio::error_code ec;
        // A prefix test: "unix:/run/app" connects to the local socket /run/app.
        if (app.rfind("unix:", 0) == 0) {
#if defined(ASIO_HAS_LOCAL_SOCKETS)
            endpoint = asio::local::stream_protocol::endpoint(app.substr(5));
#else
            ec = asio::error::operation_not_supported;
#endif
        } else {
            // HOST:PORT with a numeric address (or localhost): nothing may wait on a name service here.
            const size_t colon = app.rfind(':');
            // The last colon splits, so "[::1]:4573" gives the host "[::1]", whose brackets are
            // removed below, and the port 4573. Without a colon the whole text is a port on
            // 127.0.0.1.
            std::string host = colon == std::string::npos ? "127.0.0.1" : app.substr(0, colon);
            const std::string port = colon == std::string::npos ? app : app.substr(colon + 1);
            if (host.empty() || host == "localhost") host = "127.0.0.1";
            if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
            char* end = nullptr;
            const long n = std::strtol(port.c_str(), &end, 10);
            const asio::ip::address address = asio::ip::make_address(host, ec);
            // A bad port is put into the same error as a bad address, so one check below reports
            // both.
            if (!ec && (!end || *end != '\0' || port.empty() || n <= 0 || n > 65535)) ec = asio::error::invalid_argument;
            if (!ec) endpoint = asio::ip::tcp::endpoint(address, static_cast<uint16_t>(n));
        }
        if (ec) return s.Fault("application address \"" + app + "\" not usable (" + ec.message() + ")");
        s.connectTimer_.expires_after(std::chrono::milliseconds(s.settings_.connectTimeoutMs));
        s.connectTimer_.async_wait([self](const asio::error_code& e) {
            // The timer may expire just as the connection is made and its handler run afterwards;
            // connected_ keeps it from closing a working socket.
            if (!e && !self->connected_) {
                asio::error_code ignored;
                self->socket_.close(ignored);  // the connect ends with operation_aborted
            }
        });
        s.socket_.async_connect(endpoint, [self](const asio::error_code& e) { self->Connected(e); });
    });
}

// The strand runs posted handlers in order, so a session sees its messages in the order they were
// posted.
void Session::Post(uint32_t code, std::string record) {
    asio::post(strand_, [self = shared_from_this(), code, record = std::move(record)] { self->OnEvent(code, record); });
}

void Session::Shutdown() {
    asio::post(strand_, [self = shared_from_this()] {
        // Set first, so that handlers still to come return at once. Unlike End, this makes no
        // system calls and sends no end line.
        self->over_ = true;
        self->Close();
    });
}

void Session::Connected(const asio::error_code& ec) {
    connectTimer_.cancel();
    // The session may have ended or failed while the connect was under way; its result no longer
    // matters then.
    if (over_ || fallback_ != Fallback::None) return;
    if (ec) {
        // With the other cases returned above, an aborted connect means that connectTimer_ closed
        // the socket, so the log names the time-out instead.
        const std::string why = ec == asio::error::operation_aborted
                                    ? "no connection within " + std::to_string(settings_.connectTimeoutMs) + " ms"
                                    : ec.message();
        return Fault("application " + settings_.app + " not reachable (" + why + ")");
    }
    // Must be set before ArmCommandTimer, which does nothing without a connection.
    connected_ = true;
    ArmCommandTimer();  // the session line asks for the first command
    WriteNext();
    ReadNext();
}

void Session::ReadNext() {
    asio::async_read_until(socket_, input_, '\n', [self = shared_from_this()](const asio::error_code& ec, size_t n) {
        Session& s = *self;
        if (s.closed_ || s.over_ || s.fallback_ != Fallback::None) return;
        if (ec) {
            // not_found means that input_ is full and holds no newline, which is how the line
            // limit is enforced.
            if (ec == asio::error::not_found)
                return s.Fault("a line of more than " + std::to_string(kMaxLineBytes) + " bytes from the application");
            return s.Fault("connection to the application lost (" +
                           std::string(ec == asio::error::eof ? "closed by the application" : ec.message()) + ")");
        }
        // n counts the newline, so one byte less is taken. Bytes behind it stay in input_ and
        // serve the next read.
        std::string line(asio::buffers_begin(s.input_.data()), asio::buffers_begin(s.input_.data()) + n - 1);
        s.input_.consume(n);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        s.OnLine(line);
        // OnLine may have closed the socket, and then no further read may be started.
        if (!s.closed_) s.ReadNext();
    });
}

// Lines sent before the connection exists stay in output_ until Connected calls WriteNext.
void Session::Send(std::string line) {
    if (closed_) return;
    output_.push_back(std::move(line) + "\n");
    if (connected_) WriteNext();
}

void Session::WriteNext() {
    // One write at a time: a second async_write on the same socket could mix its bytes into the
    // first. Lines that arrive meanwhile wait in output_.
    if (writing_ || output_.empty() || closed_) return;
    // Everything queued goes out in one write: one system call for a burst of events.
    writing_ = true;
    sending_.clear();
    // sending_ is a member because the buffer must live until the write's handler has run; new
    // lines go to output_ and never touch it.
    for (const std::string& line : output_) sending_ += line;
    output_.clear();
    asio::async_write(socket_, asio::buffer(sending_), [self = shared_from_this()](const asio::error_code& ec, size_t) {
        Session& s = *self;
        s.writing_ = false;
        if (s.closed_) return;
        if (ec) {
            if (!s.over_) s.Fault("connection to the application lost (" + ec.message() + ")");
            return;
        }
        // End leaves the socket open for its last line, and this is where it gets closed, once
        // nothing is queued.
        if (s.output_.empty() && s.over_) return s.Close();  // the end line is out
        s.WriteNext();
    });
}

// Drops whatever is still unsent. waitTimer_ and collectTimer_ are left alone on purpose: a
// hang-up in progress still needs waitTimer_ to end the session after the socket is gone.
void Session::Close() {
    if (closed_) return;
    closed_ = true;
    output_.clear();
    asio::error_code ignored;
    connectTimer_.cancel();
    commandTimer_.cancel();
    socket_.shutdown(Stream::shutdown_both, ignored);
    socket_.close(ignored);
}

// The record is a header of VARN_LOG_TEXT_OFFSET bytes, the text and a final zero, with the total
// length in its first field. A text of 5 bytes makes the offset plus 6.
void Session::Log(const std::string& text) {
    std::string rec(VARN_LOG_TEXT_OFFSET + text.size() + 1, '\0');
    std::memcpy(rec.data() + VARN_LOG_TEXT_OFFSET, text.data(), text.size());
    const uint32_t length = static_cast<uint32_t>(rec.size());
    std::memcpy(rec.data(), &length, sizeof length);
    Call(VARN_SYS_LOG_TEXT, rec.data());
}

// The interface is always given a place for the error number, so callers that do not want it may
// leave it out.
int32_t Session::Call(uint32_t code, void* data, int32_t* error) {
    int32_t ignored = 0;
    return sysCall_(scenarioIndex_, id_, code, data, 0, 0, error ? error : &ignored);
}

int32_t Session::Channel(uint32_t code, const uint16_t* phrases, size_t count, int32_t* error) {
    auto rec = NewRecord<VarnCmdChannel>();
    rec.Node = node_;
    for (size_t i = 0; i < count && i < VARN_VOICE_VALUES; ++i) rec.Voice[i] = phrases[i];
    // A list that fills the array has no end mark; a shorter one, even an empty one, gets it right
    // after its last phrase.
    if (count < VARN_VOICE_VALUES) rec.Voice[count] = VARN_VOICE_END;
    rec.PlayOnes = settings_.playOnes ? 1 : 0;
    return Call(code, &rec, error);
}

void Session::ArmCommandTimer() {
    // The time-out runs only when the next move is the application's: not while a command still
    // waits for the line, nor while one of its one-shot timers is pending.
    if (over_ || fallback_ != Fallback::None || !connected_ || wait_ != Wait::None || appTimers_ > 0) return;
    // Setting a new expiry aborts the wait already pending, so there is at most one time-out; the
    // aborted handler returns on its error code.
    commandTimer_.expires_after(std::chrono::milliseconds(settings_.commandTimeoutMs));
    commandTimer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (ec) return;
        self->Fault("no command from the application within " + std::to_string(self->settings_.commandTimeoutMs) + " ms");
    });
}

void Session::StartWaitTimer(uint32_t ms) {
    waitTimer_.expires_after(std::chrono::milliseconds(ms));
    waitTimer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        Session& s = *self;
        if (ec || s.over_) return;
        // One timer serves the fallback steps and the waiting commands. fallback_ is looked at
        // first, since wait_ no longer counts once the application has failed.
        switch (s.fallback_) {
        case Fallback::Answering: return s.End(s.reason_, true);
        case Fallback::Playing: return s.HangUpLine();
        case Fallback::Closing: return s.End(s.reason_, true);
        case Fallback::None: break;
        }
        switch (s.wait_) {
        // A hang-up that is not confirmed in time is still answered as done, and the session ends
        // with its channel released.
        case Wait::Hangup: {
            s.wait_ = Wait::None;
            s.Reply(s.waitId_, 0, 0);
            return s.End("hangup", true);
        }
        case Wait::None: return;
        default: return s.FinishWait(1, kErrTimeout);
        }
    });
}

// `id` is JSON text already, a number, a quoted string or null, so it goes in raw. `extra` holds
// further members in the form WithMembers takes.
void Session::Reply(const std::string& id, int32_t result, int32_t error, const std::string& extra) {
    Send(WithMembers(ObjectWriter().Raw("id", id).Int("result", result).Raw("error", ErrorObject(error)).Done(), extra));
}

// Settles the waiting command, if there is one, and so gives it one reply however many events
// follow.
void Session::FinishWait(int32_t result, int32_t error, const std::string& extra) {
    if (wait_ == Wait::None) return;
    // Cleared before ArmCommandTimer is called, which would otherwise see a command still waiting
    // and not start.
    wait_ = Wait::None;
    waitTimer_.cancel();
    collectTimer_.cancel();
    Reply(waitId_, result, error, extra);
    ArmCommandTimer();
}

void Session::CollectTimer(uint32_t ms) {
    collectTimer_.expires_after(std::chrono::milliseconds(ms));
    collectTimer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        // Covers a timer that had already expired when it was cancelled: by then the collect may
        // be over or decided, and its reason must stay.
        if (ec || self->wait_ != Wait::Collect || !self->collect_.reason.empty()) return;
        self->collect_.reason = "timeout";
        self->CollectCheck();
    });
}

// Returns false when the collect is already decided, so the caller keeps the key for later. A
// terminator ends the input without joining it: with "#" as terminator and max 4, the keys 1, 2, #
// give digits "12" and reason "terminator", while 1, 2, 3, 4 give "1234" and "max_digits".
bool Session::CollectKey(const std::string& key) {
    Collect& c = collect_;
    if (!c.reason.empty()) return false;
    if (c.terminators.find(key) != std::string::npos) c.reason = "terminator";
    else c.digits += key;
    if (c.reason.empty() && static_cast<int64_t>(c.digits.size()) >= c.max) c.reason = "max_digits";
    return true;
}

// Called after each change to the collect: it either replies or starts the timer for the next key.
void Session::CollectCheck() {
    Collect& c = collect_;
    if (c.prompting) return;  // decided once the prompt has ended
    if (!c.reason.empty()) {
        const std::string extra = ObjectWriter().Str("digits", c.digits).Str("reason", c.reason).Done();
        // The outer braces are cut off, since WithMembers expects bare members.
        return FinishWait(0, 0, extra.substr(1, extra.size() - 2));
    }
    // The first key gets its own time limit; once a digit is there, each further key gets
    // betweenMs, counted anew.
    CollectTimer(c.digits.empty() ? c.firstMs : c.betweenMs);
}

void Session::OnEvent(uint32_t code, const std::string& record) {
    if (over_) return;
    std::string name;
    const std::string line = EventLine(code, record, name);
    VarnNodeRec nodeRec;
    const bool hasNode = ReadRecord(record, nodeRec);
    // Worked out before ONTAKEN may change node_ below, so a message that assigns the node is not
    // yet counted as ours.
    const bool ours = hasNode && nodeRec.Node == node_ && ValidNode(node_);
    if (fallback_ != Fallback::None) {
        // The application is gone: only the line matters now.
        if (!ours) return;
        if (code == VARN_MSG_ONOFFLINE) return End(reason_, true);
        VarnVoiceRec voice;
        // The call has been answered for the fallback: play the phrase now, or hang up if it
        // cannot be played. The end of the phrase then leads to HangUpLine in the branch below.
        if (fallback_ == Fallback::Answering && code == VARN_MSG_ONHOLD) {
            waitTimer_.cancel();
            int32_t error = 0;
            if (!PlayText(settings_.fallbackPhrase, &error)) return HangUpLine();
            fallback_ = Fallback::Playing;
            StartWaitTimer(kPhraseWaitMs);
        } else if (fallback_ == Fallback::Playing && code == VARN_MSG_ONVOICE && ReadRecord(record, voice) && voice.Value == 1) {
            waitTimer_.cancel();
            HangUpLine();
        }
        return;
    }
    // Sent before any wait is settled, so the application reads the event first and then the reply
    // it causes, such as phrase_end before the reply to its play.
    Send(line);
    // A session opened without a node gets one here; a valid node is never replaced.
    if (code == VARN_MSG_ONTAKEN && hasNode && !ValidNode(node_)) node_ = nodeRec.Node;
    if (!ours && code != VARN_MSG_ONTAKEN && (code & 0xFFFF0000u) == 0x10030000u && hasNode) {
        // Another node's report (a dialled or connected party): the application sees it, nothing more.
    } else if (code == VARN_MSG_ONHOLD) {
        if (wait_ == Wait::Answer) FinishWait(0, 0);
    } else if (code == VARN_MSG_ONVOICE) {
        VarnVoiceRec voice;
        if (ReadRecord(record, voice) && voice.Value == 1) {
            if (wait_ == Wait::Play) FinishWait(0, 0);
            else if (wait_ == Wait::Collect && collect_.prompting) {
                // The prompt is over. Keys pressed during it may have decided the collect already,
                // and then CollectCheck replies at once; otherwise the time limit for the next key
                // starts now.
                collect_.prompting = false;
                CollectCheck();
            }
        }
    } else if (code == VARN_MSG_ONDTMF) {
        VarnDigitRec digit;
        if (ReadRecord(record, digit) && digit.Kind == 1) {
            const std::string key = KeyName(digit.Value);
            if (!key.empty()) {
                // A key goes to the running collect if that is still undecided. One pressed after
                // the decision, for example while the prompt is still playing, goes to keys_ for
                // the next collect.
                if (wait_ == Wait::Collect && CollectKey(key)) {
                    collectTimer_.cancel();
                    CollectCheck();
                } else {
                    keys_ += key;
                }
            }
        }
    } else if (code == VARN_MSG_TIMER) {
        VarnTimerRec timer;
        // Only one-shot timers are in the set, so a periodic one firing changes nothing.
        // appTimers_ goes down exactly when an identifier leaves the set.
        if (ReadRecord(record, timer) && oneShotTimers_.erase(timer.TimerID) > 0) --appTimers_;
    } else if (code == VARN_MSG_ONOFFLINE && ours) {
        if (wait_ == Wait::Hangup) {
            wait_ = Wait::None;
            Reply(waitId_, 0, 0);
            return End("hangup", true);
        }
        // Any command still waiting is told that the call ended before the end line goes out.
        FinishWait(1, kErrHangup);
        return End("offline", true);
    } else if (code == VARN_MSG_REDIRECT_HANDOVER) {
        VarnRedirectHandoverRec handover;
        // The call is someone else's now: end without releasing its node.
        if (ReadRecord(record, handover) && handover.Accept == 1) return End("transferred", false);
    }
    if (EventNeedsCommand(name)) ArmCommandTimer();
}

void Session::OnLine(std::string_view text) {
    if (over_) return;
    // Any line stops the time-out, even one that cannot be read; it starts anew once the line has
    // been handled.
    commandTimer_.cancel();
    Json cmd;
    std::string error;
    if (!ParseJson(text, cmd, error) || cmd.type != Json::Type::Object) {
        Send(WithMembers(ObjectWriter().Raw("id", "null").Int("result", 1).Raw("error", ErrorObject(kErrBadLine)).Done(),
                         "\"message\":" + Quote(error.empty() ? "not an object" : error)));
        return ArmCommandTimer();
    }
    const Json* id = cmd.Find("id");
    // Only a number or a string is echoed as the id; anything else, or none, is answered with
    // null.
    const std::string idText = id && (id->type == Json::Type::Number || id->type == Json::Type::String) ? WriteJson(*id) : "null";
    Command(cmd, idText);
    // Does nothing if the command is still waiting or has ended the session.
    ArmCommandTimer();
}

bool Session::PlayText(const std::string& phrases, int32_t* error) {
    std::vector<uint16_t> ids;
    // False without a system call when the list is empty or malformed; callers then go straight to
    // the hang-up.
    if (!ParsePhrases(phrases, ids) || ids.empty()) return false;
    return Channel(VARN_SYS_PLAY_PHRASE, ids.data(), ids.size(), error) == 0;
}

void Session::HangUpLine() {
    waitTimer_.cancel();
    // There is nothing to hang up without a node or before the call was answered, so the session
    // ends right away and End releases the channel.
    if (!ValidNode(node_) || !answered_) return End(reason_, true);
    int32_t error = 0;
    // The result is not looked at: either ONOFFLINE arrives or waitTimer_ ends the session after
    // kHangUpWaitMs.
    Channel(VARN_SYS_CHANNEL_OFF, nullptr, 0, &error);
    fallback_ = Fallback::Closing;
    StartWaitTimer(kHangUpWaitMs);
}

// All failures of the application end up here: no connection, a lost one, an overlong line or no
// command in time. The first one decides, as fallback_ or over_ turns later ones away.
void Session::Fault(const std::string& reason) {
    if (over_ || fallback_ != Fallback::None) return;
    // An application that leaves right after its hangup is done, not failing: the hang-up goes on.
    if (wait_ == Wait::Hangup) return Close();
    Close();
    waitTimer_.cancel();
    collectTimer_.cancel();
    // The waiting command gets no reply, as the socket is closed; without this the fallback would
    // start with an old wait.
    wait_ = Wait::None;
    reason_ = "fault";
    const bool phrase = ValidNode(node_) && !settings_.fallbackPhrase.empty();
    Log("Remote Ses=" + std::to_string(id_) + ": " + reason +
        (phrase ? "; playing the fallback phrase " + settings_.fallbackPhrase + ", then" : ";") +
        (ValidNode(node_) ? " releasing the channel and ending the session" : " ending the session"));
    if (!phrase) {
        fallback_ = Fallback::Closing;
        return HangUpLine();
    }
    int32_t error = 0;
    // An answered call hears the phrase at once. Otherwise the call is answered first, and OnEvent
    // plays the phrase when ONHOLD arrives.
    if (answered_) {
        if (!PlayText(settings_.fallbackPhrase, &error)) {
            fallback_ = Fallback::Closing;
            return HangUpLine();
        }
        fallback_ = Fallback::Playing;
        StartWaitTimer(kPhraseWaitMs);
        return;
    }
    // A call that cannot be answered cannot hear the phrase either, so the session ends here.
    if (Channel(VARN_SYS_CHANNEL_ON, nullptr, 0, &error) != 0) return End(reason_, true);
    answered_ = true;
    fallback_ = Fallback::Answering;
    StartWaitTimer(kAnswerWaitMs);
}

void Session::End(const std::string& reason, bool release) {
    if (over_) return;
    // Set before the calls below, so End runs once and handlers still to come do nothing more.
    over_ = true;
    commandTimer_.cancel();
    waitTimer_.cancel();
    collectTimer_.cancel();
    connectTimer_.cancel();
    // `release` is false after a transfer, because the node then belongs to another session.
    if (release && ValidNode(node_)) Channel(VARN_SYS_RELEASE_CHANNEL, nullptr, 0);
    Call(VARN_SYS_SESSION_DESTROY, nullptr);
    // The socket stays open until WriteNext has sent this last line and closes it. Without a
    // working connection there is nothing to send.
    if (connected_ && !closed_) {
        Send(ObjectWriter().Str("event", "end").Str("reason", reason).Done());
    } else {
        Close();
    }
    // Comes last, since it removes the session from the library's map; the running handler's
    // reference keeps the object alive until it returns.
    if (ended_) ended_(id_);
}

void Session::Command(const Json& cmd, const std::string& id) {
    const std::optional<std::string> name = StringMember(cmd, "cmd");
    if (!name) return Reply(id, 1, kErrBadCommand);
    const std::string& c = *name;
    // answer and collect always wait, play unless it says "wait":false. Only one command may wait
    // at a time, as there is one waitId_; the others are carried out meanwhile.
    const bool waits = c == "answer" || c == "collect" || (c == "play" && BoolMember(cmd, "wait").value_or(true));
    if (waits && wait_ != Wait::None) return Reply(id, 1, kErrBusy);
    const bool channel = c == "answer" || c == "play" || c == "collect" || c == "dial";
    if (channel && !ValidNode(node_)) return Reply(id, 1, kErrNoNode);
    int32_t error = 0;
    if (c == "answer") {
        const int32_t r = Channel(VARN_SYS_CHANNEL_ON, nullptr, 0, &error);
        if (r != 0) return Reply(id, r, error);
        // From now on ending the call needs a hang-up first, which HangUpLine and the hangup
        // command decide by this flag. The reply follows with ONHOLD.
        answered_ = true;
        wait_ = Wait::Answer;
        waitId_ = id;
        return StartWaitTimer(kAnswerWaitMs);
    }
    if (c == "play") {
        std::vector<uint16_t> ids;
        if (!PhraseArray(cmd.Find("phrases"), ids) || ids.empty()) return Reply(id, 1, kErrBadField);
        const int32_t r = Channel(VARN_SYS_PLAY_PHRASE, ids.data(), ids.size(), &error);
        // A failed play, or one that does not wait, is answered here; otherwise the end of the
        // phrase brings the reply.
        if (r != 0 || !waits) return Reply(id, r, error);
        wait_ = Wait::Play;
        waitId_ = id;
        return StartWaitTimer(kPhraseWaitMs);
    }
    if (c == "collect") {
        std::vector<uint16_t> prompt;
        if (cmd.Find("prompt") && !PhraseArray(cmd.Find("prompt"), prompt)) return Reply(id, 1, kErrBadField);
        const int64_t max = IntMember(cmd, "max_digits").value_or(1);
        // The limits fall back in steps: first_digit_timeout_ms, then timeout_ms, then 5000, and
        // digit_timeout_ms takes the first limit. With only "timeout_ms":3000, both are 3000.
        const int64_t first = IntMember(cmd, "first_digit_timeout_ms").value_or(IntMember(cmd, "timeout_ms").value_or(5000));
        const int64_t between = IntMember(cmd, "digit_timeout_ms").value_or(first);
        const std::string terminators = StringMember(cmd, "terminators").value_or("");
        if (max < 1 || max > 64 || first < 1 || first > 86400000 || between < 1 || between > 86400000)
            return Reply(id, 1, kErrBadField);
        collect_ = Collect{};
        collect_.max = max;
        collect_.firstMs = static_cast<uint32_t>(first);
        collect_.betweenMs = static_cast<uint32_t>(between);
        collect_.terminators = terminators;
        if (BoolMember(cmd, "clear").value_or(false)) keys_.clear();
        // Keys pressed before the command count first, as far as they go.
        size_t used = 0;
        while (used < keys_.size() && CollectKey(keys_.substr(used, 1))) ++used;
        // Keys behind the deciding one stay for the next collect: "12#45" with "#" as terminator
        // and room for 10 digits uses "12#" and leaves "45".
        keys_.erase(0, used);
        if (!prompt.empty()) {
            const int32_t r = Channel(VARN_SYS_PLAY_PHRASE, prompt.data(), prompt.size(), &error);
            if (r != 0) return Reply(id, r, error);
            // While this is set CollectCheck holds back its reply, so a collect already decided by
            // earlier keys still waits for the prompt to end.
            collect_.prompting = true;
        }
        wait_ = Wait::Collect;
        waitId_ = id;
        // Without a prompt this may reply at once, when earlier keys were enough; otherwise it
        // starts the time limit.
        return CollectCheck();
    }
    if (c == "hangup") {
        // The command that was waiting gets its reply first, as waitId_ is about to be taken over.
        if (wait_ != Wait::None) FinishWait(1, kErrHangup);
        if (!ValidNode(node_) || !answered_) {
            Reply(id, 0, 0);
            return End("hangup", true);
        }
        Channel(VARN_SYS_CHANNEL_OFF, nullptr, 0, &error);
        wait_ = Wait::Hangup;
        waitId_ = id;
        return StartWaitTimer(kHangUpWaitMs);
    }
    if (c == "dial") {
        const std::optional<std::string> number = StringMember(cmd, "number");
        // The length is counted in bytes, 1 to 64.
        if (!number || number->empty() || number->size() > 64) return Reply(id, 1, kErrBadField);
        auto rec = NewRecord<VarnCmdDial>();
        rec.Node = node_;
        rec.AONIndex = static_cast<int32_t>(IntMember(cmd, "aon_index").value_or(settings_.aonIndex));
        rec.Category = static_cast<int32_t>(IntMember(cmd, "category").value_or(settings_.category));
        PutText(rec.Number, *number);
        const int32_t r = Call(BoolMember(cmd, "dtmf").value_or(false) ? VARN_SYS_DIAL_DTMF : VARN_SYS_DIAL, &rec, &error);
        // The reply carries the result of the system call itself; no wait is set, so other
        // commands may follow at once.
        return Reply(id, r, error);
    }
    if (c == "transfer") {
        const std::optional<int64_t> scenario = IntMember(cmd, "scenario");
        if (!scenario) return Reply(id, 1, kErrBadField);
        const std::string text = varn::cp1251::FromUtf8(StringMember(cmd, "text").value_or(""));
        // The text follows the header at a fixed offset, and Length covers both: 5 bytes of text
        // make VARN_REDIRECT_TEXT_OFFSET plus 5.
        std::string rec(VARN_REDIRECT_TEXT_OFFSET + text.size(), '\0');
        auto head = NewRecord<VarnRedirectRec>();
        head.Length = static_cast<uint32_t>(rec.size());
        head.TextOffset = VARN_REDIRECT_TEXT_OFFSET;
        head.TextLength = static_cast<uint32_t>(text.size());
        head.Node = node_;
        head.Reserved1 = -1;
        head.TargetService = static_cast<int32_t>(IntMember(cmd, "service").value_or(VARN_REDIRECT_INTERNAL));
        head.TargetScenario = static_cast<int32_t>(*scenario);
        head.SourceSession = -1;
        std::memcpy(rec.data(), &head, sizeof head);
        std::memcpy(rec.data() + VARN_REDIRECT_TEXT_OFFSET, text.data(), text.size());
        const int32_t r = Call(VARN_SYS_REDIRECT, rec.data(), &error);
        return Reply(id, r, error);
    }
    if (c == "handover") {
        const std::optional<int64_t> source = IntMember(cmd, "session");
        if (!source) return Reply(id, 1, kErrBadField);
        auto rec = NewRecord<VarnRedirectHandoverRec>();
        rec.Accept = BoolMember(cmd, "accept").value_or(true) ? 1 : 0;
        rec.SessionID = static_cast<int32_t>(*source);
        const int32_t r = Call(VARN_SYS_REDIRECT_HANDOVER, &rec, &error);
        return Reply(id, r, error);
    }
    if (c == "conference") {
        const std::optional<int64_t> operation = IntMember(cmd, "operation");
        const Json* members = cmd.Find("members");
        // The operation must fit the record's single byte, and the cap on members bounds the size
        // of the record built below.
        if (!operation || *operation < 0 || *operation > 255 || (members && members->type != Json::Type::Array) ||
            (members && members->items.size() > 1024))
            return Reply(id, 1, kErrBadField);
        std::vector<int32_t> nodes;
        if (members)
            for (const Json& m : members->items) {
                // -1 is let through as a member, unlike other negative numbers; the upper bound
                // keeps the cast to int32_t exact.
                if (m.type != Json::Type::Number || !m.integral || m.integer < -1 || m.integer > 0x7FFFFFFF)
                    return Reply(id, 1, kErrBadField);
                nodes.push_back(static_cast<int32_t>(m.integer));
            }
        // The node numbers follow the fixed part directly, 4 bytes each, so three members add 12
        // bytes.
        std::vector<unsigned char> rec(sizeof(VarnCmdConference) + 4 * nodes.size(), 0);
        auto head = NewRecord<VarnCmdConference>();
        head.Length = static_cast<uint32_t>(rec.size());
        head.Conference = static_cast<int32_t>(IntMember(cmd, "conference").value_or(0));
        head.Operation = static_cast<uint8_t>(*operation);
        head.MemberCount = static_cast<uint32_t>(nodes.size());
        head.MembersOffset = sizeof(VarnCmdConference);
        std::memcpy(rec.data(), &head, sizeof head);
        if (!nodes.empty()) std::memcpy(rec.data() + sizeof head, nodes.data(), 4 * nodes.size());
        const int32_t r = Call(VARN_SYS_CONFERENCE, rec.data(), &error);
        // The system call worked on `rec`, not on `head`, so the header is copied back before the
        // conference number is read from it.
        std::memcpy(&head, rec.data(), sizeof head);
        return Reply(id, r, error, "\"conference\":" + std::to_string(head.Conference));
    }
    if (c == "record") {
        const std::string action = StringMember(cmd, "action").value_or("start");
        auto rec = NewRecord<VarnCmdRecording>();
        rec.Node = node_;
        if (action == "start") {
            const std::optional<std::string> file = StringMember(cmd, "file");
            // The length is checked on the UTF-8 text, before the conversion to CP1251.
            if (!file || file->empty() || file->size() >= sizeof rec.Data) return Reply(id, 1, kErrBadField);
            const std::string name = varn::cp1251::FromUtf8(*file);
            std::memcpy(rec.Data, name.data(), std::min(name.size(), sizeof rec.Data - 1));
            return Reply(id, Call(VARN_SYS_START_RECORD_FILE, &rec, &error), error);
        }
        if (action != "stop") return Reply(id, 1, kErrBadField);
        rec.Length = VARN_SYS_MIN_RECORDING_STOP;
        return Reply(id, Call(VARN_SYS_STOP_RECORD_FILE, &rec, &error), error);
    }
    if (c == "timer") {
        auto rec = NewRecord<VarnCmdTimer>();
        // "kill" takes precedence: when it is given, interval_ms and periodic are ignored.
        if (const std::optional<int64_t> kill = IntMember(cmd, "kill")) {
            rec.TimerID = static_cast<uint32_t>(*kill);
            const int32_t r = Call(VARN_SYS_KILL_TIMER, &rec, &error);
            // Forgotten whatever the call returned, so a timer that is gone does not hold back the
            // command time-out.
            if (oneShotTimers_.erase(rec.TimerID) > 0) --appTimers_;
            return Reply(id, r, error);
        }
        const std::optional<int64_t> interval = IntMember(cmd, "interval_ms");
        if (!interval || *interval < 1 || *interval > 86400000) return Reply(id, 1, kErrBadField);
        rec.Interval = static_cast<uint32_t>(*interval);
        rec.Periodic = BoolMember(cmd, "periodic").value_or(false) ? 1 : 0;
        const int32_t r = Call(VARN_SYS_SET_TIMER, &rec, &error);
        // While a one-shot timer of the application runs, it is waiting for it, not late.
        if (r == 0 && !rec.Periodic && oneShotTimers_.insert(rec.TimerID).second) ++appTimers_;
        // TimerID is read after the call from the record it was given, so the application learns
        // which number to kill later.
        return Reply(id, r, error, "\"timer\":" + std::to_string(rec.TimerID));
    }
    if (c == "log") {
        const std::optional<std::string> text = StringMember(cmd, "text");
        if (!text) return Reply(id, 1, kErrBadField);
        Log("Remote Ses=" + std::to_string(id_) + ": " + varn::cp1251::FromUtf8(*text));
        return Reply(id, 0, 0);
    }
    if (c == "syscall") {
        const std::optional<int64_t> code = IntMember(cmd, "code");
        std::string bytes;
        // Missing or empty hex means a call without a record. One to three bytes are refused,
        // because the length field written below takes four.
        if (!code || *code < 0 || *code > 0xFFFFFFFFll || !FromHex(StringMember(cmd, "hex").value_or(""), bytes) ||
            bytes.size() > kMaxSyscallRecord || (!bytes.empty() && bytes.size() < 4))
            return Reply(id, 1, kErrBadField);
        const uint32_t sys = static_cast<uint32_t>(*code);
        if (sys == VARN_SYS_SESSION_DESTROY) {
            // Handled here and not passed on, so that End also tidies up this session's own state.
            // The reply goes first, since the end line is meant to be the last.
            Reply(id, 0, 0);
            return End("destroyed by the application", false);
        }
        // The record's length is what was sent, whatever its first field said; zeros follow it
        // for what a command writes back.
        std::vector<unsigned char> rec(bytes.size() + kSyscallSlack, 0);
        std::memcpy(rec.data(), bytes.data(), bytes.size());
        const uint32_t length = static_cast<uint32_t>(bytes.size());
        if (!bytes.empty()) std::memcpy(rec.data(), &length, sizeof length);
        if (sys == VARN_SYS_NODE_REQUEST && bytes.size() >= offsetof(VarnCmdNodeRequest, Result)) {
            // A waiting request would hold an I/O thread, and every session on it, for up to 15 s:
            // the answer comes as the node_request_answer event instead.
            const int32_t async = 1;
            std::memcpy(rec.data() + offsetof(VarnCmdNodeRequest, Async), &async, sizeof async);
        }
        std::string extra;
        uint32_t value = 0;
        if (sys == VARN_SYS_GET_SYSTEM_PARAM) {
            // The record carries an address: never one from outside, always our own buffer.
            if (bytes.size() < sizeof(VarnCmdSystemParam)) return Reply(id, 1, VARN_ERR_RECORD);
            VarnCmdSystemParam param;
            // The record is copied out, given the address and size of `value`, and copied back, so
            // whatever address the application sent is overwritten before the call.
            std::memcpy(&param, rec.data(), sizeof param);
            param.Buffer.Address = 0;
            param.Buffer.Ptr = &value;
            param.Size = sizeof value;
            std::memcpy(rec.data(), &param, sizeof param);
        }
        const int32_t r = Call(sys, bytes.empty() ? nullptr : rec.data(), &error);
        if (sys == VARN_SYS_GET_SYSTEM_PARAM) {
            // The number goes out as a signed 32-bit value; the comma is there because the hex
            // member always follows.
            extra = "\"value\":" + std::to_string(static_cast<int32_t>(value)) + ",";
            std::memset(rec.data() + 8, 0, 8);  // our address stays ours
        }
        // Only as many bytes as were sent go back; anything written into the slack behind them is
        // not reported.
        extra += "\"hex\":" + Quote(Hex(std::string_view(reinterpret_cast<const char*>(rec.data()), bytes.size())));
        return Reply(id, r, error, extra);
    }
    // Reached only by a name that none of the branches above handled.
    Reply(id, 1, kErrBadCommand);
}

}  // namespace remote
