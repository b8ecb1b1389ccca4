// Controls on host windows, driven as a person's stand-in drives them: found
// by ids, worked with the system's messages, their events reaching the skin.
#include <cstdlib>

#include "engine_testing.h"
#include "kqui_controls.h"

namespace {

using kqui_test::EngineRoot;
using kqui_test::errors;
using kqui_test::run_skin;
using kqui_test::script_lines;
using kqui_test::start_engine;

HWND control(const char *host, const char *id) {
    return KQUI_GetControl(host, id);
}

std::string text_of(HWND hwnd) {
    char16_t buffer[256] = {};
    // The result is the number of characters copied without the terminator. Building the string
    // from exactly n units drops the rest of the buffer, and text past 255 characters is cut off.
    LRESULT n = SendMessageW(hwnd, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(buffer));
    return compat::to_utf8(std::u16string(buffer, static_cast<size_t>(n)));
}

void set_text(HWND hwnd, const char *text) {
    std::u16string wide = compat::to_utf16(text);
    // wide outlives the call because SendMessageW returns only after the control has handled the
    // message.
    SendMessageW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()));
}

void type(HWND hwnd, const char *text) {
    for (const char *p = text; *p != '\0'; ++p) {
        // Each byte becomes one WM_CHAR, with no key-down or key-up, so only ASCII text types as
        // intended.
        SendMessageW(hwnd, WM_CHAR, static_cast<WPARAM>(*p), 0);
    }
}

// A form of every kind, each event logged as "<event> <id> <text or value>".
constexpr const char *kForm = R"(
local w = kqlrt.create_host_window{id = "form", title = "Form", width = 300, height = 200}
local function logged(event)
    return function(c)
        local ok, value = pcall(c.get_value, c)
        kqlrt.log(event .. " " .. c:get_id() .. " " .. (ok and tostring(value) or c:get_text()))
    end
end
w:add_control{id = "caption", type = "label", text = "Account", x = 10, y = 10, width = 80,
              height = 20, font = {face = "Segoe UI", size = 9}}
local name = w:add_control{id = "name", type = "edit", x = 100, y = 10, width = 150, height = 20}
local secret = w:add_control{id = "secret", type = "password", x = 100, y = 40, width = 150,
                             height = 20}
local go = w:add_control{id = "go", type = "button", text = "Sign in", x = 100, y = 70,
                         width = 80, height = 24}
local keep = w:add_control{id = "keep", type = "checkbox", text = "Keep", x = 10, y = 70}
local bar = w:add_control{id = "bar", type = "progress", max = 10000, x = 10, y = 100}
local notes = w:add_control{id = "notes", type = "text", text = "line 1\r\nline 2"}
local items = w:add_control{id = "items", type = "list"}
name.on_change = logged("change")
name.on_enter = logged("enter")
secret.on_enter = logged("enter")
go.on_click = logged("click")
keep.on_click = logged("click")
bar:set_value(2500)
items:add_item("first")
items:add_item("second")
items:set_value(2)
kqlrt.log("list " .. items:count() .. " " .. items:get_value() .. " " .. items:get_text())
kqlrt.log("same " .. tostring(w:get_control("go") == go))
)";

TEST(ControlsTest, EveryKindAnswersTheSystemsMessagesAndTellsTheSkin) {
    EngineRoot root;
    start_engine();
    // On failure the message shows the first error the handler recorded.
    ASSERT_EQ(run_skin(root, "form", kForm), 0) << (errors().empty() ? "" : errors()[0].first);
    // The list's value is 1-based: set_value(2) selects "second". "same true" shows that
    // get_control returns the object add_control made.
    EXPECT_EQ(script_lines(), (std::vector<std::string>{"list 2 2 second", "same true"}));

    EXPECT_EQ(text_of(control("form", "caption")), "Account");
    EXPECT_EQ(text_of(control("form", "go")), "Sign in");
    EXPECT_EQ(text_of(control("form", "notes")), "line 1\r\nline 2");
    // set_value(2500) on a bar with max 10000 is read back unchanged through PBM_GETPOS.
    EXPECT_EQ(SendMessageW(control("form", "bar"), PBM_GETPOS, 0, 0), 2500);
    HWND items = control("form", "items");
    EXPECT_EQ(SendMessageW(items, LB_GETCOUNT, 0, 0), 2);
    // The list box's selection is 0-based, so the script's value 2 appears as index 1.
    EXPECT_EQ(SendMessageW(items, LB_GETCURSEL, 0, 0), 1);

    // Only the lines logged from here on are compared.
    const size_t before = script_lines().size();
    // Setting the text raises on_change just as typing does.
    set_text(control("form", "name"), "alice");  // a change
    // The '!' is added after the set text, giving "alice!".
    type(control("form", "name"), "!");          // typing changes too
    // Enter sent as a character raises on_enter and adds nothing, since the next line logged still
    // reads "alice!".
    SendMessageW(control("form", "name"), WM_CHAR, VK_RETURN, 0);
    // secret has no on_change, so typing into it logs nothing; only its Enter appears.
    type(control("form", "secret"), "pw");  // no change handler
    SendMessageW(control("form", "secret"), WM_CHAR, VK_RETURN, 0);
    // The go button has no value, so logged()'s pcall fails and the line carries its text, "Sign
    // in".
    SendMessageW(control("form", "go"), BM_CLICK, 0, 0);
    // The first click ticks the box, making its value 1; the second clears it back to 0.
    SendMessageW(control("form", "keep"), BM_CLICK, 0, 0);  // an auto check box ticks
    SendMessageW(control("form", "keep"), BM_CLICK, 0, 0);
    type(control("form", "notes"), "x");  // read-only: no typing
    std::vector<std::string> lines = script_lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
              (std::vector<std::string>{"change name alice", "change name alice!",
                                        "enter name alice!", "enter secret pw", "click go Sign in",
                                        "click keep 1", "click keep 0"}));
    EXPECT_EQ(text_of(control("form", "notes")), "line 1\r\nline 2");
    // The password control still gives its typed text through WM_GETTEXT.
    EXPECT_EQ(text_of(control("form", "secret")), "pw");
    EXPECT_TRUE(errors().empty());
}

TEST(ControlsTest, DisabledAndHiddenStateIsKeptAndADisabledButtonDoesNothing) {
    EngineRoot root;
    start_engine();
    ASSERT_EQ(run_skin(root, "state", R"(
        local w = kqlrt.create_host_window{id = "s", title = "S"}
        local b = w:add_control{id = "b", type = "button", text = "Go"}
        b.on_click = function(c)
            c:set_enabled(false)
            kqlrt.log("clicked " .. tostring(c:is_enabled()))
        end
        w:add_control{id = "h", type = "label", visible = false, enabled = false}
    )"),
              0);
    HWND b = control("s", "b");
    // The expectations imply that enabled counts as 1 and visible as 2: 3 is both, 2 after
    // disabling, 0 for the hidden, disabled label.
    EXPECT_EQ(KQUI_GetControlState(b), 3);
    EXPECT_EQ(KQUI_GetControlState(control("s", "h")), 0);
    // The handler disables the button during the first click, so the second click reaches no
    // handler.
    SendMessageW(b, BM_CLICK, 0, 0);
    SendMessageW(b, BM_CLICK, 0, 0);  // disabled by the first: nothing
    EXPECT_EQ(script_lines(), (std::vector<std::string>{"clicked false"}));
    EXPECT_EQ(KQUI_GetControlState(b), 2);
    // A null handle gives -1 instead of a state.
    EXPECT_EQ(KQUI_GetControlState(nullptr), -1);
    EXPECT_EQ(control("s", "absent"), nullptr);
    EXPECT_EQ(control("absent", "b"), nullptr);
}

TEST(ControlsTest, EnterPressesTheShownDefaultButtonUnlessTheEditTakesIt) {
    EngineRoot root;
    start_engine();
    ASSERT_EQ(run_skin(root, "enter", R"(
        local w = kqlrt.create_host_window{id = "d", title = "Defaults"}
        local first = w:add_control{id = "first", type = "button", default = true}
        local second = w:add_control{id = "second", type = "button", default = true,
                                     visible = false}
        local plain = w:add_control{id = "plain", type = "edit"}
        local own = w:add_control{id = "own", type = "edit"}
        own.on_enter = function() kqlrt.log("own enter") end
        first.on_click = function()
            kqlrt.log("first")
            first:set_visible(false)  -- the next page's default takes over
            second:set_visible(true)
        end
        second.on_click = function() kqlrt.log("second") end
    )"),
              0);
    HWND host = FindWindowW(nullptr, u"Defaults");
    ASSERT_NE(host, nullptr);
    // own's on_enter takes Enter, so no default button is pressed.
    SendMessageW(control("d", "own"), WM_CHAR, VK_RETURN, 0);
    // IDOK from the host presses the shown default, first. Its handler hides first and shows
    // second.
    SendMessageW(host, WM_COMMAND, IDOK, 0);  // Enter with no control named
    // plain has no on_enter, so Enter goes to the default that is now shown, second.
    SendMessageW(control("d", "plain"), WM_CHAR, VK_RETURN, 0);
    EXPECT_EQ(script_lines(), (std::vector<std::string>{"own enter", "first", "second"}));
    // first keeps the default push-button style while hidden; the mask 0xF picks out the button
    // type bits.
    EXPECT_EQ(GetWindowLongPtrW(control("d", "first"), GWL_STYLE) & 0xF, BS_DEFPUSHBUTTON);
}

struct BadCase {
    const char *body;
    const char *error;
};

TEST(ControlsTest, WhatASkinGetsWrongIsAScriptError) {
    const BadCase cases[] = {
        {"w:add_control{id = 'x', type = 'slider'}", "unknown control type 'slider'"},
        {"w:add_control{id = 'x', type = 'edit', colour = 'red'}",
         "unknown control property 'colour'"},
        {"w:add_control{id = 'x', type = 'edit', x = 1.5}", "bad value for control property 'x'"},
        {"w:add_control{id = 'x', type = 'edit', text = {}}",
         "bad value for control property 'text'"},
        {"w:add_control{id = 'x', type = 'edit', font = {weight = 2}}",
         "bad control font property 'weight'"},
        {"w:add_control{type = 'edit'}", "needs a text id and a type"},
        {"w:add_control{id = 'x', type = 'list', text = 'a'}", "a list has items"},
        {"w:add_control{id = 'x', type = 'edit'} w:add_control{id = 'x', type = 'edit'}",
         "control id x is in use"},
        {"local c = w:add_control{id = 'x', type = 'label'} c.on_click = print",
         "no settable property 'on_click'"},
        {"local c = w:add_control{id = 'x', type = 'label'} c:blink()", "no property 'blink'"},
        {"local c = w:add_control{id = 'x', type = 'label'} c:get_value()", "x has no value"},
        {"local c = w:add_control{id = 'x', type = 'edit'} c:add_item('a')", "x is not a list"},
        {"local c = w:add_control{id = 'x', type = 'list'} c:set_text('a')", "has items, not text"},
        {"w:get_control('nothing')", "has no control nothing"},
        {"w:add_control{id = 'x', type = 'edit', default = true}",
         "only a button can be the default"},
        {"local c = w:add_control{id = 'x', type = 'edit'} w:destroy() c:get_text()",
         "control x is destroyed"},
        {"w:popup_menu{id = 'm', items = {{id = 'a', text = 'A'}}}", "needs an on_select"},
        {"w:popup_menu{id = 'm', on_select = print, items = {{text = 'A'}}}",
         "bad value for menu property 'items'"},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.body);
        EngineRoot root;
        start_engine();
        // Each body is prefixed with a window w, so every case can use it.
        std::string skin = std::string("local w = kqlrt.create_host_window{id = 'w'}\n") + c.body;
        // 3 is what DIDI_LoadSKP returns for a skin that raises an error.
        EXPECT_EQ(run_skin(root, "bad", skin), 3);
        // Exactly one handler call per case, so loading stops at the first error.
        ASSERT_EQ(errors().size(), 1u);
        // Only a substring is matched, since the full text also carries the script's location.
        EXPECT_NE(errors()[0].first.find(c.error), std::string::npos) << errors()[0].first;
    }
}

TEST(ControlsTest, AMenuItemClickedClosesTheMenuAndNamesTheItem) {
    EngineRoot root;
    start_engine();
    ASSERT_EQ(run_skin(root, "menu", R"(
        local w = kqlrt.create_host_window{id = "owner"}
        function open_menu()
            w:popup_menu{id = "tray_menu", x = 5, y = 6,
                         items = {{id = "open", text = "Open"}, {id = "exit", text = "Exit"}},
                         on_select = function(item) kqlrt.log("chose " .. item) end}
        end
        open_menu()
        open_menu()  -- shown again: still one menu
    )"),
              0);
    // Menu items are controls, looked up by the menu's id and the item's id. Opening the menu
    // twice still leaves a single item to find.
    HWND exit_item = control("tray_menu", "exit");
    ASSERT_NE(exit_item, nullptr);
    EXPECT_EQ(text_of(exit_item), "Exit");
    // on_select receives the item's id, "exit", not its text.
    SendMessageW(exit_item, BM_CLICK, 0, 0);
    EXPECT_EQ(script_lines(), (std::vector<std::string>{"chose exit"}));
    // Choosing an item closes the menu: its items can no longer be found and their windows are
    // destroyed.
    EXPECT_EQ(control("tray_menu", "exit"), nullptr);
    EXPECT_FALSE(IsWindow(exit_item));
}

TEST(ControlsTest, ASkinReadsAFileItsDiskAndItsCommandLine) {
    EngineRoot root;
    // Maps D: onto its own folder in the root, so the script can read D:\kept.ini.
    root.add_drive('d');
    compat::testing::write_file(root.host("drives/d/kept.ini"), "a=1\nb=2");
    start_engine();
    ASSERT_EQ(run_skin(root, "files", R"(
        kqlrt.log(kqlrt.read_text("D:\\kept.ini"))
        kqlrt.log(tostring(kqlrt.read_text("D:\\missing.ini")))
        kqlrt.log(type(kqlrt.command_line()))
        local free, total = kqlrt.disk_space("D:\\")
        kqlrt.log(tostring(total > 0 and free <= total))
        kqlrt.log(tostring(kqlrt.disk_space("Q:\\")))
    )"),
              0);
    // A missing file gives nil. Q: is not mapped, so its disk_space gives nil.
    EXPECT_EQ(script_lines(),
              (std::vector<std::string>{"a=1\nb=2", "nil", "string", "true", "nil"}));
}

}  // namespace
