// udivozu-web: the web console of the service. One configuration-protocol client that watches
// everything, and an HTTP server (127.0.0.1 by default) with one page, server-sent events for its
// live parts, /metrics in the Prometheus text format and, only when turned on, changes.
//
//   udivozu-web [--port N] [--listen ADDRESS] [--config-host H] [--config-port N] [--port-file F]
//
// The configuration port defaults to the one in the service's settings file (the program folder is
// the parent of this tool's folder). Changes need [Web] AllowChanges=1 in udivozu-web.ini beside
// this tool and the token of udivozu-web.token beside it in the X-Console-Token header.
#include <CLI/CLI.hpp>
#include <httplib.h>

#include <csignal>
#include <iostream>

#include "console_state.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/program_path.h"

using namespace udivozu;
namespace platform = varn::platform;

namespace {

// Set just before the signal handlers are installed and cleared once listening has ended, so a
// late signal finds either a live server or null, in which case OnSignal does nothing.
httplib::Server* running = nullptr;

// Stopping the server makes listen_after_bind in main return, and main then runs its normal
// shutdown; nothing else is done here.
void OnSignal(int) {
    if (running) running->stop();
}

// Compares all of both texts whatever they hold, so the time taken tells nothing of the token.
bool SameToken(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences pile up in diff instead of ending the loop: for "abc" against "abd" the last
    // step ORs in 0x63 ^ 0x64 = 0x07, and the result is no longer 0.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Drops line ends and blanks from the end of the text, so a token file saved with a closing
// newline still matches the header value; leading blanks stay.
std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

// Reads the settings, starts the protocol client, registers the HTTP handlers, then binds and
// serves until a signal stops it. Exit codes: 0 after a normal stop, 2 when the HTTP port cannot
// be bound, and CLI11's own code when the arguments end the run.
int main(int argc, char** argv) {
    CLI::App app{"Web console of the VARN Roruduzuv Udivozu service"};
    const std::string here = platform::ProgramFolder();
    const std::string settings = here + "../RoruduzuvUdivozu.ini";
    int port = 24080;
    std::string listen = "127.0.0.1", configHost = "127.0.0.1", portFile, webDir = here + "web/";
    int configPort = platform::ReadProfileInt(settings, "Common", "ConfigIPPort", 24001);
    // The range check of --config-port below covers what is typed on the command line, so a bad
    // number from the settings file has to be caught here.
    if (configPort <= 0 || configPort > 65535) configPort = 24001;
    app.add_option("--port", port, "HTTP port (0: any free one)")->capture_default_str()->check(CLI::Range(0, 65535));
    app.add_option("--listen", listen, "HTTP address; anything but loopback lets others watch")->capture_default_str();
    app.add_option("--config-host", configHost, "the service's address")->capture_default_str();
    app.add_option("--config-port", configPort, "the service's configuration port (default from its settings file)")
        ->capture_default_str()
        ->check(CLI::Range(1, 65535));
    app.add_option("--port-file", portFile, "write the HTTP port here once listening");
    app.add_option("--web-dir", webDir, "the page's files")->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    // File names are appended directly to webDir, so "/srv/web" must become "/srv/web/". An empty
    // value is left alone and means the working directory, not the root.
    if (!webDir.empty() && webDir.back() != '/') webDir += '/';

    const std::string consoleSettings = here + "udivozu-web.ini";
    const bool allowChanges = platform::ReadProfileBool(consoleSettings, "Web", "AllowChanges", false);
    // A missing file gives an empty token, which guard refuses for every request, so turning
    // changes on without a token file still lets none through.
    const std::string token = Trimmed(platform::ReadWholeFile(here + "udivozu-web.token").value_or(""));

    // Declared before the server, so it is destroyed after it: the handlers below hold it by
    // reference.
    ConsoleState state(configHost, static_cast<uint16_t>(configPort));
    state.Start();

    httplib::Server server;
    // The page's three files by name only: nothing else of the folder is served.
    for (const auto& [path, file, type] :
         std::initializer_list<std::tuple<const char*, const char*, const char*>>{
             {"/", "index.html", "text/html; charset=utf-8"},
             {"/console.js", "console.js", "text/javascript; charset=utf-8"},
             {"/console.css", "console.css", "text/css; charset=utf-8"}}) {
        // Copied into strings that the handler captures by value, because the loop variables are
        // gone by the time a request comes.
        const std::string full = webDir + file, contentType = type;
        server.Get(path, [full, contentType](const httplib::Request&, httplib::Response& res) {
            // Read again for each request, so an edited page file shows without a restart, and one
            // that is missing gives 404 until it appears.
            auto body = platform::ReadWholeFile(full);
            if (!body) {
                res.status = 404;
                return;
            }
            res.set_header("Cache-Control", "no-store");
            res.set_content(*body, contentType.c_str());
        });
    }
    server.Get("/api/state", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(state.SnapshotJson(), "application/json");
    });
    server.Get("/api/log", [&](const httplib::Request&, httplib::Response& res) {
        // The length tells whether a comma is due: j is just "[" before the first line, so lines a
        // and b give ["a","b"] and an empty log gives [].
        std::string j = "[";
        for (const std::string& line : state.RecentLog(500)) j += (j.size() > 1 ? "," : "") + JsonQuote(line);
        res.set_content(j + "]", "application/json");
    });
    server.Get("/metrics", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(state.MetricsText(), "text/plain; version=0.0.4; charset=utf-8");
    });
    // Server-sent events: "state" with the whole snapshot when it changed, "log" per line.
    server.Get("/events", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        // Shared pointers, since the provider runs again and again after this handler has
        // returned. Each stream has its own pair. The state's generation starts at 1, so the 0
        // here is already behind and a new page gets a full snapshot first.
        auto seen = std::make_shared<uint64_t>(0);
        auto seenLog = std::make_shared<uint64_t>(0);
        res.set_chunked_content_provider("text/event-stream", [&state, seen, seenLog](size_t, httplib::DataSink& sink) {
            // The one-second limit brings the provider back even when nothing changes, so an idle
            // stream still writes something and a client that has gone is noticed.
            const uint64_t now = state.WaitChange(*seen, std::chrono::milliseconds(1000));
            std::string out;
            for (const std::string& line : state.LogSince(*seenLog)) out += "event: log\ndata: " + JsonQuote(line) + "\n\n";
            // The generation was taken before the snapshot. A change that falls in between may
            // already be in this snapshot and is sent once more in the next round, but it cannot
            // be missed.
            if (now != *seen) out += "event: state\ndata: " + state.SnapshotJson() + "\n\n";
            // A line starting with a colon is a comment in an event stream: the browser ignores
            // it, but it keeps the connection in use.
            if (out.empty()) out = ": idle\n\n";
            *seen = now;
            // A failed write returns false, which ends the stream.
            return sink.write(out.data(), out.size());
        });
    });
    // Call this first in every handler that changes something. On false the response is already
    // filled in and the handler must return at once. The switch is tested before the token, so
    // with changes off even a right token gets 403.
    auto guard = [&](const httplib::Request& req, httplib::Response& res) {
        if (!allowChanges) {
            res.status = 403;
            res.set_content("changes are turned off ([Web] AllowChanges in udivozu-web.ini)\n", "text/plain");
            return false;
        }
        if (token.empty() || !SameToken(req.get_header_value("X-Console-Token"), token)) {
            res.status = 401;
            res.set_content("a valid X-Console-Token is required (udivozu-web.token beside the console)\n", "text/plain");
            return false;
        }
        return true;
    };
    // The line goes out in both cases, so a caller who gets 409 can read why the change did not
    // succeed.
    auto reply = [](httplib::Response& res, bool ok, const std::string& line) {
        res.status = ok ? 200 : 409;
        res.set_content(line + "\n", "text/plain; charset=utf-8");
    };
    server.Post("/api/scenario/change", [&](const httplib::Request& req, httplib::Response& res) {
        if (!guard(req, res)) return;
        bool ok = false;
        const std::string line = state.ChangeScenario(std::atoi(req.get_param_value("id").c_str()),
                                                      req.get_param_value("params"), ok);
        reply(res, ok, line);
    });
    server.Post("/api/scenario/add", [&](const httplib::Request& req, httplib::Response& res) {
        if (!guard(req, res)) return;
        bool ok = false;
        const std::string line = state.AddScenario(std::atoi(req.get_param_value("id").c_str()),
                                                   req.get_param_value("name"), req.get_param_value("params"), ok);
        reply(res, ok, line);
    });

    // Binding is separate from listening so that the real port is known, printed and written to
    // the port file before serving begins. Both branches end in a port number or -1.
    const int bound = port == 0 ? server.bind_to_any_port(listen) : (server.bind_to_port(listen, port) ? port : -1);
    if (bound <= 0) {
        std::cerr << "udivozu-web: cannot listen on " << listen << ":" << port << "\n";
        // The monitor thread has been running since before the bind, so this early exit has to
        // stop it too.
        state.Stop();
        return 2;
    }
    std::cout << "udivozu-web: http://" << listen << ":" << bound << "/ (service configuration port " << configHost
              << ":" << configPort << ", changes " << (allowChanges ? "on" : "off") << ")" << std::endl;
    // Holds the port really bound, which is how a caller that passed --port 0 learns it.
    if (!portFile.empty()) platform::ReplaceFile(portFile, std::to_string(bound) + "\n");
    // Set before the handlers are installed, so the first signal they catch already finds the
    // server.
    running = &server;
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // Blocks here until OnSignal stops the server.
    server.listen_after_bind();
    // The signal handlers stay installed while the server is about to be destroyed, so the pointer
    // must go first.
    running = nullptr;
    state.Stop();
    return 0;
}
