// load-reflector: the ceiling of the call load benchmark. It connects to the load tool through the
// service's own client transport library and plays the sample IVR's call flow with canned
// commands, so that the service's figures can be read against the tool and the transport alone.
#include <CLI/CLI.hpp>
#include <iostream>

#include "platform/program_path.h"
#include "reflector.h"

int main(int argc, char** argv) {
    CLI::App app{"Answers the load tool's calls with the IVR's call flow from canned commands, no engine."};
    std::string server = "127.0.0.1:24000";
    std::string library = varn::platform::ProgramFolder() + "../cl_varn_transport.so";
    std::string fault = "none";
    int64_t maxSeconds = 600;
    app.add_option("-s,--server", server, "the load tool's host:port");
    app.add_option("--transport", library, "client transport library to load");
    app.add_option("--fault", fault, "depart from the flow on purpose")
        ->check(CLI::IsMember({"none", "early-release", "no-confirmation", "no-free", "wrong-phrase", "greeting-first",
                               "free-first"}));
    app.add_option("--max-seconds", maxSeconds, "stop after this long even if the link stays up")
        ->check(CLI::Range(1, 86400));
    CLI11_PARSE(app, argc, argv);
    using varn::reflect::Fault;
    Fault f = fault == "early-release"     ? Fault::EarlyRelease
              : fault == "no-confirmation" ? Fault::NoConfirmation
              : fault == "no-free"         ? Fault::NoFree
              : fault == "wrong-phrase"    ? Fault::WrongPhrase
              : fault == "greeting-first"  ? Fault::GreetingFirst
              : fault == "free-first"      ? Fault::FreeFirst
                                           : Fault::None;
    varn::reflect::Reflector r(server, f);
    std::string err;
    if (!r.start(library, err)) {
        std::cerr << "load-reflector: " << err << "\n";
        return 2;
    }
    bool linked = r.run(maxSeconds);
    std::cout << "REFLECTOR calls=" << r.calls() << "\n";
    return linked ? 0 : 1;
}
