// Shared pieces of the client's in-process tests: a machine root with the
// real engine and ZEPH.OBJ registered by the client's own function, Lua
// snippets run as skins, and a recorder standing in for the node library.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_state.h"
#include "engine_testing.h"
#include "kqwin32/machine.h"
#include "kqwin32/windows.h"
#include "node_api.h"
#include "script_object.h"
#include "tray.h"

namespace client_test {

// The node library as scripted answers; every call is one line.
struct Recorder {
    std::vector<std::string> calls;
    int init_answer = 0;
    int start_answer = 0;
    int user_id_answer = 0;
    int limit_answer = 0;
    int status_answer = 1;
    int state_answer = 0;
    int32_t state = 0, error = 0;
    // Non-zero: the state query stores it as g_node_state, as a login
    // finishing on the network thread during a status query does.
    int32_t node_state_during_query = 0;
    // Real-time pauses inside the id and state queries, without any
    // synchronisation, so that the network thread runs meanwhile.
    int zephid_pause_ms = 0;
    int state_pause_ms = 0;
    int32_t speeds[4] = {0, 0, 0, 0};
    uint64_t quota = 0, used = 0;
    int space_answer = 0;
    int clientinfo_answer = 0;
    std::string clientinfo;
    std::set<char *> texts;  // handed out and not yet freed
    int foreign_frees = 0;
};

inline Recorder &rec() {
    static Recorder r;
    return r;
}

inline std::string num(long long v) {
    return std::to_string(v);
}

inline void install_recorder() {
    rec() = Recorder{};
    client::NodeApi &api = client::node_api();
    api.init = [](int32_t product, const char *cfg, int32_t cfg_len, const char *path,
                  int32_t path_len, uint64_t quota) noexcept {
        rec().calls.push_back("init " + num(product) + " " + (cfg ? cfg : "null") + " " +
                              num(cfg_len) + " " + std::string(path, (size_t)path_len) + " " +
                              num(path_len) + " " + std::to_string(quota));
        return rec().init_answer;
    };
    api.uninit = []() noexcept {
        rec().calls.push_back("uninit");
        return 0;
    };
    api.start = []() noexcept {
        rec().calls.push_back("start");
        return rec().start_answer;
    };
    api.stop = []() noexcept {
        rec().calls.push_back("stop");
        return 0;
    };
    api.set_user_id = [](uint64_t id) noexcept {
        rec().calls.push_back("set_user_id " + std::to_string(id));
        return rec().user_id_answer;
    };
    api.set_upload_speed = [](int32_t v) noexcept {
        rec().calls.push_back("upload_speed " + num(v));
        return rec().limit_answer;
    };
    api.set_deploy_speed = [](int32_t v) noexcept {
        rec().calls.push_back("deploy_speed " + num(v));
        return rec().limit_answer;
    };
    api.get_zephid = [](char *buf, uint32_t n) noexcept {
        rec().calls.push_back("get_zephid " + num(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(rec().zephid_pause_ms));
        std::memcpy(buf, "\x59\0\0\0\0\0\0\0\0\0\0\x01", 12);
        return 0;
    };
    api.get_state = [](int32_t *s, int32_t *e) noexcept {
        std::this_thread::sleep_for(std::chrono::milliseconds(rec().state_pause_ms));
        *s = rec().state;
        *e = rec().error;
        if (rec().node_state_during_query != 0) {
            client::shared_record().node_state = rec().node_state_during_query;
        }
        return rec().state_answer;
    };
    api.get_status = []() noexcept { return rec().status_answer; };
    api.get_speed = [](int32_t *a, int32_t *b, int32_t *c, int32_t *d) noexcept {
        *a = rec().speeds[0];
        *b = rec().speeds[1];
        *c = rec().speeds[2];
        *d = rec().speeds[3];
        return 0;
    };
    api.get_current_space = [](uint64_t *q, uint64_t *u) noexcept {
        if (rec().space_answer != 0) {
            return rec().space_answer;
        }
        *q = rec().quota;
        *u = rec().used;
        return 0;
    };
    api.get_clientinfo = [](char **json) noexcept {
        rec().calls.push_back("get_clientinfo");
        if (rec().clientinfo_answer != 0) {
            return rec().clientinfo_answer;
        }
        char *text = strdup(rec().clientinfo.c_str());
        rec().texts.insert(text);
        *json = text;
        return 0;
    };
    api.free_clientinfo = [](char *json) noexcept {
        rec().calls.push_back("free_clientinfo");
        if (rec().texts.erase(json) == 1) {
            std::free(json);
        } else {
            rec().foreign_frees++;
        }
        return 0;
    };
    api.set_max_uploading_connection_num = [](int32_t n) noexcept {
        rec().calls.push_back("link_number " + num(n));
        return 0;
    };
}

// Serves this thread's messages (at most 15 s) until done() holds; a
// WM_QUIT's code goes to quit_code when given.
template <class Done>
bool pump_until(Done done, int *quit_code = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        MSG msg{};
        for (int i = 0; i < 100 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); i++) {
            if (msg.message == WM_QUIT && quit_code != nullptr) {
                *quit_code = static_cast<int>(msg.wParam);
                continue;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// HKLM's Run key, which every Windows has.
inline void create_run_key() {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                        nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    RegCloseKey(key);
}

// A root with the engine up and ZEPH.OBJ registered as the program does it.
class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root.add_drive('d');
        client::create_data_center();
        client::set_program_instance(compat::program_instance());
        client::set_taskbar_created_message(RegisterWindowMessageW(u"TaskbarCreated"));
        install_recorder();
        ASSERT_NO_FATAL_FAILURE(kqui_test::start_engine());
        env = KQLRT_GetEnv(0);
        ASSERT_NE(env, nullptr);
        ASSERT_EQ(client::register_script_object(env), 0);
    }

    // Runs body as a fresh skin with Z = ZEPH.OBJ and show(...) logging its
    // arguments as one line; the lines it logged.
    std::vector<std::string> lua(const std::string &body) {
        size_t before = kqui_test::script_lines().size();
        std::string name = "snippet" + std::to_string(++snippets);
        std::string text = std::string(kPrelude) + body;
        EXPECT_EQ(kqui_test::run_skin(root, name, text), 0) << body;
        std::vector<std::string> lines = kqui_test::script_lines();
        return std::vector<std::string>(lines.begin() + (long)before, lines.end());
    }
    // The one line body logged.
    std::string lua1(const std::string &body) {
        std::vector<std::string> lines = lua(body);
        return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " lines>";
    }

    static constexpr const char *kPrelude = R"(
local Z = kqlrt.get_object("ZEPH.OBJ")
local function describe(v)
    if type(v) ~= "table" then return tostring(v) end
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = tostring(k) end
    table.sort(keys)
    local parts = {}
    for _, k in ipairs(keys) do parts[#parts + 1] = k .. "=" .. tostring(v[k]) end
    return "{" .. table.concat(parts, ",") .. "}"
end
local function show(...)
    local n = select("#", ...)
    local parts = {tostring(n)}
    for i = 1, n do parts[#parts + 1] = describe((select(i, ...))) end
    kqlrt.log(table.concat(parts, " "))
end
)";

    kqui_test::EngineRoot root;
    KQLRT_ENV *env = nullptr;
    int snippets = 0;
};

}  // namespace client_test
