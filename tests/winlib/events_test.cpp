// The event containers, with the UI engine's real Lua runtime: a test object
// registered as a global object gives scripts Attach/Detach/Fire.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "events/lua_multi_event_container.h"
#include "kqui.h"
#include "kqwin32/windows.h"
#include "scratch_folder.h"

namespace {

// Errors reported through the runtime's error handler, as (text, label) pairs; SetUp clears it,
// and run turns each entry into a test failure.
std::vector<std::pair<std::string, std::string>> errors;
// Strings passed to o:Note, in call order; tests compare this sequence with what the callbacks
// should have produced.
std::vector<std::string> notes;
// Lets the plain C functions bound to Lua reach the fixture's container; set in SetUp and cleared
// in TearDown.
CLuaMultiEventContainer *events = nullptr;

// Installed as the runtime's error handler; a null text or label is stored as an empty string.
int record_error(const char *text, const WCHAR *label) {
    errors.emplace_back(text != nullptr ? text : "",
                        label != nullptr ? compat::to_utf8(label) : "");
    return 0;
}

// luaL_checkstring raises a Lua error when the argument isn't a string or number, so a missing
// name aborts the script's call.
std::u16string name_at(lua_State *L, int index) {
    return compat::to_utf16(luaL_checkstring(L, index));
}

// o:Attach(name, f) -> result, cookie (preset 0, as the programs do).
int attach(lua_State *L) {
    int32_t cookie = 0;
    // Index 1 holds the object (method-call syntax) and 2 the name; the container is given L to
    // take the callback from the stack itself.
    HRESULT result = events->AttachLuaFunction(L, name_at(L, 2), &cookie);
    // Both values are returned whatever the result, so a refused attach shows the cookie as the
    // container left it.
    lua_pushinteger(L, result);
    lua_pushinteger(L, cookie);
    return 2;
}

// o:Detach(name, cookie) -> result.
int detach(lua_State *L) {
    // The cookie is narrowed to int32_t, the width the container's cookies use.
    lua_pushinteger(
        L, events->DetachLuaFunction(name_at(L, 2), static_cast<int32_t>(luaL_checkinteger(L, 3))));
    return 1;
}

// o:Fire(name, args...) -> the callbacks' state's top before and after.
int fire(lua_State *L) {
    // Arguments after the object (1) and the name (2) are forwarded; with no extra arguments last
    // is 2 and nothing is pushed.
    int first = 3, last = lua_gettop(L);
    lua_State *state = nullptr;
    int before = -1;
    // The lambda pushes the arguments onto the callbacks' state S and returns how many it pushed;
    // the function is already on S when it runs.
    events->Fire(name_at(L, 2), [&](lua_State *S) {
        state = S;
        before = lua_gettop(S) - 1;  // the function is pushed already
        for (int i = first; i <= last; ++i) {
            // Each value is copied from the script's own stack; when S is another thread it is
            // moved across with lua_xmove, because a value can't be pushed straight into a
            // different state.
            lua_pushvalue(L, i);
            if (S != L) {
                lua_xmove(L, S, 1);
            }
        }
        return last - first + 1;
    });
    // The top of the callbacks' state after Fire returns, or -1 when no callback ran; a value
    // equal to before shows that the stack was left as it was found.
    int after = state != nullptr ? lua_gettop(state) : -1;
    lua_pushinteger(L, before);
    lua_pushinteger(L, after);
    return 2;
}

int note(lua_State *L) {
    notes.emplace_back(luaL_checkstring(L, 2));
    return 0;
}

// o:HideMain() / o:RestoreMain(): the engine's main-thread entry taken away
// and put back.
int hide_main(lua_State *L) {
    // Saves the engine's registry entry under a test key, then sets the entry to nil. RestoreMain
    // must be called before the script ends to put it back.
    lua_getfield(L, LUA_REGISTRYINDEX, "kqlrt.main_thread");
    lua_setfield(L, LUA_REGISTRYINDEX, "test.saved_main");
    lua_pushnil(L);
    lua_setfield(L, LUA_REGISTRYINDEX, "kqlrt.main_thread");
    return 0;
}
int restore_main(lua_State *L) {
    // Copies the saved value back; without an earlier HideMain this stores nil.
    lua_getfield(L, LUA_REGISTRYINDEX, "test.saved_main");
    lua_setfield(L, LUA_REGISTRYINDEX, "kqlrt.main_thread");
    return 0;
}

// Methods exposed on the test object; the all-null entry ends the table.
const KQLRT_METHOD methods[] = {
    {"Attach", attach, nullptr},      {"Detach", detach, nullptr},
    {"Fire", fire, nullptr},          {"Note", note, nullptr},
    {"HideMain", hide_main, nullptr}, {"RestoreMain", restore_main, nullptr},
    {nullptr, nullptr, nullptr}};

// Returns its argument unchanged, so the registered object is the user pointer passed at
// registration, here &events_.
void *make_object(void *user) {
    return user;
}

class LuaEvents : public ::testing::Test {
  protected:
    // The global pointer is set before any script can call the bindings, and the Skp folder is
    // created before it becomes a search path.
    void SetUp() override {
        errors.clear();
        notes.clear();
        events = &events_;
        folder_.make_dirs("Skp");
        ASSERT_EQ(DIDI_InitLoader(0), 0);
        KQLRT_ErrorHandle(record_error);
        ASSERT_EQ(DIDI_AddSKPSearchPath(folder_.path("Skp").c_str()), 0);
        KQLRT_ENV *env = KQLRT_GetEnv(0);
        ASSERT_NE(env, nullptr);
        ASSERT_EQ(
            KQLRT_RegisterGlobalObj(env, KQLRT_GLOBAL_OBJ{make_object, &events_, "test.events",
                                                          "test.events.Class", methods, nullptr}),
            0);
    }
    void TearDown() override {
        DIDI_Uninit(0);
        DIDI_UninitLuaHost(0);
        DIDI_UninitHandleMap(0);
        // Cleared after the runtime is shut down, so nothing can reach the container once the
        // fixture is gone.
        events = nullptr;
    }

    // Runs the script with `o` bound to the test object; true when it ran
    // without error.
    bool run(const std::string &name, const std::string &script) {
        // Every script gets a first line binding o, so test scripts can use it directly.
        folder_.write("Skp/" + name + ".skp",
                      "local o = kqlrt.get_object('test.events')\n" + script);
        int result = DIDI_LoadSKP(name.c_str());
        // Handler errors fail the test even when the load itself returned 0.
        for (const auto &e : errors) {
            ADD_FAILURE() << e.second << ": " << e.first;
        }
        return result == 0;
    }

    winlib_test::ScratchFolder folder_;
    CLuaMultiEventContainer events_;
};

// Cookies start at 2 and count up separately for each name, and a detached cookie isn't handed out
// again (2 is detached, and the next attach gets 4). Names match case-sensitively, and a
// non-function or missing callback gives result 1 with cookie 0. Detaching an unknown cookie under
// a known name returns 0.
TEST_F(LuaEvents, CookiesCountPerNameAndAreNeverReused) {
    EXPECT_TRUE(run("cookies", R"(
        local function f(...) o:Note(table.concat({...}, ",")) end
        local function check(want, got) assert(want == got, want .. " ~= " .. tostring(got)) end
        local r, c = o:Attach("InstallStatusChanged", f) check(0, r) check(2, c)
        r, c = o:Attach("InstallStatusChanged", f) check(0, r) check(3, c)
        r, c = o:Attach("InstallProgerssChanged", f) check(0, r) check(2, c)
        o:Fire("InstallStatusChanged", 7, "x")
        check(0, o:Detach("InstallStatusChanged", 2))
        r, c = o:Attach("InstallStatusChanged", f) check(4, c)
        check(0, o:Detach("InstallStatusChanged", 99))
        check(-2147467259, o:Detach("Nobody", 2))
        o:Fire("Nobody", 1)
        o:Fire("installstatuschanged", 1)
        r, c = o:Attach("InstallStatusChanged", "not a function") check(1, r) check(0, c)
        r, c = o:Attach("InstallStatusChanged") check(1, r) check(0, c)
        o:Fire("InstallStatusChanged", 8)
        o:Fire("InstallProgerssChanged", 9)
    )"));
    // Fire with 7,"x" reaches cookies 2 and 3; after 2 is detached, 8 reaches 3 and 4. "Nobody"
    // and the lower-case name note nothing.
    EXPECT_EQ(notes, (std::vector<std::string>{"7,x", "7,x", "8", "8", "9"}));
}

// A callback may detach itself or a later one, and may fire the same event while it is firing. A
// callback attached during a fire doesn't run until a later Fire.
TEST_F(LuaEvents, CallbacksMayDetachAndFireAgainWhileFiring) {
    EXPECT_TRUE(run("reentry", R"(
        local c_self, c_victim
        local n = 0
        _, c_self = o:Attach("E", function() o:Note("self") o:Detach("E", c_self) end)
        o:Attach("E", function() o:Note("killer") o:Detach("E", c_victim) end)
        _, c_victim = o:Attach("E", function() o:Note("victim") end)
        o:Attach("E", function()
            n = n + 1
            local mine = n
            o:Note("refire" .. mine)
            if mine < 3 then o:Fire("E") end
            if mine == 3 then
                o:Attach("E", function() o:Note("late") end)
                collectgarbage("collect")
            end
        end)
        o:Fire("E")
        o:Note("--")
        o:Fire("E")
    )"));
    // Trace: self runs and detaches itself, and killer detaches victim before victim's turn.
    // refire1 and refire2 each fire again, running killer then the next refire. refire3 attaches
    // late and collects garbage mid-fire. The second Fire runs killer, refire4, then late.
    EXPECT_EQ(notes,
              (std::vector<std::string>{"self", "killer", "refire1", "killer", "refire2", "killer",
                                        "refire3", "--", "killer", "refire4", "late"}));
}

// Loads the script directly rather than with run, since run would turn the expected error into a
// test failure.
TEST_F(LuaEvents, ErrorsReachTheHandlerAndTheStackTopIsKept) {
    folder_.write("Skp/errors.skp", R"(
        local o = kqlrt.get_object('test.events')
        o:Attach("E", function(v) error("bad callback " .. v) end)
        o:Attach("E", function(v) o:Note("after " .. v) end)
        local before, after = o:Fire("E", 5)
        o:Note(before .. " " .. after)
    )");
    // The load still succeeds: the failing callback is reported to the handler, and the next
    // callback still runs.
    EXPECT_EQ(DIDI_LoadSKP("errors"), 0);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].first.find("bad callback 5"), std::string::npos);
    // The handler receives the container's call site as the label.
    EXPECT_EQ(errors[0].second, "CLuaEvent::Call");
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], "after 5");
    size_t blank = notes[1].find(' ');
    // notes[1] is "before after"; equal halves show that Fire restored the callbacks' stack top
    // despite the error.
    EXPECT_EQ(notes[1].substr(0, blank), notes[1].substr(blank + 1));
}

// The callback is attached inside a coroutine that is then dropped and collected. It must still
// run when fired from the main chunk, from another coroutine and from C++ with no script running.
TEST_F(LuaEvents, FunctionsAttachedInACoroutineRunOnTheMainState) {
    EXPECT_TRUE(run("coroutine", R"(
        local co = coroutine.create(function()
            local r, c = o:Attach("C", function(v) o:Note("called " .. v) end)
            assert(r == 0 and c == 2)
            coroutine.yield()
        end)
        assert(coroutine.resume(co))
        co = nil
        collectgarbage("collect")
        collectgarbage("collect")
        o:Fire("C", 1)
        local done = coroutine.wrap(function() o:Fire("C", 2) end)
        done()
    )"));
    // Fired from outside any script, as the programs' workers do.
    lua_State *none = nullptr;
    // Fired from C++ outside any script call; the container still supplies a state to push on.
    events_.Fire(u"C", [&](lua_State *S) {
        none = S;
        lua_pushinteger(S, 3);
        return 1;
    });
    ASSERT_NE(none, nullptr);
    // lua_pushthread returns 1 only for a state's main thread, so the callback ran on the main
    // state, not the collected coroutine.
    EXPECT_EQ(lua_pushthread(none), 1);
    // Removes the thread pushed just above, leaving S's stack as it was.
    lua_pop(none, 1);
    EXPECT_EQ(notes, (std::vector<std::string>{"called 1", "called 2", "called 3"}));
}

// With the main-thread registry entry hidden, an attach from a coroutine is refused with result 1
// and cookie 0. The main chunk can still attach and gets cookie 2.
TEST_F(LuaEvents, WithoutTheMainThreadEntryCoroutinesAreRefused) {
    EXPECT_TRUE(run("nomain", R"(
        o:HideMain()
        local co = coroutine.wrap(function()
            local r, c = o:Attach("C", function() o:Note("from co") end)
            assert(r == 1 and c == 0, "attached from a coroutine")
        end)
        co()
        local r, c = o:Attach("C", function() o:Note("from main") end)
        assert(r == 0 and c == 2)
        o:Fire("C")
        o:RestoreMain()
    )"));
    // Only the callback attached from the main chunk exists, so only it runs.
    EXPECT_EQ(notes, (std::vector<std::string>{"from main"}));
}

// The containers themselves, with events that are only addresses.
TEST(EventContainer, AttachDetachEnumerate) {
    // These events are never called here, only compared by address.
    CLuaEvent a, b, c;
    CEventContainer<CLuaEvent> list;
    int32_t cookie = -1;
    // The first cookie is 2; attaching the same pointer again gives S_FALSE and writes 0 into the
    // cookie.
    EXPECT_EQ(list.Attach(&a, &cookie), S_OK);
    EXPECT_EQ(cookie, 2);
    EXPECT_EQ(list.Attach(&a, &cookie), S_FALSE);
    EXPECT_EQ(cookie, 0);
    EXPECT_EQ(list.Attach(&b, &cookie), S_OK);
    EXPECT_EQ(cookie, 3);
    EXPECT_EQ(list.Reserved(nullptr, nullptr), S_OK);

    IEventEnum<CLuaEvent> *walk = nullptr;
    ASSERT_EQ(list.GetEnum(&walk), S_OK);
    // The container is its own enumerator: GetEnum hands back the list itself, so a copy of the
    // list also copies the walk's position.
    EXPECT_EQ(walk, &list);
    CLuaEvent *got = nullptr;
    ASSERT_EQ(walk->Next(&got), S_OK);
    EXPECT_EQ(got, &a);
    // Added while walking: seen only after the next Reset.
    list.Attach(&c, &cookie);
    EXPECT_EQ(cookie, 4);
    // Copied mid-walk, after c was attached and before the walk reaches b.
    CEventContainer<CLuaEvent> copy = list;
    ASSERT_EQ(walk->Next(&got), S_OK);
    EXPECT_EQ(got, &b);
    EXPECT_EQ(walk->Next(&got), S_FALSE);
    EXPECT_EQ(got, nullptr);
    // The copy kept the position, the list and the counter.
    ASSERT_EQ(copy.Next(&got), S_OK);
    EXPECT_EQ(got, &b);
    EXPECT_EQ(copy.Attach(&a, &cookie), S_FALSE);
    CLuaEvent d;
    EXPECT_EQ(copy.Attach(&d, &cookie), S_OK);
    // The copy's counter continues from 4 on its own, giving 5.
    EXPECT_EQ(cookie, 5);

    walk->Reset();
    // Detach returns the detached pointer; a second detach of the same cookie gives E_FAIL, and a
    // null output is accepted.
    EXPECT_EQ(list.Detach(3, &got), S_OK);
    EXPECT_EQ(got, &b);
    EXPECT_EQ(list.Detach(3, nullptr), E_FAIL);
    std::vector<CLuaEvent *> seen;
    // After Reset the walk sees c, which was attached during the earlier walk.
    while (walk->Next(&got) == S_OK) {
        seen.push_back(got);
    }
    EXPECT_EQ(seen, (std::vector<CLuaEvent *>{&a, &c}));  // b was detached meanwhile
}

// An unknown name has no enumerator, and lower-case "e" finds nothing after attaching under "E".
TEST(EventContainer, ByNameCaseSensitive) {
    CLuaEvent a;
    CMultiEventContainer<CLuaEvent> map;
    IEventEnum<CLuaEvent> *walk = nullptr;
    EXPECT_EQ(map.GetEventEnum(u"E", &walk), E_FAIL);
    int32_t cookie = 0;
    EXPECT_EQ(map.AttachByName(u"E", &a, &cookie), S_OK);
    EXPECT_EQ(cookie, 2);
    EXPECT_EQ(map.GetEventEnum(u"e", &walk), E_FAIL);
    ASSERT_EQ(map.GetEventEnum(u"E", &walk), S_OK);
    CLuaEvent *got = nullptr;
    EXPECT_EQ(walk->Next(&got), S_OK);
    EXPECT_EQ(got, &a);
    CLuaEvent *untouched = &a;
    // Detaching an unknown cookie under a known name returns S_OK and leaves the output pointer as
    // it was.
    EXPECT_EQ(map.DetachByName(u"E", 7, &untouched), S_OK);
    EXPECT_EQ(untouched, &a);
    EXPECT_EQ(map.DetachByName(u"e", 2, nullptr), E_FAIL);
    EXPECT_EQ(map.Reserved(nullptr, nullptr, nullptr), S_OK);
}

}  // namespace
