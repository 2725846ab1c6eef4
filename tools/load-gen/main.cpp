// load-gen: the call load benchmark's central server. Serves N nodes to one service (or the
// reflector), offers IVR calls, plays their callers and reports calls, latencies and the service's
// CPU time and memory, each second and at the end.
#include <CLI/CLI.hpp>
#include <asio.hpp>
#include <iostream>

#include "load_driver.h"
#include "platform/cp1251.h"

// Turns the command line into a LoadOptions, runs one LoadDriver on an event loop served by this
// thread alone, and maps the outcome to the exit code. The driver takes the options by value, so
// each adjustment to them has to come before it is constructed. After start() succeeds, everything
// happens in handlers inside io.run(), and the summary is read only once that returns. The code is
// 0 for a clean run, 1 for one with losses or failures, 2 when the driver could not start and 3
// when the service never became ready.
int main(int argc, char** argv) {
    CLI::App app{"Call load generator: the central server's side for N nodes, offering IVR calls and playing "
                 "their callers through the simulator's switch model."};
    varn::load::LoadOptions opt;
    int port = 0;
    std::string type = "ПА";
    app.add_option("-p,--port", port, "TCP port to listen on (0: any free port, reported on stdout)")
        ->check(CLI::Range(0, 65535));
    app.add_option("--host", opt.host, "address to listen on");
    app.add_option("--port-file", opt.portFile, "write the listening port to this file");
    app.add_option("-n,--nodes", opt.nodes, "nodes served, 0..N-1")->check(CLI::Range(1, 7680));
    auto* rate = app.add_option("-r,--rate", opt.rate, "calls offered per second")->check(CLI::PositiveNumber);
    auto* conc = app.add_option("-c,--concurrent", opt.concurrent, "calls kept up at once")->check(CLI::Range(1, 7680));
    // Giving both is a parse error. As -r also rejects 0, a zero rate after parsing means that it
    // was not given.
    rate->excludes(conc);
    app.add_option("--calls", opt.totalCalls, "stop offering after this many calls (0: no limit)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("-d,--duration", opt.durationS, "seconds during which calls are offered")
        ->check(CLI::Range(0.0, 3600.0));
    app.add_option("--call-timeout", opt.callTimeoutMs, "ms within which a call must be released and freed")
        ->check(CLI::Range(100, 600000));
    app.add_option("--ready-timeout", opt.readyTimeoutMs, "ms within which the service must be registered")
        ->check(CLI::Range(100, 600000));
    app.add_option("--fragment", opt.fragmentMs, "playing time of one voice fragment, ms")->check(CLI::Range(0, 60000));
    app.add_option("--reaction", opt.reactionMs, "delay of the switch's answer to a command, ms")
        ->check(CLI::Range(0, 10000));
    app.add_option("--scenario", opt.scenario, "scenario number of the offered calls");
    app.add_option("--digits", opt.digits, "keys the caller presses during the greeting");
    app.add_option("--type", type, "line type of the nodes (UTF-8)");
    // A given list replaces the default; "1,2" becomes the two fragments 1 and 2.
    app.add_option("--greeting-phrase", opt.greetingPhrase, "voice fragments of the expected greeting")
        ->delimiter(',');
    app.add_option("--confirmation-phrase", opt.confirmationPhrase,
                   "voice fragments of the phrase expected after the first key")
        ->delimiter(',');
    app.add_option("--ownid", opt.ownId, "OwnId given to the service");
    app.add_option("--drop-every", opt.dropEveryS, "close the link S seconds after the load started or the link came back (0: never)")
        ->check(CLI::Range(0.0, 3600.0));
    app.add_option("--refuse-every", opt.refuseEvery,
                   "refuse the first registration after the first drop and every N-th after it, then close the link (0: never)")
        ->check(CLI::Range(0, 1000000));
    app.add_option("--malformed-every", opt.malformedEveryS, "send a burst of malformed packets every S seconds (0: never)")
        ->check(CLI::Range(0.0, 3600.0));
    app.add_option("--malformed-burst", opt.malformedBurst, "packets of one malformed burst")->check(CLI::Range(1, 100000));
    app.add_option("--pid", opt.pid, "process whose CPU time and memory are reported");
    app.add_option("--pid-file", opt.pidFile, "file naming that process, read when the load starts");
    app.add_option("--slowest", opt.slowest,
                   "at the end, the N slowest samples (one per read of the link) with where their time went")
        ->check(CLI::Range(0, 1000));
    bool quiet = false;
    app.add_flag("-q,--quiet", quiet, "no per-second lines");
    CLI11_PARSE(app, argc, argv);
    // With neither mode chosen, calls are kept up: 32 nodes give 32 at once, 500 nodes give 100.
    if (opt.rate <= 0 && opt.concurrent <= 0) opt.concurrent = std::min(opt.nodes, 100);
    // The range check on --port keeps this cast from cutting the value.
    opt.port = uint16_t(port);
    opt.perSecond = !quiet;
    opt.lineType = varn::cp1251::FromUtf8(type);

    asio::io_context io;
    varn::load::LoadDriver driver(io, opt);
    std::string err;
    if (!driver.start(err)) {
        std::cerr << "load-gen: " << err << "\n";
        return 2;
    }
    // The pending wait counts as work, so the loop does not end just because the driver has run
    // out of operations: the context must be stopped or a signal must arrive.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const asio::error_code& ec, int) {
        if (!ec) driver.interrupt();
    });
    io.run();
    const auto& s = driver.summary();
    // Ranks start at 1. These lines go out before RESULT, so a reader that stops at RESULT has
    // already seen them.
    for (size_t i = 0; i < s.slowest.size(); ++i) std::cout << s.slowest[i].line(int(i + 1)) << "\n";
    std::cout << s.line() << std::endl;
    // Tested first because clean() is also false for a run that never became ready.
    if (!s.ready) return 3;
    return s.clean() ? 0 : 1;
}
