// central-sim: the simulated central server for integration tests, the demo and the load benchmark.
#include <CLI/CLI.hpp>
#include <asio.hpp>
#include <fstream>
#include <iostream>
#include <sstream>

#include "simulator.h"

// Builds the simulator from the command line, runs it on one io_context and turns its outcome into
// the exit code. Script files are joined in the order given, followed by the -e lines, into a
// single text that loadScript must accept before start opens anything, so a script mistake ends
// the run early. An unreadable script, a rejected script or a failed start returns 2. Otherwise
// io.run() blocks until the simulation is over, and the RESULT line and sim.exitCode() report it.
int main(int argc, char** argv) {
    CLI::App app{"Simulated central server: registers the service, describes its channels, owns the nodes, "
                 "offers calls, plays the switching hardware and checks a call-flow script."};
    varn::sim::Options opt;
    std::vector<std::string> scripts;
    std::vector<std::string> lines;
    std::string portFile;
    int port = 24000;
    app.add_option("-p,--port", port, "TCP port to listen on (0: any free port, reported on stdout)")
        ->check(CLI::Range(0, 65535));
    app.add_option("--host", opt.host, "address to listen on");
    app.add_option("--port-file", portFile, "write the listening port to this file");
    app.add_option("-s,--script", scripts, "script file to run (several run one after another)");
    app.add_option("-e,--exec", lines, "one script line, run after the script files (repeatable)");
    app.add_option("-r,--record", opt.recordFile, "record of everything received and sent");
    app.add_flag("-v,--echo", opt.echo, "print the record on stdout too");
    app.add_option("--hex-limit", opt.hexLimit, "bytes of hex per recorded payload (0: all)");
    app.add_option("-c,--control-port", opt.controlPort,
                   "accept script lines on this TCP port (0: any free port); the run then ends with \"quit\"")
        ->check(CLI::Range(0, 65535));
    app.add_flag("--linger", opt.linger, "keep serving after the script has ended");
    CLI11_PARSE(app, argc, argv);
    // CLI::Range has already limited the value to 0..65535, so the cast loses nothing.
    opt.port = uint16_t(port);
    // Without anything to run the simulator simply serves until stopped.
    if (scripts.empty() && lines.empty()) opt.linger = true;

    asio::io_context io;
    varn::sim::Simulator sim(io, opt);
    std::string text;
    for (const std::string& f : scripts) {
        std::ifstream in(f, std::ios::binary);
        if (!in) {
            std::cerr << "central-sim: cannot read the script " << f << "\n";
            return 2;
        }
        std::ostringstream ss;
        ss << in.rdbuf();
        text += ss.str();
        // A file whose last line lacks a newline would otherwise run into the next file or the
        // first -e line: "drop" and "listen on" would become "droplisten on".
        if (!text.empty() && text.back() != '\n') text += '\n';
    }
    for (const std::string& l : lines) text += l + "\n";
    std::string err;
    if (!text.empty() && !sim.loadScript(text, err)) {
        std::cerr << "central-sim: script " << err << "\n";
        return 2;
    }
    if (!sim.start(err)) {
        std::cerr << "central-sim: " << err << "\n";
        return 2;
    }
    if (!portFile.empty()) {
        std::ofstream pf(portFile + ".tmp");
        pf << sim.port() << "\n";
        pf.close();
        // Writing under a temporary name and renaming afterwards means that a program polling for
        // the port file finds a complete number, not an empty or half-written file.
        std::rename((portFile + ".tmp").c_str(), portFile.c_str());
    }
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const asio::error_code& ec, int) {
        if (!ec) sim.interrupt();
    });
    io.run();
    std::cout << (sim.failures() ? "RESULT FAIL " + std::to_string(sim.failures()) : std::string("RESULT OK")) << "\n"
              << std::flush;
    return sim.exitCode();
}
