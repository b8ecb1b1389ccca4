// The skins' controls as the system's own windows: made by a skin, found
// from outside by their names, worked with the system's messages.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kqui.h"
#include "kqui_controls.h"
#include "kqui_log.h"
#include "kqwin32/text.h"
// After the kqwin32 headers, as it asks.
#include "system.h"

namespace {

using kqsys::cast;

// A skin folder of its own in the temporary folder; the loader searches it.
class SkinFolder {
  public:
    // The folder's name carries the process id, so test processes running side by side do not
    // share skins. CreateDirectoryW failing because the folder already exists is ignored, so every
    // instance in the process uses the same folder.
    SkinFolder() {
        wchar_t temp[MAX_PATH];
        sys::GetTempPathW(MAX_PATH, temp);
        folder_ = std::wstring(temp) + L"kqui_skins_" + std::to_wstring(sys::GetCurrentProcessId());
        sys::CreateDirectoryW(folder_.c_str(), nullptr);
        // A function-local static: the loader is started and the folder added to the search path
        // once per process, by the first SkinFolder; later instances only check the stored result.
        // This works because every instance's folder_ is the same.
        static bool started = [&] {
            return DIDI_InitLoader(0) == 0 &&
                   DIDI_AddSKPSearchPath(reinterpret_cast<const char16_t *>(folder_.c_str())) == 0;
        }();
        EXPECT_TRUE(started);
    }

    // Writes text as skin name and loads it; DIDI_LoadSKP's result.
    int run(const std::string &name, const std::string &text) const {
        // The name is widened one char at a time, so only ASCII names map correctly. CREATE_ALWAYS
        // truncates, so the same name can be run again with new text.
        std::wstring path = folder_ + L"\\" + std::wstring(name.begin(), name.end()) + L".skp";
        sys::HANDLE file = sys::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        sys::DWORD written = 0;
        sys::WriteFile(file, text.data(), static_cast<sys::DWORD>(text.size()), &written, nullptr);
        // The handle was opened with no sharing, so it must be closed before DIDI_LoadSKP opens
        // the file.
        sys::CloseHandle(file);
        return DIDI_LoadSKP(name.c_str());
    }

  private:
    std::wstring folder_;
};

// Turns the engine's HWND into the sys type so it can be passed to the sys calls.
sys::HWND sh(HWND hwnd) {
    return cast<sys::HWND>(hwnd);
}

// The name a window carries for drivers in another process, or "".
std::string name_of(sys::HWND hwnd) {
    // The "KQUI.Name" property stores a global atom in its handle value; with no property it is 0
    // and the name is "". The wide name is narrowed char by char, which holds for ASCII ids.
    auto atom =
        static_cast<sys::ATOM>(reinterpret_cast<sys::ULONG_PTR>(sys::GetPropW(hwnd, L"KQUI.Name")));
    wchar_t name[256] = {};
    if (atom == 0 || sys::GlobalGetAtomNameW(atom, name, 256) == 0) {
        return "";
    }
    std::wstring wide(name);
    return std::string(wide.begin(), wide.end());
}

// The raw atom, kept so that after the windows are gone the test can ask whether the atom still
// exists.
sys::ATOM atom_of(sys::HWND hwnd) {
    return static_cast<sys::ATOM>(
        reinterpret_cast<sys::ULONG_PTR>(sys::GetPropW(hwnd, L"KQUI.Name")));
}

// Shared with match_name through EnumWindows' LPARAM; found stays nullptr until a window matches.
struct Search {
    std::string name;
    sys::HWND found;
};

sys::BOOL CALLBACK match_name(sys::HWND hwnd, sys::LPARAM param) {
    // Returning FALSE stops the enumeration, so the first top-level window with the name wins.
    auto *s = reinterpret_cast<Search *>(param);
    if (name_of(hwnd) == s->name) {
        s->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

// Finds a host window as another process would: top-level windows by name.
sys::HWND find_host(const std::string &name) {
    // EnumWindows visits only top-level windows, so child controls can never be returned here.
    Search search{name, nullptr};
    sys::EnumWindows(match_name, reinterpret_cast<sys::LPARAM>(&search));
    return search.found;
}

// The lines skins logged with kqlrt.log since mark.
std::vector<std::string> script_lines(size_t mark = 0) {
    // seen counts only kqlrt.log lines, so mark skips the first mark such lines: with mark 2 and
    // four logged lines, the last two are returned.
    std::vector<std::string> out;
    size_t seen = 0;
    for (const auto &fields : kqui::call_log()) {
        if (fields[0] == "kqlrt.log" && seen++ >= mark) {
            out.push_back(fields[1]);
        }
    }
    return out;
}

size_t script_mark() {
    // Pass this to script_lines later to get only the lines logged after this point.
    return script_lines().size();
}

sys::HWND control(const char *host, const char *id) {
    return sh(KQUI_GetControl(host, id));
}

std::string text_of(sys::HWND hwnd) {
    // WM_GETTEXT copies at most 255 characters plus the terminator and returns the count without
    // it, which sizes the wide string.
    wchar_t buffer[256] = {};
    sys::LRESULT n =
        sys::SendMessageW(hwnd, WM_GETTEXT, 256, reinterpret_cast<sys::LPARAM>(buffer));
    std::wstring wide(buffer, static_cast<size_t>(n));
    return std::string(wide.begin(), wide.end());
}

void set_text(sys::HWND hwnd, const wchar_t *text) {
    // Sent, not posted, so the control has the new text, and has notified its parent, before the
    // call returns.
    sys::SendMessageW(hwnd, WM_SETTEXT, 0, reinterpret_cast<sys::LPARAM>(text));
}

// Runs the thread's messages for up to ms milliseconds, or until done says so.
template <typename Done>
bool pump_until(Done done, int ms = 3000) {
    // Each round dispatches every queued message, then sleeps 5 ms. It returns false once the
    // deadline passes and true as soon as done holds; with a done that never holds, as in press,
    // it just pumps for the whole time.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        sys::MSG msg;
        while (sys::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            sys::TranslateMessage(&msg);
            sys::DispatchMessageW(&msg);
        }
        sys::Sleep(5);
    }
    return true;
}

// A key pressed on the focused window, as the keyboard would: through the
// thread's queue, so the engine's dialog navigation sees it.
void press(sys::WPARAM key, bool shift = false) {
    // At most four events: Shift down, key down, key up, Shift up. SendInput delivers them to the
    // foreground window's thread, so the host must be in front. The 150 ms pump then dispatches
    // them so the focus change can be seen.
    sys::INPUT inputs[4] = {};
    int n = 0;
    auto add = [&](sys::WORD vk, bool up) {
        inputs[n].type = INPUT_KEYBOARD;
        inputs[n].ki.wVk = vk;
        inputs[n].ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
        n++;
    };
    if (shift) {
        add(VK_SHIFT, false);
    }
    add(static_cast<sys::WORD>(key), false);
    add(static_cast<sys::WORD>(key), true);
    if (shift) {
        add(VK_SHIFT, true);
    }
    sys::SendInput(static_cast<sys::UINT>(n), inputs, sizeof(sys::INPUT));
    pump_until([] { return false; }, 150);
}

std::string errors_text() {
    std::string out;
    for (const auto &fields : kqui::call_log()) {
        // "rror" matches both "error" and "Error" in the first field; each matching entry is
        // joined with spaces, one per line, to show in failure messages.
        if (fields[0].find("rror") != std::string::npos) {
            for (const auto &f : fields) {
                out += f + " ";
            }
            out += "\n";
        }
    }
    return out;
}

TEST(KquiWindowsTest, HostsAndControlsCarryTheirNamesUntilTheyGo) {
    SkinFolder skins;
    ASSERT_EQ(skins.run("named", R"(
        named = kqlrt.create_host_window{id = "named_host", title = "Named", visible = true,
                                         width = 300, height = 200}
        named:add_control{id = "account", type = "edit", x = 10, y = 10, width = 120, height = 22}
        named:add_control{id = "sign_in", type = "button", text = "Sign in", x = 10, y = 40,
                          width = 80, height = 24}
    )"),
              0);
    // Found the way another process would find it: by its name atom, among top-level windows.
    sys::HWND host = find_host("named_host");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host, sh(DIDI_GetHostWndWindowHandle(DIDI_GetHostWndByID("named_host"))));
    std::vector<std::string> children;
    // The atoms are collected now because once the windows are destroyed their properties can no
    // longer be read.
    std::vector<sys::ATOM> atoms{atom_of(host)};
    for (sys::HWND child = sys::GetWindow(host, GW_CHILD); child != nullptr;
         child = sys::GetWindow(child, GW_HWNDNEXT)) {
        children.push_back(name_of(child));
        atoms.push_back(atom_of(child));
    }
    // Children are listed in Z order, which is expected to match the order they were added.
    EXPECT_EQ(children, (std::vector<std::string>{"account", "sign_in"}));
    // The handle the engine gives for "sign_in" is the system BUTTON window with that caption.
    EXPECT_EQ(sh(KQUI_GetControl("named_host", "sign_in")),
              sys::FindWindowExW(host, nullptr, L"BUTTON", L"Sign in"));

    // A second package runs in the same Lua state and reaches the global named that the first one
    // set.
    ASSERT_EQ(skins.run("named_gone", "named:destroy()"), 0);
    EXPECT_EQ(find_host("named_host"), nullptr);
    for (sys::ATOM atom : atoms) {
        wchar_t name[64];
        // GlobalGetAtomNameW returning 0 means the atom no longer exists: destroying the host must
        // have deleted its own name atom and its children's.
        EXPECT_EQ(sys::GlobalGetAtomNameW(atom, name, 64), 0u) << "atom " << atom << " kept";
    }
}

// A sign-in form of every kind, one row a control in tab order (x, y,
// width, height in the host's client area); each event logged as
// "<event> <id> <text or value>".
constexpr const char *kForm = R"(
form = kqlrt.create_host_window{id = "form", title = "Form", visible = true, x = 50, y = 50,
                                width = 360, height = 300}
local rows = {
    {"caption", "label", 10, 10, 80, 20, text = "Account"},
    {"name", "edit", 100, 10, 150, 22, on_change = "change"},
    {"secret", "password", 100, 40, 150, 22, on_enter = "enter"},
    {"keep", "checkbox", 100, 70, 100, 20, text = "Keep", on_click = "click"},
    {"go", "button", 100, 100, 80, 24, text = "Sign in", default = true, on_click = "click"},
    {"bar", "progress", 10, 140, 300, 16, max = 10000},
    {"notes", "text", 10, 170, 300, 40, text = "line 1\r\nline 2"},
    {"items", "list", 10, 215, 300, 40},
}
local made = {}
for _, row in ipairs(rows) do
    local c = form:add_control{id = row[1], type = row[2], x = row[3], y = row[4],
                               width = row[5], height = row[6], text = row.text,
                               max = row.max, default = row.default}
    for _, handler in ipairs{"on_change", "on_enter", "on_click"} do
        if row[handler] then
            local event = row[handler]
            c[handler] = function(c)
                local ok, value = pcall(c.get_value, c)
                kqlrt.log(event .. " " .. c:get_id() .. " " ..
                          (ok and tostring(value) or c:get_text()))
            end
        end
    end
    made[row[1]] = c
end
made.bar:set_value(2500)
made.items:add_item("first")
made.items:add_item("second")
made.items:set_value(2)
kqlrt.log("list " .. made.items:count() .. " " .. made.items:get_value() .. " " ..
          made.items:get_text())
kqlrt.log("bar " .. made.bar:get_value())
)";

class KquiFormTest : public ::testing::Test {
  protected:
    // The form is built once for the whole suite, so every test here shares one window and its
    // state, and a test that changes something (like disabling go) restores it. The static
    // SkinFolder lives past this function. set_value(2) selects the second item counting from 1,
    // hence "2 second"; LB_GETCURSEL later reports 1, counting from 0.
    static void SetUpTestSuite() {
        static SkinFolder skins;
        size_t mark = script_mark();
        ASSERT_EQ(skins.run("form", kForm), 0) << errors_text();
        ASSERT_EQ(script_lines(mark), (std::vector<std::string>{"list 2 2 second", "bar 2500"}));
    }
};

TEST_F(KquiFormTest, ControlsAreTheSystemsOwnInTheDialogLook) {
    sys::HWND host = sh(DIDI_GetHostWndWindowHandle(DIDI_GetHostWndByID("form")));
    ASSERT_NE(host, nullptr);
    sys::LONG style = sys::GetWindowLongW(host, GWL_STYLE);
    EXPECT_EQ(style & WS_CAPTION, WS_CAPTION) << "a caption";
    EXPECT_NE(style & WS_SYSMENU, 0) << "a system menu (close box)";
    // Class backgrounds use the convention of a system color index plus one in place of a brush.
    EXPECT_EQ(sys::GetClassLongW(host, GCL_HBRBACKGROUND), COLOR_BTNFACE + 1)
        << "the dialog face behind the controls";

    struct Kind {
        const char *id;
        const wchar_t *system_class;
        sys::LONG style_bits;
    };
    // style_bits only need to be set, not to be the whole style; 0 means only the class is
    // checked.
    const Kind kinds[] = {
        {"caption", L"Static", 0},
        {"name", L"Edit", WS_TABSTOP},
        {"secret", L"Edit", WS_TABSTOP | ES_PASSWORD},
        {"keep", L"Button", WS_TABSTOP | BS_AUTOCHECKBOX},
        {"go", L"Button", WS_TABSTOP | BS_DEFPUSHBUTTON},
        {"bar", L"msctls_progress32", 0},
        {"notes", L"Edit", ES_MULTILINE | ES_READONLY},
        {"items", L"ListBox", WS_TABSTOP},
    };
    sys::NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    // Each control's font must have the same face as the system's message font.
    ASSERT_TRUE(sys::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0));
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.id);
        sys::HWND hwnd = control("form", kind.id);
        ASSERT_NE(hwnd, nullptr);
        EXPECT_EQ(sys::GetParent(hwnd), host);
        wchar_t class_name[64] = {};
        sys::GetClassNameW(hwnd, class_name, 64);
        EXPECT_EQ(sys::lstrcmpiW(class_name, kind.system_class), 0);
        EXPECT_EQ(sys::GetWindowLongW(hwnd, GWL_STYLE) & kind.style_bits, kind.style_bits);
        EXPECT_TRUE(sys::IsWindowVisible(hwnd));
        auto font = reinterpret_cast<sys::HFONT>(sys::SendMessageW(hwnd, WM_GETFONT, 0, 0));
        sys::LOGFONTW used{};
        ASSERT_NE(font, nullptr);
        ASSERT_NE(sys::GetObjectW(font, sizeof used, &used), 0);
        EXPECT_EQ(std::wstring(used.lfFaceName), std::wstring(metrics.lfMessageFont.lfFaceName));
    }
    // 2500 out of a max of 10000 is reported as 2500 by the progress bar itself, so the value is
    // passed through unscaled.
    EXPECT_EQ(sys::SendMessageW(control("form", "bar"), PBM_GETPOS, 0, 0), 2500);
    EXPECT_EQ(sys::SendMessageW(control("form", "items"), LB_GETCURSEL, 0, 0), 1);
}

TEST_F(KquiFormTest, MessagesToTheControlsReachTheSkin) {
    size_t mark = script_mark();
    // Each handler logs the value if get_value succeeds, else the text. The secret field has no
    // on_change, so setting its text logs nothing; keep toggles and logs 1, then 0.
    set_text(control("form", "name"), L"alice");
    EXPECT_EQ(text_of(control("form", "name")), "alice");
    set_text(control("form", "secret"), L"pw");
    EXPECT_EQ(text_of(control("form", "secret")), "pw");
    sys::SendMessageW(control("form", "go"), BM_CLICK, 0, 0);
    sys::SendMessageW(control("form", "keep"), BM_CLICK, 0, 0);
    sys::SendMessageW(control("form", "keep"), BM_CLICK, 0, 0);
    // A read-only edit ignores typed characters, so the text stays as the skin set it.
    sys::SendMessageW(control("form", "notes"), WM_CHAR, 'x', 0);  // read-only: no typing
    EXPECT_EQ(script_lines(mark), (std::vector<std::string>{"change name alice", "click go Sign in",
                                                            "click keep 1", "click keep 0"}));
    EXPECT_EQ(text_of(control("form", "notes")), "line 1\r\nline 2");

    sys::EnableWindow(control("form", "go"), FALSE);
    // Disabling through the system call is seen by the engine's state call as 2, and BM_CLICK on a
    // disabled button runs no handler.
    EXPECT_EQ(KQUI_GetControlState(KQUI_GetControl("form", "go")), 2);
    mark = script_mark();
    sys::SendMessageW(control("form", "go"), BM_CLICK, 0, 0);
    EXPECT_EQ(script_lines(mark), std::vector<std::string>{}) << "a disabled button does nothing";
    // Re-enabled because the form is shared with the later tests.
    sys::EnableWindow(control("form", "go"), TRUE);
}

TEST_F(KquiFormTest, TabMovesTheFocusAndEnterPressesTheDefaultButton) {
    sys::HWND host = sh(DIDI_GetHostWndWindowHandle(DIDI_GetHostWndByID("form")));
    sys::SetForegroundWindow(host);
    set_text(control("form", "secret"), L"pw");
    // The tab stops are name, secret, keep, go and items; caption, bar and notes have none. So two
    // presses from keep pass go and reach items, one more wraps to name, and Shift+Tab from name
    // goes back to items.
    sys::SetFocus(control("form", "name"));
    ASSERT_EQ(sys::GetFocus(), control("form", "name"));
    press(VK_TAB);
    EXPECT_EQ(sys::GetFocus(), control("form", "secret"));
    press(VK_TAB);
    EXPECT_EQ(sys::GetFocus(), control("form", "keep"));
    press(VK_TAB);
    press(VK_TAB);
    EXPECT_EQ(sys::GetFocus(), control("form", "items")) << "the list is reached too";
    press(VK_TAB);
    EXPECT_EQ(sys::GetFocus(), control("form", "name")) << "round to the first";
    press(VK_TAB, true);
    EXPECT_EQ(sys::GetFocus(), control("form", "items"));
    sys::SetFocus(control("form", "secret"));

    size_t mark = script_mark();
    // The password field has an Enter handler and keeps the key; the name field has none, so Enter
    // goes to the default button, go.
    press(VK_RETURN);  // the password edit takes its Enter
    sys::SetFocus(control("form", "name"));
    press(VK_RETURN);  // the name edit has no Enter handler: the default button
    EXPECT_EQ(script_lines(mark),
              (std::vector<std::string>{"enter secret pw", "click go Sign in"}));
}

TEST_F(KquiFormTest, TheRegisteredEnterMessageWorksFromOutside) {
    sys::HWND host = sh(DIDI_GetHostWndWindowHandle(DIDI_GetHostWndByID("form")));
    size_t mark = script_mark();
    // With nothing focused, no control's Enter handler can take the message, and the default
    // button is pressed.
    sys::SetFocus(nullptr);
    sys::PostMessageW(host, sys::RegisterWindowMessageW(L"KQUI.Enter"), 0, 0);
    // PostMessage only queues the message, so the thread's messages must be pumped until exactly
    // one new line has been logged.
    ASSERT_TRUE(pump_until([&] { return script_lines(mark).size() == 1; }));
    EXPECT_EQ(script_lines(mark), std::vector<std::string>{"click go Sign in"});
}

TEST(KquiWindowsTest, BadRequestsAreScriptErrorsNotCrashes) {
    SkinFolder skins;
    // The cases expect refusals for an unknown type, an unknown field, an unknown method, an
    // unknown handler name, set_value on a label, and using a control after its host was
    // destroyed. Each runs as its own package, bad_0 to bad_5.
    const char *cases[] = {
        R"(kqlrt.create_host_window{id = "bad1"}:add_control{id = "x", type = "slider"})",
        R"(kqlrt.create_host_window{id = "bad2"}:add_control{id = "x", type = "edit", colour = 1})",
        R"(local c = kqlrt.create_host_window{id = "bad3"}:add_control{id = "x", type = "label"}
           c:no_such_method())",
        R"(local c = kqlrt.create_host_window{id = "bad4"}:add_control{id = "x", type = "label"}
           c.on_hover = function() end)",
        R"(local c = kqlrt.create_host_window{id = "bad5"}:add_control{id = "x", type = "label"}
           c:set_value(3))",
        R"(local w = kqlrt.create_host_window{id = "bad6"}
           local c = w:add_control{id = "x", type = "edit"}
           w:destroy()
           c:set_text("gone"))",
    };
    int n = 0;
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        EXPECT_NE(skins.run("bad_" + std::to_string(n++), text), 0);
    }
    // bad1's host was made but the refused control must not be registered under it.
    EXPECT_EQ(KQUI_GetControl("bad1", "x"), nullptr) << "nothing made half";
}

// The tray icon's menu is the system's popup menu; a person picks an item
// with the keyboard while it is open.
TEST(KquiWindowsTest, APopupMenuItemChosenReachesTheSkin) {
    SkinFolder skins;
    std::atomic<bool> stop{false};
    // "#32768" is the system's popup menu window class. The picker polls up to 300 times, 10 ms
    // apart, and sends two Downs and an Enter to the open menu; the expected line shows they land
    // on the second item.
    std::thread picker([&stop] {
        for (int i = 0; i < 300 && !stop; ++i) {
            sys::HWND menu = sys::FindWindowW(L"#32768", nullptr);
            if (menu != nullptr && sys::IsWindowVisible(menu)) {
                sys::PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
                sys::PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
                sys::PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
                return;
            }
            sys::Sleep(10);
        }
    });
    size_t mark = script_mark();
    // popup_menu is expected to stay inside the call until an item is chosen, so the keys must
    // come from another thread. stop ends the picker if the menu was never found, and join runs
    // before the checks. on_select receives the item's id.
    int result = skins.run("tray", R"(
        local w = kqlrt.create_host_window{id = "tray_host", visible = true}
        w:popup_menu{id = "tray_menu", x = 100, y = 100,
                     items = {{id = "open", text = "Open"}, {id = "exit", text = "Exit"}},
                     on_select = function(item) kqlrt.log("chosen " .. item) end})");
    stop = true;
    picker.join();
    EXPECT_EQ(result, 0) << errors_text();
    EXPECT_EQ(script_lines(mark), std::vector<std::string>{"chosen exit"});
}

}  // namespace
