// The built HttpEvents.so loaded by the real plugin manager, spoken to over loopback HTTP.
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/tests/test_folder.h"
#include "plugins/plugin_manager.h"

namespace varn {
namespace {

using namespace std::chrono_literals;

class HttpEventsPluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(Plugins());
        std::filesystem::copy_file(std::string(VARN_DIST_DIR) + "/Plugins/HttpEvents.so", Plugins() + "HttpEvents.so");
        std::ofstream(Plugins() + "HttpEvents.ini") << "[HTTP]\r\nPort=0\r\nPortFile=" << dir_ / "port"
                                                    << "\r\nMaxBodyBytes=1024\r\n";
        manager_ = std::make_unique<tPluginManager>(
            Plugins(), dir_ / "RoruduzuvUdivozu.Plugins.ini",
            [this](std::string_view plugin, int32_t id, std::string_view event, std::string_view params) {
                Note(std::string(plugin) + "|" + std::to_string(id) + "|" + std::string(event) + "|" + std::string(params));
                return event == "Campaign" ? 0 : -5;
            },
            [this](int32_t session, std::string_view plugin, int32_t length, const void* data) {
                Note(std::to_string(session) + "|" + std::string(plugin) + "|" +
                     std::string(static_cast<const char*>(data), static_cast<size_t>(length)));
            });
        ASSERT_TRUE(manager_->LoadPlugin("HttpEvents.so"));
        // The plugin writes its port once it listens.
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            if (auto text = platform::ReadWholeFile(dir_ / "port"); text && !text->empty()) {
                port_ = std::stoi(*text);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_GT(port_, 0);
    }
    void Note(std::string s) {
        std::lock_guard g(lock_);
        calls_.push_back(std::move(s));
    }
    std::vector<std::string> Calls() {
        std::lock_guard g(lock_);
        return calls_;
    }
    std::string Plugins() const { return dir_ / "Plugins/"; }

    testing::TempFolder dir_;
    std::mutex lock_;
    std::vector<std::string> calls_;
    std::unique_ptr<tPluginManager> manager_;
    int port_ = 0;
};

TEST_F(HttpEventsPluginTest, EventsMessagesAndCollectedCommandsOverHttp) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(5, 0);
    auto r = client.Post("/events/Campaign", "Number=555", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"event\":\"Campaign\",\"result\":0}");
    r = client.Post("/events/Other", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    r = client.Post("/sessions/12/messages", "hello", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202);
    r = client.Post("/events/Campaign", std::string(5000, 'a'), "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"HttpEvents|0|Campaign|Number=555", "HttpEvents|0|Other|",
                                                 "12|HttpEvents|hello"}));

    const char data[] = "dialling 555";
    EXPECT_EQ(manager_->SendCommand(12, "HttpEvents", 12, reinterpret_cast<intptr_t>(data)), 2);
    r = client.Get("/sessions/12/messages");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"session\":12,\"messages\":[\"dialling 555\"]}");

    // Once unloaded, nothing listens and nothing calls back.
    EXPECT_TRUE(manager_->UnloadPlugin("HttpEvents.so"));
    httplib::Client after("127.0.0.1", port_);
    after.set_connection_timeout(1, 0);
    EXPECT_FALSE(after.Post("/events/Campaign", "", "application/x-www-form-urlencoded"));
    EXPECT_EQ(Calls().size(), 3u);
}

}  // namespace
}  // namespace varn
