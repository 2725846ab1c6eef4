// udivozu-cfg: administration client of the service's configuration server.
//
//   udivozu-cfg [--host H] [--port P] [--timeout S] [--json] status | sessions | nodes
//   (the options in brackets may also follow the subcommand)
//   udivozu-cfg log [--count N] [--follow|--no-follow] | stats [--count N]
//   udivozu-cfg scenarios list | show ID | add ID NAME [-p K=V]... | change ID [-p K=V]... | delete ID
//   udivozu-cfg settings show | set [--log-level N] [--server S] [--reserve S] [--use-reserve 0|1] [--config-port P]
//   udivozu-cfg upload FILE [--name NAME]
//   udivozu-cfg timers list | add TEXT | delete INDEX
//   udivozu-cfg events list | add NAME SCENARIO | add HEX | change INDEX NAME SCENARIO | delete INDEX
//   udivozu-cfg plugins list [--loaded] | load FILE | unload FILE
//
// Exit codes: 0 done, 1 refused or not confirmed, 2 cannot connect, 3 connection dropped or no
// answer in time.
#include <CLI/CLI.hpp>

#include <clocale>
#include <cstring>
#include <iostream>

#include "cfg_commands.h"
#include "cfg_views.h"
#include "platform/program_path.h"
#include "platform/terminal.h"

using namespace udivozu;

// Runs one command per call: the command line is parsed in full, the port checked, the connection
// made, and then the one parsed subcommand is dispatched. Its return value becomes the exit code,
// so a new command needs both a definition above the parse and a line in the dispatch below it.
int main(int argc, char** argv) {
    // A C program starts in the "C" locale; this adopts the one of the user's environment, ahead
    // of the question whether the terminal takes UTF-8.
    std::setlocale(LC_ALL, "");
    const bool utf8 = varn::platform::TerminalIsUtf8();

    CLI::App app{"Administration client of the VARN Roruduzuv Udivozu configuration server"};
    // Exactly one subcommand is required, which lets the dispatch stop at the first match and lets
    // subcommands share variables.
    app.require_subcommand(1);
    // The global options are taken after the subcommand too ("status --json"); set before the
    // subcommands are made, which inherit it.
    app.fallthrough();
    std::string host = "127.0.0.1";
    // Kept as an int, wider than a port, so that a number out of range can still be recognised
    // after the parse.
    int port = 24001;
    double timeout = 5;
    // Given twice (before and after the subcommand), the last one counts.
    app.add_option("--host", host, "service address")->capture_default_str()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--port", port, "configuration port (24001 + instance index)")
        ->capture_default_str()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--timeout", timeout, "seconds to wait for an answer")
        ->capture_default_str()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    bool json = false;
    app.add_flag("--json", json, "JSON for scripts instead of tables (status, scenarios list, sessions, nodes, log)");

    // Shared by log and stats; 0 stands for no limit in both.
    int count = 0;
    auto* status = app.add_subcommand("status", "link, registration, uptime, sessions, nodes, tariff drivers");
    auto* sessionsCmd = app.add_subcommand("sessions", "the engine's open sessions: node, scenario, since, step");
    auto* nodesCmd = app.add_subcommand("nodes", "the nodes held by open sessions");
    auto* log = app.add_subcommand("log", "print the live log");
    log->add_option("--count", count, "stop after this many lines (0: no limit)");
    // The default depends on where the output goes: a terminal follows, a pipe or a file does not.
    // Either flag overrides it, the exclamation mark making --no-follow store false in the same
    // variable.
    bool follow = varn::platform::StandardOutputIsTerminal();
    log->add_flag("--follow,!--no-follow", follow,
                  "run until interrupted (the default for a terminal); otherwise end after --timeout without a line");
    auto* stats = app.add_subcommand("stats", "print the statistics as they arrive");
    stats->add_option("--count", count, "stop after this many reports (0: run until stopped)");

    auto* scenarios = app.add_subcommand("scenarios", "the scenario table");
    scenarios->require_subcommand(1);
    // These three are bound to several of the scenario subcommands. Only one of those can be
    // parsed in a run, so they never overwrite each other's values.
    int32_t id = 0;
    std::string name;
    std::vector<std::string> params;
    auto* scList = scenarios->add_subcommand("list", "configured scenarios and their states");
    auto* scShow = scenarios->add_subcommand("show", "a scenario's parameters");
    scShow->add_option("id", id)->required();
    auto* scAdd = scenarios->add_subcommand("add", "add a scenario");
    scAdd->add_option("id", id)->required();
    scAdd->add_option("name", name, "library file, optionally | and the scenario name")->required();
    // Each further -p adds an element to the list; JoinParams turns the list into one value at
    // dispatch.
    scAdd->add_option("-p,--param", params, "Key=Value");
    auto* scChange = scenarios->add_subcommand("change", "replace a scenario's parameters");
    scChange->add_option("id", id)->required();
    scChange->add_option("-p,--param", params, "Key=Value");
    auto* scDelete = scenarios->add_subcommand("delete", "delete a scenario");
    scDelete->add_option("id", id)->required();

    auto* settings = app.add_subcommand("settings", "the main settings");
    settings->require_subcommand(1);
    auto* setShow = settings->add_subcommand("show", "print the main settings");
    auto* setSet = settings->add_subcommand("set", "change the main settings");
    SettingsChange change;
    // -1 means "not given". The range checks below refuse negative input, so a user cannot enter
    // the marker by hand, while 0 stays usable as a real value.
    int level = -1, usereserve = -1, configPort = -1;
    std::string server, reserve;
    setSet->add_option("--log-level", level)->check(CLI::Range(0, 255));
    // The option objects are kept because an empty text may be given on purpose: --server "" has
    // to count as a change, which the string alone could not show.
    auto* serverOpt = setSet->add_option("--server", server);
    auto* reserveOpt = setSet->add_option("--reserve", reserve);
    setSet->add_option("--use-reserve", usereserve)->check(CLI::Range(0, 1));
    setSet->add_option("--config-port", configPort, "0 keeps the current port")->check(CLI::Range(0, 65535));

    auto* upload = app.add_subcommand("upload", "send a file to the program's folder");
    std::string file, uploadName;
    // The path is checked on this machine during the parse, so a mistyped name fails before any
    // connection is made.
    upload->add_option("file", file)->required()->check(CLI::ExistingFile);
    upload->add_option("--name", uploadName, "name beside the program (default: the file's name)");

    // Both variables serve timers and events: text takes a timer's text form, an event's name or
    // an event's hexadecimal record, and index takes the entry to change or delete.
    std::string text;
    int32_t index = 0;
    auto* timers = app.add_subcommand("timers", "timer events");
    timers->require_subcommand(1);
    auto* tList = timers->add_subcommand("list", "timer events in their text form");
    auto* tAdd = timers->add_subcommand("add", "add a timer event");
    tAdd->add_option("text", text, "the event's text form")->required();
    auto* tDelete = timers->add_subcommand("delete", "delete a timer event");
    tDelete->add_option("index", index)->required();
    auto* events = app.add_subcommand("events", "external events");
    events->require_subcommand(1);
    auto* eList = events->add_subcommand("list", "external events: index, name, scenario number");
    auto* eAdd = events->add_subcommand("add", "add an external event bound to a scenario");
    int32_t eventScenario = 0;
    eAdd->add_option("event", text, "the event's name, or a whole record as 138 hexadecimal characters")->required();
    // Optional, unlike the scenario of "events change". Whether it was given decides at dispatch
    // how the first argument is read, so the option object is kept.
    auto* eAddScenario = eAdd->add_option("scenario", eventScenario, "the scenario number to start");
    auto* eChange = events->add_subcommand("change", "replace an external event");
    eChange->add_option("index", index)->required();
    eChange->add_option("name", text)->required();
    eChange->add_option("scenario", eventScenario)->required();
    auto* eDelete = events->add_subcommand("delete", "delete an external event");
    eDelete->add_option("index", index)->required();
    auto* plugins = app.add_subcommand("plugins", "plugin libraries");
    plugins->require_subcommand(1);
    bool loadedOnly = false;
    auto* pList = plugins->add_subcommand("list", "plugin libraries of the plugin folder as FILE|NAME");
    pList->add_flag("--loaded", loadedOnly, "only the loaded plugins");
    auto* pLoad = plugins->add_subcommand("load", "load a plugin of the plugin folder");
    // Bound to the same variable as upload's file but without the check for existence, since the
    // name refers to the plugin folder and not to a path given on this machine.
    pLoad->add_option("file", file, "the library's file name")->required();
    auto* pUnload = plugins->add_subcommand("unload", "unload a loaded plugin");
    pUnload->add_option("file", file, "the library's file name")->required();

    auto* routes = app.add_subcommand("routes", "redirect tables: internal (scenario to scenario) and external");
    routes->require_subcommand(1);
    ExtRoute route;
    std::string direction = "in";
    int32_t source = 0, target = 0;
    // Gives add-ext and change-ext the same arguments, stored in the same route. For change-ext it
    // is called after the index has been added, because positional arguments are filled in the
    // order of their definition: "change-ext 3 in -2 7" is index 3, direction in, service -2,
    // scenario 7.
    auto extOptions = [&](CLI::App* c) {
        c->add_option("direction", direction, "in: calls other services may hand over; out: where calls may go")
            ->required()
            ->check(CLI::IsMember({"in", "out"}));
        c->add_option("service", route.Service, "service identifier; -2 any operator, -4 any automation service")
            ->required();
        c->add_option("scenario", route.Scenario)->required();
        c->add_option("--third", route.Third, "third number of an outgoing record");
        c->add_option("--root", route.Root, "root name, at most 60 characters");
    };
    auto* rList = routes->add_subcommand("list", "both tables, entries whose scenarios are configured");
    auto* rAddExt = routes->add_subcommand("add-ext", "add an external redirect");
    extOptions(rAddExt);
    auto* rAddInt = routes->add_subcommand("add-int", "add an internal redirect");
    rAddInt->add_option("source", source)->required();
    rAddInt->add_option("target", target)->required();
    auto* rChangeExt = routes->add_subcommand("change-ext", "replace an external redirect");
    rChangeExt->add_option("index", index)->required();
    extOptions(rChangeExt);
    auto* rChangeInt = routes->add_subcommand("change-int", "replace an internal redirect");
    rChangeInt->add_option("index", index)->required();
    rChangeInt->add_option("source", source)->required();
    rChangeInt->add_option("target", target)->required();
    auto* rDeleteExt = routes->add_subcommand("delete-ext", "delete an external redirect");
    rDeleteExt->add_option("index", index)->required();
    auto* rDeleteInt = routes->add_subcommand("delete-int", "delete an internal redirect");
    rDeleteInt->add_option("index", index)->required();

    // On a parse error or a request for help the macro prints the text and returns from main with
    // CLI11's own exit code. The code below therefore sees only complete command lines.
    CLI11_PARSE(app, argc, argv);
    // The direction is text until the parse has filled it. IsMember admits only "in" and "out", so
    // one comparison settles it.
    route.Incoming = direction == "in";
    // Must come before the casts to uint16_t, which would wrap silently: 65537 would become port
    // 1. Port 0 is refused as well, as nothing can be reached on it.
    if (port <= 0 || port > 65535) {
        std::cerr << "udivozu-cfg: bad port " << port << "\n";
        return kRefused;
    }

    CfgConnection link;
    std::string error;
    if (!link.Connect(host, static_cast<uint16_t>(port), error)) {
        std::cerr << "udivozu-cfg: cannot connect to " << host << ":" << port << ": " << error << "\n";
        return kNoConnection;
    }
    // The time-out is entered in seconds with fractions and passed on in whole milliseconds: 2.5
    // becomes 2500, and anything below a millisecond is cut off.
    Session s{link, std::cout, std::cerr, utf8, std::chrono::milliseconds(static_cast<int64_t>(timeout * 1000)), json};

    // A subcommand converts to true when it was parsed. Groups such as scenarios or routes are not
    // tested themselves, only their children, because each group requires one. The order of these
    // lines has no effect on the choice.
    if (*status) return Status(s, static_cast<uint16_t>(port));
    if (*sessionsCmd) return SessionsView(s);
    if (*nodesCmd) return NodesView(s);
    if (*log) return Log(s, count, follow);
    if (*stats) return Stats(s, count);
    if (*scList) return ScenarioList(s);
    if (*scShow) return ScenarioShow(s, id);
    if (*scAdd) return ScenarioAdd(s, id, name, JoinParams(params));
    if (*scChange) return ScenarioChange(s, id, JoinParams(params));
    if (*scDelete) return ScenarioDelete(s, id);
    if (*setShow) return SettingsShow(s);
    if (*setSet) {
        // Only what was given is copied: "settings set --log-level 3" assigns LogLevel and leaves
        // the other members of change as they were constructed.
        if (level >= 0) change.LogLevel = level;
        if (*serverOpt) change.Server = server;
        if (*reserveOpt) change.Reserve = reserve;
        if (usereserve >= 0) change.UseReserve = usereserve == 1;
        // 0 is passed on too, being the documented way to keep the current port; only the -1
        // marker is held back.
        if (configPort >= 0) change.Port = configPort;
        return SettingsSet(s, change);
    }
    // An empty --name counts as not given, and the file's own name without its folder is used.
    if (*upload) return Upload(s, file, uploadName.empty() ? varn::platform::FileNameOf(file) : uploadName);
    if (*tList) return TimersList(s);
    if (*tAdd) return TimersAdd(s, text);
    if (*tDelete) return TimersDelete(s, index);
    if (*eList) return EventsList(s);
    // The presence of the option is tested, not its value, so an explicit scenario 0 still selects
    // the form with name and scenario. Without the argument, text goes to the other overload, for
    // a whole record: 138 hexadecimal characters make 69 bytes.
    if (*eAdd) return *eAddScenario ? EventsAdd(s, text, eventScenario) : EventsAdd(s, text);
    if (*eChange) return EventsChange(s, index, text, eventScenario);
    if (*pList) return PluginsList(s, loadedOnly);
    // Loading and unloading share one function; the last argument tells them apart.
    if (*pLoad) return PluginsLoad(s, file, true);
    if (*pUnload) return PluginsLoad(s, file, false);
    if (*eDelete) return EventsDelete(s, index);
    if (*rList) return RoutesList(s);
    if (*rAddExt) return RoutesAddExt(s, route);
    if (*rAddInt) return RoutesAddInt(s, source, target);
    if (*rChangeExt) return RoutesChangeExt(s, index, route);
    if (*rChangeInt) return RoutesChangeInt(s, index, source, target);
    if (*rDeleteExt) return RoutesDeleteExt(s, index);
    if (*rDeleteInt) return RoutesDeleteInt(s, index);
    // A fallback for a subcommand that was defined but has no line above; the parse already
    // rejects a call without a subcommand.
    return kRefused;
}
