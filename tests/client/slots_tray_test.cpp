// The callback slots and bridges, the script-error box, and the tray icon.
#include <algorithm>

#include "client_testing.h"
#include "kqwin32/windows.h"
#include "script/script_error_box.h"

namespace {

using client_test::ClientTest;

// Dispatches at most 100 queued messages without waiting for more.
void pump() {
    MSG msg{};
    for (int i = 0; i < 100 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); i++) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Lua helper that forces a full collection before counting registry entries, so only references
// something still holds are counted.
constexpr const char *kRegistrySize = R"(
local function registry_size()
    collectgarbage("collect")
    local n = 0
    for _ in pairs(debug.getregistry()) do n = n + 1 end
    return n
end
)";

TEST_F(ClientTest, ReSettingSlotsKeepsTheRegistryFlat) {
    // LoginCB and CheckUpdateCB are set once before the baseline. Inside the loop, each of the
    // four slots is set 10000 times.
    std::string line = lua1(std::string(kRegistrySize) + R"(
        Z:Call("SetLoginCB", function() end)
        Z:Call("SetCheckUpdateCB", function() end, {})
        local before = registry_size()
        for i = 1, 10000 do
            Z:Call("SetLoginCB", function() end)
            Z:Call("SetGetOrvanCB", function() end)
            Z:Call("SetCheckUpdateCB", function() end, {i})
            Z:Call("SetNotifyCB", function() end)
        end
        show(registry_size() - before)
    )");
    // Only the two slots set once more inside the loop add entries.
    EXPECT_EQ(line, "1 2");
    // Five references remain: one per slot, plus the value SetCheckUpdateCB keeps beside its
    // function.
    EXPECT_EQ(client::script_slot_refs(), 5);
}

TEST_F(ClientTest, ASlotSetInACollectedCoroutineStillCallsBack) {
    // The slot is set inside a coroutine that is then dropped and collected twice. The second
    // SetLoginCB passes no function and leaves the slot as it was.
    lua(R"(
        local co = coroutine.create(function()
            Z:Call("SetLoginCB", function(result) kqlrt.log("login " .. result) end)
            Z:Call("SetLoginCB", "not a function")
            coroutine.yield()
        end)
        coroutine.resume(co)
        co = nil
        collectgarbage("collect")
        collectgarbage("collect")
    )");
    size_t before = kqui_test::script_lines().size();
    // 1006 is passed as the login result, which the script logs.
    client::login_bridge(1006, nullptr);
    std::vector<std::string> lines = kqui_test::script_lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), "login 1006");
    // The bridge ran under its label.
    bool labelled = false;
    // Looks for a KQLRT_LuaCall entry whose fourth field is the bridge's label.
    for (const auto &f : kqui::call_log()) {
        labelled = labelled || (f[0] == "KQLRT_LuaCall" && f.size() > 3 &&
                                f[3] == "LuaToolZeph::LuaLogCallBack");
    }
    EXPECT_TRUE(labelled);
}

TEST_F(ClientTest, BridgesCarryTheirArguments) {
    lua(R"(
        Z:Call("SetGetOrvanCB", function(t)
            kqlrt.log(t.TODAY_ORVAN .. " " .. t.POWER .. " " .. t.USER_LEFT_ORVAN .. " " ..
                      t.CUR_ORVAN_PROCESS .. " " .. t.HISTORY_ORVAN)
        end)
        Z:Call("SetCheckUpdateCB", function(result, version, force, extra)
            kqlrt.log(result .. " " .. version .. " " .. force .. " " .. extra)
        end, "extra")
        Z:Call("SetCheckUpdateCB", 5)  -- no function: the slot stays
    )");
    EXPECT_EQ(client::shared_record().update_callback, &client::update_bridge);
    size_t before = kqui_test::script_lines().size();
    // Each field is a conversion edge: 12.9 becomes 12, -4.5 becomes -4, 1e30 becomes 2147483647
    // and NaN becomes 0, as the expected line shows.
    client::BalanceRecord balance{};
    balance.TODAY_ORVAN = 12.9;
    balance.POWER = 3;
    balance.USER_LEFT_ORVAN = -4.5;
    balance.CUR_ORVAN_PROCESS = 1e30;
    balance.HISTORY_ORVAN = 0.0 / 0.0;
    client::balance_bridge(1009, &balance, nullptr);  // failures never reach the script
    client::balance_bridge(0, &balance, nullptr);
    client::update_bridge(0, "2.0.0.1", "1", nullptr);
    std::vector<std::string> lines = kqui_test::script_lines();
    // Only the balance call with result 0 and the update call log a line, so there are two new
    // lines.
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[before], "12 3 -4 2147483647 0");
    EXPECT_EQ(lines[before + 1], "0 2.0.0.1 1 extra");
}

TEST_F(ClientTest, BridgesAfterTheHostClosedDoNothing) {
    lua(R"(Z:Call("SetLoginCB", function(r) kqlrt.log("late " .. r) end))");
    // The host is closed in this order: the engine first, then the Lua host.
    ASSERT_EQ(DIDI_Uninit(0), 0);
    ASSERT_EQ(DIDI_UninitLuaHost(0), 0);
    size_t before = kqui::call_log().size();
    client::login_bridge(0, nullptr);
    client::update_bridge(0, "x", "y", nullptr);
    client::tray_script_event("WM_LBUTTONUP", 0, 0);
    // Nothing logged after the host closed may be a Lua call.
    for (size_t i = before; i < kqui::call_log().size(); i++) {
        EXPECT_NE(kqui::call_log()[i][0], "KQLRT_LuaCall");
    }
}

TEST_F(ClientTest, DisarmedSlotsCallNothing) {
    lua(R"(Z:Call("SetLoginCB", function(r) kqlrt.log("armed " .. r) end))");
    client::disarm_script_slots();
    size_t before = kqui_test::script_lines().size();
    client::login_bridge(0, nullptr);
    EXPECT_EQ(kqui_test::script_lines().size(), before);
}

// A script error raised while the first error's box is still open.
void raise_script_error_inside_the_box() {
    // Runs inside the message box hook, so this error is raised while the first box is open.
    DIDI_LoadSKP("second_error");
}

TEST_F(ClientTest, AScriptErrorWhileTheBoxIsOpenShowsNoSecondBox) {
    // Installs the client's handler, so script errors show a box.
    KQLRT_ErrorHandle(kq::OnScriptError);
    root.write_skin("second_error.skp", "error('second')");
    compat::testing::set_message_box_hook(raise_script_error_inside_the_box);
    EXPECT_NE(kqui_test::run_skin(root, "first_error", "error('first')"), 0);
    compat::testing::set_message_box_hook(nullptr);
    int boxes = 0;
    for (const auto &line : root.ui()) {
        if (line[0] == "MessageBoxW") {
            boxes++;
            // The box text holds the first error and a " @ " separator. The title is fixed, and
            // the style is 0x10, MB_ICONERROR.
            EXPECT_NE(line[1].find("first"), std::string::npos) << line[1];
            EXPECT_NE(line[1].find(" @ "), std::string::npos) << line[1];
            EXPECT_EQ(line[2], "为了帮助我们改进质量,请反馈此脚本错误");
            EXPECT_EQ(line[3], "0x10");
        }
    }
    EXPECT_EQ(boxes, 1);
    // Once the box is closed the next error shows again.
    EXPECT_NE(kqui_test::run_skin(root, "third_error", "error('third')"), 0);
    boxes = 0;
    for (const auto &line : root.ui()) {
        boxes += line[0] == "MessageBoxW" ? 1 : 0;
    }
    EXPECT_EQ(boxes, 2);
}

// Joins the fields after each Shell_NotifyIconW entry's name with spaces, for example "NIM_ADD 0
// 0x7 1025 icon VelmoraCustom ok".
std::vector<std::string> notify_calls(const kqui_test::EngineRoot &root) {
    std::vector<std::string> out;
    for (const auto &line : root.ui()) {
        if (line[0] == "Shell_NotifyIconW") {
            std::string text;
            for (size_t i = 1; i < line.size(); i++) {
                text += (i > 1 ? " " : "") + line[i];
            }
            out.push_back(text);
        }
    }
    return out;
}

TEST_F(ClientTest, TrayShowsOnceAndHidesOnlyWhenShown) {
    // Hiding before any show sends nothing, and the second show adds nothing.
    lua(R"(Z:Call("NotifyHide") Z:Call("NotifyShow") Z:Call("NotifyShow"))");
    EXPECT_EQ(notify_calls(root),
              (std::vector<std::string>{"NIM_ADD 0 0x7 1025 icon VelmoraCustom ok"}));
    EXPECT_EQ(client::tray_added(), 1);
    lua(R"(Z:Call("NotifyHide") Z:Call("NotifyHide"))");
    EXPECT_EQ(notify_calls(root).size(), 2u);
    EXPECT_EQ(notify_calls(root).back(), "NIM_DELETE 0 0x7 1025 icon VelmoraCustom ok");
    // The tray window can be found by its class name.
    EXPECT_EQ(FindWindowW(u"MarvaneOrvant.NotifyIcon.WndClass", nullptr), client::tray_window());
}

TEST_F(ClientTest, AFailedAddStaysHidden) {
    // This fact makes the add fail. tray_added then stays 0, so the later hide sends no delete.
    root.set_fact("shell", "notify_icon_fail", "1");
    lua(R"(Z:Call("NotifyShow") Z:Call("NotifyHide"))");
    EXPECT_EQ(client::tray_added(), 0);
    EXPECT_EQ(notify_calls(root),
              (std::vector<std::string>{"NIM_ADD 0 0x7 1025 icon VelmoraCustom failed"}));
}

TEST_F(ClientTest, ShellRestartShowsTheIconAgainAndHideRemovesIt) {
    lua(R"(Z:Call("NotifyShow") Z:Call("NotifyHide"))");
    // After the shell restarts, pumping lets the tray add the icon again. The calls are then add,
    // delete, add, delete.
    compat::testing::shell_restarted();
    pump();
    EXPECT_EQ(client::tray_added(), 1);
    lua(R"(Z:Call("NotifyHide"))");
    std::vector<std::string> calls = notify_calls(root);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].rfind("NIM_ADD", 0), 0u);
    EXPECT_EQ(calls[3].rfind("NIM_DELETE", 0), 0u);
}

TEST_F(ClientTest, OnlyButtonUpReachesTheScript) {
    root.set_fact("cursor", "x", "5");
    root.set_fact("cursor", "y", "6");
    lua(R"(Z:Call("SetNotifyCB", function(event, x, y) kqlrt.log(event .. " " .. x .. " " .. y) end))");
    HWND tray = client::tray_window();
    ASSERT_NE(tray, nullptr);
    size_t before = kqui_test::script_lines().size();
    // 512 to 521 are WM_MOUSEMOVE through WM_MBUTTONDBLCLK. Each one returns 1, but only
    // WM_LBUTTONUP (514) and WM_RBUTTONUP (517) reach the script.
    for (LPARAM mouse : {512, 513, 514, 515, 516, 517, 518, 519, 520, 521}) {
        EXPECT_EQ(SendMessageW(tray, 1025, 0, mouse), 1);
    }
    std::vector<std::string> lines = kqui_test::script_lines();
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[before], "WM_LBUTTONUP 0 0");
    // Only the right-button event carries the cursor position 5, 6; the left-button event passes 0
    // 0.
    EXPECT_EQ(lines[before + 1], "WM_RBUTTONUP 5 6");
}

}  // namespace

namespace {

// Without a script environment the object is not registered; the skin still
// loads and its window comes up.
TEST(ClientSkin, LoadsWithoutAnEnvironment) {
    kqui_test::EngineRoot root;
    // The null environment is forced before the engine starts and cleared after the skin loads.
    kqui_test_force_null_env(1);
    ASSERT_NO_FATAL_FAILURE(kqui_test::start_engine());
    EXPECT_EQ(KQLRT_GetEnv(0), nullptr);
    EXPECT_EQ(DIDI_LoadSKP("BasicControls"), 0);
    EXPECT_EQ(DIDI_LoadSKP("MarvaneOrvant"), 0) << testing::PrintToString(kqui_test::errors());
    kqui_test_force_null_env(0);
    EXPECT_NE(FindWindowW(nullptr, u"VelmoraCustom"), nullptr);
    // The skin's GetConfigPath call logs that ZEPH.OBJ is missing instead of stopping the load.
    std::vector<std::string> lines = kqui_test::script_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Call GetConfigPath -> no ZEPH.OBJ"),
              lines.end());
}

}  // namespace
