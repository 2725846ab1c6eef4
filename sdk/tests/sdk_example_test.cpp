// The example library of sdk/examples/hello, built the way an author outside the tree builds it:
// against the installed headers, with its Makefile and with its CMake file; then loaded and driven
// through a call, across two initialisations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dynamic_library.h"
#include "platform/tests/test_folder.h"
#include "sdk/varn_sdk.h"

namespace {

struct Call {
    uint32_t Code;
    int32_t Node;
    uint16_t Voice;
};
std::vector<Call> g_calls;

int32_t VARN_CALL RecordingSysCall(int32_t, int32_t, uint32_t Code, void* Data, intptr_t, intptr_t, int32_t* Error) {
    Call c{Code, -1, 0};
    if (Data) {
        const auto* channel = static_cast<const VarnCmdChannel*>(Data);
        c.Node = channel->Node;
        c.Voice = channel->Voice[0];
    }
    g_calls.push_back(c);
    if (Error) *Error = 0;
    return 0;
}

int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

TEST(SdkExample, BuiltOutOfTreeAgainstTheInstalledHeadersAndCountsItsInitialisations) {
    varn::testing::TempFolder dir;
    const std::string prefix = dir / "prefix", sdk = prefix + "/include/varn", src = VARN_SDK_EXAMPLE_DIR;
    ASSERT_EQ(Shell("cmake --install '" + std::string(VARN_BINARY_DIR) + "' --prefix '" + prefix + "'"), 0);
    ASSERT_TRUE(std::filesystem::exists(sdk + "/varn_sdk.h"));
    ASSERT_EQ(Shell("make -s -C '" + dir.path() + "' -f '" + src + "/Makefile' VPATH='" + src + "' VARN_SDK='" + sdk +
                  "' CFLAGS=-Werror"),
              0);
    ASSERT_EQ(Shell("cmake -S '" + src + "' -B '" + dir / "cmake" + "' -DVARN_SDK='" + sdk +
                  "' -DCMAKE_C_FLAGS=-Werror && cmake --build '" + dir / "cmake" + "'"),
              0);
    ASSERT_TRUE(std::filesystem::exists(dir / "cmake/hello_scenario.so"));

    auto library = varn::platform::DynamicLibrary::Open(dir / "hello_scenario.so");
    ASSERT_TRUE(library);
    auto init = library->Entry<VarnAutoInitialize>(VARN_AUTO_INITIALIZE);
    auto fini = library->Entry<VarnAutoFinalize>(VARN_AUTO_FINALIZE);
    auto open = library->Entry<VarnAutoOpenSession>(VARN_AUTO_OPEN_SESSION);
    auto process = library->Entry<VarnAutoProcessMessage>(VARN_AUTO_PROCESS_MESSAGE);
    ASSERT_TRUE(init && fini && open && process && library->Symbol(VARN_AUTO_ENUM_SCENARIOS) &&
                library->Symbol(VARN_AUTO_GET_SCENARIO_DEFAULTS) && library->Symbol(VARN_AUTO_GET_PERFORMANCE_INFO));

    // Two scenario names on the library: initialised twice; the first finalise keeps the sessions.
    init();
    init();
    int32_t handle = 0, error = 0;
    ASSERT_EQ(open(&handle, 7, "Hello", "Phrase=5\r\n", &RecordingSysCall, &error), 0);
    fini();
    VarnIncomingCallRec call{};
    call.Length = sizeof call;
    call.Node = 3;
    VarnNodeRec node{};
    node.Length = sizeof node;
    node.Node = 3;
    VarnVoiceRec voice{};
    voice.Length = sizeof voice;
    voice.Node = 3;
    voice.Value = 1;  // the phrase has ended
    auto message = [&](int32_t session, uint32_t code, const void* rec) {
        return process(session, code, reinterpret_cast<intptr_t>(rec), 0, 0, &error);
    };
    message(7, VARN_MSG_ONCALL, &call);
    message(7, VARN_MSG_ONCALL, &call);  // the channel's own call event: already answered
    message(7, VARN_MSG_ONHOLD, &node);
    message(7, VARN_MSG_ONVOICE, &voice);
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0].Code, VARN_SYS_CHANNEL_ON);
    EXPECT_EQ(g_calls[0].Node, 3);
    EXPECT_EQ(g_calls[1].Code, VARN_SYS_PLAY_PHRASE);
    EXPECT_EQ(g_calls[1].Voice, 5);
    EXPECT_EQ(g_calls[2].Code, VARN_SYS_CHANNEL_OFF);
    EXPECT_EQ(message(99, VARN_MSG_ONTAKEN, &node), 1);  // a node for a session it does not know
    // The last finalise drops the sessions: the session is gone.
    fini();
    message(7, VARN_MSG_ONOFFLINE, &node);
    EXPECT_EQ(g_calls.size(), 3u);
}

// An author has only the installed folder: each header there compiles on its own, as C and as C++,
// with nothing of the tree on the include path.
TEST(SdkExample, EveryInstalledHeaderStandsAlone) {
    varn::testing::TempFolder dir;
    const std::string prefix = dir / "prefix", sdk = prefix + "/include/varn";
    ASSERT_EQ(Shell("cmake --install '" + std::string(VARN_BINARY_DIR) + "' --prefix '" + prefix + "'"), 0);
    size_t headers = 0;
    for (const auto& e : std::filesystem::directory_iterator(sdk)) {
        const std::string file = e.path().string();
        SCOPED_TRACE(file);
        ++headers;
        EXPECT_EQ(Shell("cc -std=c11 -fsyntax-only -x c -I'" + sdk + "' '" + file + "'"), 0);
        EXPECT_EQ(Shell("c++ -std=c++20 -fsyntax-only -x c++ -I'" + sdk + "' '" + file + "'"), 0);
    }
    EXPECT_GE(headers, 10u);
    EXPECT_TRUE(std::filesystem::exists(sdk + "/varn_sdk.h"));
}

}  // namespace
