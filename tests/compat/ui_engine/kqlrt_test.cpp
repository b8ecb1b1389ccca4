// The script-side API: timers, quit, host windows and their handlers, and
// the loader's shutdown calls in any order.
#include <algorithm>
#include <array>

#include "engine_testing.h"

namespace {

using kqui_test::EngineRoot;
using kqui_test::errors;
using kqui_test::run_message_loop;
using kqui_test::run_skin;
using kqui_test::script_lines;
using kqui_test::start_engine;

TEST(TimerTest, OnceTimerFiresOnceKillStopsAndQuitEndsTheLoop) {
    EngineRoot root;
    start_engine();
    // set_timer takes a delay, a function and a once flag, and returns an id of at least 1. The
    // repeating timer kills itself on its third run. The 50 ms timer then sees the once timer ran
    // 1 time and the repeating one 3, and kill_timer(first) gives false because the once timer has
    // already ended.
    ASSERT_EQ(run_skin(root, "timers", R"(
        local once, rep = 0, 0
        local first = kqlrt.set_timer(10, function() once = once + 1 end, true)
        assert(first >= 1)
        local id
        id = kqlrt.set_timer(10, function()
            rep = rep + 1
            if rep == 3 then
                kqlrt.log("killed " .. tostring(kqlrt.kill_timer(id)))
                -- later timers due by now would show a late once or rep call
                kqlrt.set_timer(50, function()
                    kqlrt.log("counts " .. once .. " " .. rep .. " " ..
                              tostring(kqlrt.kill_timer(first)))
                    kqlrt.quit(7)
                end, true)
            end
        end)
    )"),
              0);
    // quit(7) ends the loop with 7; -99 would mean the watchdog ended it instead.
    EXPECT_EQ(run_message_loop(), 7);
    EXPECT_EQ(script_lines(), (std::vector<std::string>{"killed true", "counts 1 3 false"}));
}

TEST(TimerTest, BadArgumentsRaiseAndTimerErrorsReachTheHandler) {
    EngineRoot root;
    start_engine();
    // Rejected arguments: a 9 ms delay, 2147483648 (one past the largest int), a fractional delay,
    // a missing function, a non-integer or missing quit code, a window with no id, and log or
    // get_object with no argument. Killing an unknown timer id gives false instead of raising.
    ASSERT_EQ(run_skin(root, "bad", R"(
        local f = function() end
        local bad = {
            {kqlrt.set_timer, 9, f}, {kqlrt.set_timer, 2147483648, f}, {kqlrt.set_timer, 10.5, f},
            {kqlrt.set_timer, 10, nil}, {kqlrt.quit, "x"}, {kqlrt.quit, 1.5}, {kqlrt.quit},
            {kqlrt.create_host_window, {title = "no id"}}, {kqlrt.log}, {kqlrt.get_object},
        }
        for i, c in ipairs(bad) do
            assert(not pcall(c[1], c[2], c[3]), "case " .. i)
        end
        assert(kqlrt.kill_timer(999) == false)
        kqlrt.set_timer(10, function() error("in timer") end, true)
        kqlrt.set_timer(50, function() kqlrt.quit(0) end, true)
    )"),
              0);
    // The error raised inside the first timer doesn't stop the loop; the later timer still quits
    // with 0.
    EXPECT_EQ(run_message_loop(), 0);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_NE(errors()[0].first.find("in timer"), std::string::npos);
    // The label names where the error came from, here a timer callback.
    EXPECT_EQ(errors()[0].second, "kqlrt.timer");
}

TEST(HostWindowTest, RealWindowWithMethodsAndLookups) {
    EngineRoot root;
    start_engine();
    ASSERT_EQ(run_skin(root, "window", R"(
        local w = kqlrt.create_host_window{id = "main", title = "VelmoraCustom"}
        assert(w:get_id() == "main" and w:get_title() == "VelmoraCustom")
        assert(not w:is_visible())
        w:show() assert(w:is_visible()) w:hide() assert(not w:is_visible())
        assert(not pcall(kqlrt.create_host_window, {id = "main"}))
        assert(not pcall(function() w.colour = 1 end))
        handle = w:get_handle()
        other = kqlrt.create_host_window{id = "other", title = "Other", class = "OtherClass",
                                         visible = true}
        assert(other:is_visible())
    )"),
              0);
    // With no class given, a host window uses the class KQHostWnd.
    HWND hwnd = FindWindowW(u"KQHostWnd", u"VelmoraCustom");
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(FindWindowW(u"OtherClass", u"Other") != nullptr, true);
    // The host object is found by the script's id and is separate from its HWND.
    void *host = DIDI_GetHostWndByID("main");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(DIDI_GetHostWndWindowHandle(host), hwnd);
    EXPECT_EQ(DIDI_GetHostWndByID("nobody"), nullptr);
    // A second skin runs in the same engine, and get_object gives nil for an unknown id.
    EXPECT_EQ(run_skin(root, "title", R"(
        local w = kqlrt.get_object("none")
        assert(w == nil)
    )"),
              0);

    EXPECT_EQ(DIDI_Uninit(0), 0);  // destroys the windows
    EXPECT_EQ(FindWindowW(nullptr, u"VelmoraCustom"), nullptr);
    EXPECT_FALSE(IsWindow(hwnd));
    // The host object still answers after its window is gone, giving a null handle, until
    // DIDI_UninitHandleMap drops it.
    EXPECT_EQ(DIDI_GetHostWndWindowHandle(host), nullptr);
    EXPECT_EQ(DIDI_UninitHandleMap(0), 0);
    EXPECT_EQ(DIDI_GetHostWndByID("main"), nullptr);
}

TEST(HostWindowTest, SyscommandAndCloseHandlers) {
    EngineRoot root;
    start_engine();
    ASSERT_EQ(run_skin(root, "handlers", R"(
        win = kqlrt.create_host_window{id = "h", title = "Handled"}
        plain = kqlrt.create_host_window{id = "p", title = "Plain"}
        codes = {}
        win.on_syscommand = function(code) codes[#codes + 1] = code return code ~= 0xF120 end
        win.on_close = function() kqlrt.log("close refused") return true end
        plain.on_syscommand = function(code) return true end
        plain.on_syscommand = nil
    )"),
              0);
    HWND win = FindWindowW(nullptr, u"Handled");
    HWND plain = FindWindowW(nullptr, u"Plain");
    ASSERT_NE(win, nullptr);
    ASSERT_NE(plain, nullptr);
    // The handler receives 0xF020 (SC_MINIMIZE) with the low four bits cleared. It returns true
    // for every code but 0xF120, so the minimize counts as handled.
    SendMessageW(win, WM_SYSCOMMAND, 0xF020 | 3, 0);  // low bits are masked off
    // The handler returns false for SC_RESTORE, so default handling shows the window.
    SendMessageW(win, WM_SYSCOMMAND, SC_RESTORE, 0);  // not handled: shows the window
    // plain's handler was set back to nil, so this restore gets default handling.
    SendMessageW(plain, WM_SYSCOMMAND, SC_RESTORE, 0);
    // on_close returns true, which refuses the close, so win survives.
    SendMessageW(win, WM_CLOSE, 0, 0);
    SendMessageW(plain, WM_CLOSE, 0, 0);  // default: destroyed
    EXPECT_TRUE(IsWindow(win));
    EXPECT_FALSE(IsWindow(plain));
    // By now plain is destroyed: destroy gives false, its methods raise, and its id "p" can be
    // used again.
    EXPECT_EQ(run_skin(root, "check", R"(
        assert(#codes == 2 and codes[1] == 0xF020 and codes[2] == 0xF120)
        assert(win:is_visible() and not plain:is_visible())
        assert(win.on_close ~= nil and plain.on_syscommand == nil)
        assert(plain:destroy() == false)
        assert(not pcall(plain.set_title, plain, "x"))
        -- the id of a destroyed window is free again
        kqlrt.create_host_window{id = "p", title = "Plain again"}
    )"),
              0);
    EXPECT_EQ(script_lines(), std::vector<std::string>{"close refused"});
    EXPECT_TRUE(errors().empty());
}

TEST(HostWindowTest, FailingHandlerReachesTheHandlerAndCountsAsUnhandled) {
    EngineRoot root;
    start_engine();
    ASSERT_EQ(run_skin(root, "failing", R"(
        local w = kqlrt.create_host_window{id = "f", title = "Failing"}
        w.on_close = function() error("close failed") end
    )"),
              0);
    HWND hwnd = FindWindowW(nullptr, u"Failing");
    ASSERT_NE(hwnd, nullptr);
    // The handler's error is reported, and the close is treated as unhandled, so the default close
    // destroys the window.
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(hwnd));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_NE(errors()[0].first.find("close failed"), std::string::npos);
    // The label names the host-window handler path, apart from timers' "kqlrt.timer".
    EXPECT_EQ(errors()[0].second, "kqlrt.host_window");
}

TEST(ShutdownTest, AnyOrderAndRepetitionIsTolerated) {
    std::array<int, 3> order{0, 1, 2};
    // Visits all six orders of the three shutdown calls, with a fresh engine each time.
    do {
        EngineRoot root;
        start_engine();
        ASSERT_EQ(run_skin(root, "busy", R"(
            kqlrt.create_host_window{id = "w", title = "Busy"}
            kqlrt.set_timer(10, function() kqlrt.log("tick") end)
        )"),
                  0);
        // Each order runs twice, so every call must also tolerate being repeated after the others.
        for (int round = 0; round < 2; ++round) {
            for (int step : order) {
                int r = step == 0   ? DIDI_Uninit(0)
                        : step == 1 ? DIDI_UninitLuaHost(0)
                                    : DIDI_UninitHandleMap(0);
                EXPECT_EQ(r, 0);
            }
        }
        EXPECT_EQ(FindWindowW(nullptr, u"Busy"), nullptr);
        EXPECT_EQ(DIDI_GetHostWndByID("w"), nullptr);
        // No script state is left alive after shutdown.
        EXPECT_EQ(kqui_test_counts().state_live, 0);
        // A posted message or timer that arrives late finds nothing to run.
        EXPECT_EQ(kqui_test::run_message_loop(50), -99);
        EXPECT_TRUE(script_lines().empty());
    } while (std::next_permutation(order.begin(), order.end()));
}

}  // namespace
