// The service as the engine targets drive it: the main thread (its loop ended, its dispatcher
// driven from the fuzzer's thread) with the engine behind it, eight served channels and the sample
// IVR as scenario 1; the server link's sends are discarded.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "blk/send_to_blk.h"
#include "engine/chans_sessions.h"
#include "fuzz/scratch_folder.h"
#include "fuzz/stateful_target.h"
#include "mainthread/main_thread.h"
#include "mainthread/server_link.h"
#include "platform/cp1251.h"
#include "platform/wire.h"
#include "sdk/varn_syscalls.h"

namespace varn::fuzzing {

struct DiscardSends : BlkLinkSender {
    void SendPayload(std::string_view) override {}
};

inline constexpr int32_t kEngineNodes = 8;

// The channel description of a served node: a subscriber line ("ПА").
inline std::string ChannelRecord(int32_t node) {
    std::string rec(ChannelRec::kSize, '\0');
    std::string n;
    WireWriter(n).i32(node);
    rec.replace(0, 4, n);
    const std::string_view type = "ПА"_cp1251;
    rec[29] = static_cast<char>(type.size());
    rec.replace(30, type.size(), type);
    return rec;
}

// Message 14 with that description.
inline std::string ChannelMessage(int32_t node) { return std::string(1, '\x0E') + ChannelRecord(node); }

// Message 110: a call offered on the node for scenario 1.
inline std::string IncomingCallMessage(int32_t node) {
    std::string payload(1, '\x6E');
    WireWriter(payload).i32(node).i32(0).i32(1).i32(0).i32(0).i32(1).i32(0).i32(0).u8(4).bytes("Main");
    payload.resize(49, '\0');
    return payload;
}

// Message 107: the node taken for this service (its identifier 7), as the server answers a take.
inline std::string NodeTakenMessage(int32_t node) {
    std::string payload(1, '\x6B');
    WireWriter(payload).i32(node).u8(1).i32(7).zeros(8).i32(18).i32(-1).i32(-1).i32(0).u16(0);
    return payload;
}

struct EngineFixture {
    DiscardSends discard;
    tChansSessions* table = nullptr;
    std::unique_ptr<TRoruduzuvUdivozuMainThread> thread;
    // The tasks the engine gives the main thread, performed by PerformTasks as its loop would.
    std::mutex tasksLock;
    std::vector<std::pair<uint8_t, std::string>> tasks;

    // Services: the tariff and recording bridges the table calls (none by default).
    explicit EngineFixture(const char* name, tSysCallOptions sysCallOptions = {},
                           const EngineServiceParts* services = nullptr) {
        const std::string& folder = ScratchFolder(name);
        std::filesystem::create_directories(folder + "Scenarios");
        std::filesystem::copy_file(std::string(VARN_DIST_DIR) + "/Scenarios/IVR.so", folder + "Scenarios/IVR.so");
        // The library carries coverage counters that the fuzzer reads after every run: it stays
        // mapped when a task deletes the scenario and the registry unloads it.
        dlopen((folder + "Scenarios/IVR.so").c_str(), RTLD_NOW | RTLD_NODELETE);
        std::ofstream(folder + "RoruduzuvUdivozu.ini", std::ios::binary)
            << "[Scenario.1]\r\nName=IVR.so|Greeting\r\nGreetingPhrase=1,1,1\r\nOption1Phrase=2\r\n"
            << "InvalidPhrase=3\r\nTimeoutPhrase=4\r\nDigitTimeout=3000\r\n";
        MainThreadSetup setup = DefaultMainThreadSetup();
        setup.ProgramFolder = folder;
        setup.SettingsFileName = folder + "RoruduzuvUdivozu.ini";
        setup.ClientTransportLibrary = "/nonexistent/cl_varn_transport.so";
        setup.ConfigServerLibrary = "/nonexistent/srv_VARN_TPKT_Transport.so";
        setup.Parts.SessionsFactory = [this, sysCallOptions, services](const SessionsTableContext& context)
            -> std::unique_ptr<SessionsTableParts> {
            tChansSessions::Options options;
            options.StartTimerEventsThread = false;
            options.AddTask = [this](const void* data, uint32_t length, uint8_t kind) {
                std::lock_guard g(tasksLock);
                tasks.emplace_back(kind, std::string(static_cast<const char*>(data), length));
            };
            options.MainThreadRunning = [] { return true; };
            if (services) options.Services = *services;
            options.SysCalls = sysCallOptions;
            auto made = std::make_unique<tChansSessions>(context, std::move(options));
            table = made.get();
            return made;
        };
        const auto cwd = std::filesystem::current_path();
        thread = std::make_unique<TRoruduzuvUdivozuMainThread>(setup);
        thread->Terminate();  // the loop ends; the dispatcher is driven from here
        thread->WaitFor();
        std::filesystem::current_path(cwd);  // the thread moved to its program folder
        SetBlkLinkSender(&discard);
        ServiceIdentity id;
        id.OwnId = 7;
        id.ServiceNumber = 3;
        thread->Blk().SetIdentity(id);
        thread->Blk().SetHardwareLinkDown(true);
        for (int32_t node = 0; node < kEngineNodes; ++node) Deliver(ChannelMessage(node));
    }

    // A call offered on the node and the node taken for it: a session of scenario 1 holds it.
    void OfferCall(int32_t node) {
        Deliver(IncomingCallMessage(node));
        Deliver(NodeTakenMessage(node));
    }

    void Deliver(std::string payload) { thread->Link().IntNetData(payload); }

    // An internal task as the main thread performs it; deleting the one scenario would leave
    // every later run without sessions.
    void PerformTask(std::string_view task) {
        if (task.empty() || static_cast<uint8_t>(task[0]) == TASK_DEL_SCENARIO) return;
        thread->ProcessInternalTaskData(reinterpret_cast<const uint8_t*>(task.data()), static_cast<uint32_t>(task.size()));
    }

    // What the engine queued for the main thread meanwhile (tasks may queue more).
    void PerformTasks() {
        for (int round = 0; round < 4; ++round) {
            std::vector<std::pair<uint8_t, std::string>> queued;
            {
                std::lock_guard g(tasksLock);
                queued.swap(tasks);
            }
            if (queued.empty()) return;
            for (auto& [kind, task] : queued) {
                if (kind == TaskRec::kServerData) Deliver(std::move(task));
                else PerformTask(task);
            }
        }
        std::lock_guard g(tasksLock);
        tasks.clear();
    }

    // Sessions the fuzzer opened end now and then, as a scenario ends its own (its timers, nodes
    // and conferences go with it), so that the table does not fill for good.
    void ReleaseSessions() {
        if (!table) return;
        TActiveSCNList& sessions = table->ActiveSessions();
        for (int32_t n = sessions.SessionCount(); n > 0; --n) {
            const int32_t id = sessions.GetSessionIDByIndex(0);
            if (id == 0) break;
            tChansSessions::SysCall(0, id, VARN_SYS_SESSION_DESTROY, nullptr, 0, 0, nullptr);
        }
    }
};

}  // namespace varn::fuzzing
