// Each program's exact call sequence against the engine, with fake objects,
// then one assertion on the call log, the counts and the exit code. The
// client runs as a real program; the installer runs in a forked child that
// ends by TerminateProcess, as it does.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "engine_testing.h"
#include "kqwin32/modules.h"
#include "kqwin32/processes.h"
#include "kqwin32/testing_programs.h"
#include "programs/program_steps.h"

// Passed to posix_spawn so the child gets the parent's environment at spawn time, including
// KQ_SKIN_SCENARIO when a test has just set it.
extern char **environ;

namespace {

using kqui_test::EngineRoot;
using kqui_test::run_message_loop;

// ---- fake objects

int instance;

// Ignores its argument and returns the same int's address, so every object these tests register
// shares one instance pointer, which the log prints only as ptr.
void *make_instance(void *) {
    return &instance;
}

int noop(lua_State *) {
    return 0;
}

// One script callback per event name, kept against the main state.
struct Callback {
    std::string event;
    lua_State *L = nullptr;
    int ref = LUA_NOREF;
};
// Filled by attach and walked by fire, and kept for the whole test process, so the installer child
// and the uninstaller test clear it before their skins attach.
std::vector<Callback> callbacks;

// Methods get their object at slot 1, so callers pass the name and function slots, 2 and 3.
int attach(lua_State *L, int name_index, int function_index) {
    // A non-function gives cookie 0 and stores nothing, so fire never sees it.
    if (!lua_isfunction(L, function_index)) {
        return 0;
    }
    lua_State *main = KQLRT_GetMainState(L);
    // The copy is moved to the main state before luaL_ref pops it there, so the stored state is
    // the main one even when L is a coroutine.
    lua_pushvalue(L, function_index);
    lua_xmove(L, main, 1);
    callbacks.push_back({luaL_checkstring(L, name_index), main, luaL_ref(main, LUA_REGISTRYINDEX)});
    // After one push_back the first cookie is 1 + 1 = 2, the value in the expected "cookie 2" and
    // "registered 0 2" lines.
    return static_cast<int>(callbacks.size()) + 1;  // cookies start at 2
}

// Calls every callback for the event, in attach order, with value as the only argument; each call
// is logged as "KQLRT_LuaCall 1 0 CLuaEvent::Call", one argument and no results.
void fire(const std::string &event, lua_Integer value) {
    for (const Callback &c : callbacks) {
        if (c.event != event) {
            continue;
        }
        // The saved top is restored after each call, so a failed call cannot leave values on the
        // main state's stack between callbacks.
        int top = lua_gettop(c.L);
        lua_rawgeti(c.L, LUA_REGISTRYINDEX, c.ref);
        lua_pushinteger(c.L, value);
        KQLRT_LuaCall(c.L, 1, 0, u"CLuaEvent::Call");
        lua_settop(c.L, top);
    }
}

int quit_with(lua_State *L) {
    // Slot 2 is the first argument after the object; the posted code is what the message loop
    // returns and the test checks as the exit code.
    PostQuitMessage(static_cast<int>(luaL_checkinteger(L, 2)));
    return 0;
}

// Installer: AttachEvent(name, f) -> cookie; StartInstall fires 1 then 3.
int attach_event(lua_State *L) {
    // The cookie is the single result, 0 when the second argument is not a function.
    lua_pushinteger(L, attach(L, 2, 3));
    return 1;
}
int start_install(lua_State *) {
    // Both events fire synchronously inside the script's StartInstall call, so the log shows
    // "install state 1" and its LuaCall, then "install state 3" and its LuaCall.
    fire("InstallStatusChanged", 1);
    fire("InstallStatusChanged", 3);
    return 0;
}

// kq. classes: a factory's create_instance and a class method.
int create_instance(lua_State *L) {
    // Works only because kq.config.config is registered as a class in kLibrary; it is logged as
    // "KQLRT_PushKQObject kq.config.config ptr =0".
    KQLRT_PushKQObject(L, "kq.config.config", &instance);
    return 1;
}
int is_empty(lua_State *L) {
    // Raises a Lua error unless slot 1 is a kq.config.config userdata, such as one create_instance
    // made.
    luaL_checkudata(L, 1, "kq.config.config");
    lua_pushboolean(L, 1);
    return 1;
}

// Each table ends with an empty entry whose null name stops the method count in the installer
// test; these three count 1, 2 and 1.
const KQLRT_METHOD kFactory[] = {{"create_instance", create_instance, nullptr}, {}};
const KQLRT_METHOD kConfig[] = {{"is_empty", is_empty, nullptr}, {"__gc", noop, nullptr}, {}};
const KQLRT_METHOD kUtility[] = {{"probe", noop, nullptr}, {}};

// The installer object's 19 methods in table order.
const KQLRT_METHOD kSetup[] = {
    {"ExitApp", quit_with, nullptr},
    {"StartInstall", start_install, nullptr},
    {"GetCommandLine", noop, nullptr},
    {"AttachEvent", attach_event, nullptr},
    {"DetachEvent", noop, nullptr},
    {"OpenURL", noop, nullptr},
    {"GetFreePartitionSpace", noop, nullptr},
    {"FolderDialog", noop, nullptr},
    {"IsFilePathValid", noop, nullptr},
    {"GetDefaultInstallPath", noop, nullptr},
    {"SetInstallPath", noop, nullptr},
    {"RunProgram", noop, nullptr},
    {"SetAutoRun", noop, nullptr},
    {"GetVersion", noop, nullptr},
    {"GetPeerId", noop, nullptr},
    {"AddToQuickLunch", noop, nullptr},
    {"IsAppRunning", noop, nullptr},
    {"IsOldVersionExist", noop, nullptr},
    {"UninstallOldVersion", noop, nullptr},
    {},
};

// The helper library's registrations, in their order: a class, or an
// object whose class is its name + ".class".
struct Registration {
    const char *name;
    // true goes to KQLRT_RegisterClass; false registers a global object whose class is the name
    // plus ".class".
    bool is_class;
    const KQLRT_METHOD *methods;
};
// installer_process and the installer test both walk this table in order, so reordering it changes
// the calls and the expected log alike.
const Registration kLibrary[] = {
    {"kq.config.config", true, kConfig},
    {"kq.config.config.factory", false, kFactory},
    {"kq.filesystem.dir_utility", false, kUtility},
    {"kq.filesystem.disk_utility", false, kUtility},
    {"kq.filesystem.file_utility", false, kUtility},
    {"kq.filesystem.path_utility", false, kUtility},
    {"kq.pathsystem.path_utility", false, kUtility},
    {"kq.product.marvane.peerid", false, kUtility},
    {"kq.product.marvane.quillon_url", false, kUtility},
    {"kq.win32.net.asyn_http", true, kConfig},
    {"kq.win32.net.asyn_http.factory", false, kFactory},
    {"kq.win32.net.asyn_http_file", true, kConfig},
    {"kq.win32.net.asyn_http_file.factory", false, kFactory},
    {"kq.win32.net.asyn_http_file_in_thread", true, kConfig},
    {"kq.win32.net.asyn_http_file_in_thread.factory", false, kFactory},
    {"kq.win32.version_utility", false, kUtility},
    {"kq.win32.shell_utility", false, kUtility},
    {"kq.crypto.aes", true, kConfig},
    {"kq.crypto.aes.factory", false, kFactory},
    {"kq.crypto.base64", false, kUtility},
    {"kq.crypto.md5", true, kConfig},
    {"kq.crypto.md5.factory", false, kFactory},
    {"kq.win32.net.url_utility", false, kUtility},
};

// The error handler for the installer, the uninstaller and the updater; it returns 0 for every
// report.
int ignore_error(const char *, const WCHAR *) {
    return 0;
}

// engine.log lines as "field field ...".
std::vector<std::string> joined(const std::vector<std::vector<std::string>> &lines) {
    // Each recorded line's fields are joined by single spaces, none leading; a line with no fields
    // becomes an empty string.
    std::vector<std::string> out;
    for (const auto &fields : lines) {
        std::string line;
        for (const auto &f : fields) {
            line += line.empty() ? f : " " + f;
        }
        out.push_back(line);
    }
    return out;
}

// Waits (bounded) for a child; its exit code, or -1 after killing it.
int wait_child(pid_t pid, int limit_ms = 15'000) {
    int status = 0;
    // Polls every 5 ms without blocking, so the default 15000 ms allows about 3000 checks.
    for (int waited = 0; waited < limit_ms; waited += 5) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // A child ended by a signal counts as -1, like one that timed out; WEXITSTATUS keeps
            // only the low 8 bits of the code.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // After the limit the child is killed, then reaped with a blocking wait.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

pid_t start_program() {
    pid_t pid = -1;
    const char *argv[] = {KQUI_PROGRAM, nullptr};
    EXPECT_EQ(posix_spawn(&pid, KQUI_PROGRAM, nullptr, nullptr, const_cast<char **>(argv), environ),
              0);
    return pid;
}

// Each call is logged as it returns, with "=result", so lines logged during a call, such as
// "BasicControls loaded", come before the call's own line. The 1 after KQ_InitGraphicLib is
// fields[0], and the 2 after ZEPH.Class counts kZephMethods' entries before the terminator.
std::vector<std::string> client_start() {
    return {
        "KQ_PrepareGraphicParam ptr =0",
        "KQ_InitGraphicLib 1 =0",
        "KQ_SetFreeTypeEnabled 1 =0",
        "DIDI_InitLoader 0 =0",
        "KQLRT_ErrorHandle ptr",
        "KQLRT_GetEnv 0 =0",
        "KQLRT_RegisterGlobalObj ptr ZEPH.OBJ ZEPH.Class 2 =0",
        "DIDI_AddSKPSearchPath C:\\Skp =0",
        "kqlrt.log BasicControls loaded from C:\\Skp",
        "DIDI_LoadSKP BasicControls =0",
        "kqlrt.create_host_window main VelmoraCustom KQHostWnd",
        "kqlrt.log client skin 0",
    };
}

// Same order as shut_engine_down, which the client runs only after its loop ends.
std::vector<std::string> client_shutdown() {
    return {
        "DIDI_Uninit 0 =0",
        "DIDI_UninitLuaHost 0 =0",
        "KQ_UnInitGraphicLib =0",
        "DIDI_UninitHandleMap 0 =0",
    };
}

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST(ClientReplayTest, ScenarioLogsAndQuitsWithSeven) {
    EngineRoot root;
    // Step one logs the window title; step two, 20 ms later, quits with Add("x", 6): object at
    // slot 1, "x" at 2, 6 at 3, so 6 + 1 = 7.
    compat::testing::write_file(root.host("scenario.lua"), R"(
        return {
            function(o) kqlrt.log("title " .. o.window:get_title()) end,
            {delay = 20, run = function(o) kqlrt.quit(o.zeph:Add("x", 6)) end},
        }
    )");
    // Set just before the spawn and removed right after, so only the child sees the scenario and
    // later tests in this process do not.
    setenv("KQ_SKIN_SCENARIO", "scenario.lua", 1);
    pid_t pid = start_program();
    unsetenv("KQ_SKIN_SCENARIO");
    // 7 is the quit code in msg.wParam, which wWinMain returns after the engine's shutdown.
    EXPECT_EQ(wait_child(pid), 7);
    EXPECT_EQ(joined(root.engine_log()),
              concat({client_start(),
                      {"kqlrt.log scenario 2 steps", "DIDI_LoadSKP MarvaneOrvant =0",
                       "kqlrt.log title VelmoraCustom", "kqlrt.quit 7",
                       "kqlrt.host_window.destroyed main"},
                      client_shutdown()}));
}

TEST(ClientReplayTest, RestoreFromASecondProcessReachesTheSkin) {
    EngineRoot root;
    // The only step would quit with 9 after 8000 ms, so an exit code of 7 shows the window
    // messages ended the run first.
    compat::testing::write_file(root.host("scenario.lua"),
                                "return {{delay = 8000, run = function() kqlrt.quit(9) end}}");
    setenv("KQ_SKIN_SCENARIO", "scenario.lua", 1);
    pid_t pid = start_program();
    unsetenv("KQ_SKIN_SCENARIO");
    HWND hwnd = nullptr;
    // The window belongs to the child process; this polls for its title for up to 8 seconds and
    // keeps the handle found.
    EXPECT_TRUE(compat::testing::wait_until(
        [&] { return (hwnd = FindWindowW(nullptr, u"VelmoraCustom")) != nullptr; },
        std::chrono::seconds(8)));
    // SendMessageW waits until the child has handled the restore; SC_RESTORE is 61728, the number
    // in the expected "syscommand" line.
    SendMessageW(hwnd, WM_SYSCOMMAND, SC_RESTORE, 0);
    // Posted, not sent, so the close is queued after the restore has been handled.
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(wait_child(pid), 7);
    EXPECT_EQ(
        joined(root.engine_log()),
        concat({client_start(),
                {"kqlrt.log scenario 1 steps", "DIDI_LoadSKP MarvaneOrvant =0",
                 "kqlrt.log syscommand 61728", "kqlrt.quit 7", "kqlrt.host_window.destroyed main"},
                client_shutdown()}));
}

TEST(ClientReplayTest, MissingSkinEndsWithOneAndNoShutdown) {
    EngineRoot root;
    // Removes the host file behind C:\Skp\MarvaneOrvant.skp, so the load returns 1 and wWinMain
    // returns before its message loop and shutdown steps.
    std::filesystem::remove(root.host("drives/c/Skp/MarvaneOrvant.skp"));
    EXPECT_EQ(wait_child(start_program()), 1);
    auto lines = joined(root.engine_log());
    ASSERT_FALSE(lines.empty());
    // The failed load must be the last logged call, with no shutdown lines after it.
    EXPECT_EQ(lines.back(), "DIDI_LoadSKP MarvaneOrvant =1");
}

// The installer engine's Run, loop and ReleaseUI; ends by TerminateProcess.
[[noreturn]] void installer_process() {
    // The child starts with a copy of the parent's list, which may hold entries from earlier
    // tests.
    callbacks.clear();
    KQ_GRAPHIC_PARAM param;
    KQ_PrepareGraphicParam(&param);
    // Field 0 is 0 here, unlike the client's 1, which the expected log shows as "KQ_InitGraphicLib
    // 0".
    param.fields[0] = 0;
    KQ_InitGraphicLib(&param);
    KQ_SetFreeTypeEnabled(1);
    KQFS_Init();
    DIDI_InitLoader(0);
    KQLRT_ErrorHandle(ignore_error);
    KQLRT_ENV *env = KQLRT_GetEnv(0);
    KQLRT_RUNTIME *runtime = KQLRT_GetRuntime(env, 0);
    for (const Registration &r : kLibrary) {
        std::string cls = std::string(r.name) + ".class";
        if (r.is_class) {
            KQLRT_RegisterClass(env, r.name, r.methods, nullptr, nullptr);
        } else {
            KQLRT_RegisterGlobalObj(
                env, {make_instance, nullptr, r.name, cls.c_str(), r.methods, nullptr});
        }
    }
    // Registered after the whole library; its 19 methods give the count in the expected log.
    KQLRT_RegisterGlobalObj(env, {make_instance, nullptr, "Marvane.LuaSetup.obj",
                                  "Marvane.LuaSetup.cls", kSetup, nullptr});
    // Runtime and environment are released before any skin loads; the log shows the skins still
    // reach the registered objects afterwards.
    KQLRT_ReleaseRunTime(runtime);
    KQLRT_ReleaseEnv(env);
    DIDI_AddSKPSearchPath(u"C:\\Skp");
    DIDI_LoadSKP("BasicControls");
    // During this load the log shows create_instance, is_empty and AttachEvent at work, so those
    // lines come before this call's own line; the install states follow later, from the loop.
    DIDI_LoadSKP("KQVelmoraSetup");
    int code = run_message_loop();
    KQFS_Uninit();
    // The code reaches the parent's waitpid; no engine shutdown step runs, so the log ends with
    // KQFS_Uninit.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    // Reached only if TerminateProcess returns; 99 then differs from the expected 7.
    _exit(99);
}

TEST(InstallerReplayTest, TerminatedProcessLeavesACompleteLog) {
    EngineRoot root;
    pid_t pid = fork();
    // installer_process never returns, so everything after this runs only in the parent.
    if (pid == 0) {
        installer_process();
    }
    EXPECT_EQ(wait_child(pid), 7);
    std::vector<std::string> expected = {
        "KQ_PrepareGraphicParam ptr =0",
        "KQ_InitGraphicLib 0 =0",
        "KQ_SetFreeTypeEnabled 1 =0",
        "KQFS_Init =0",
        "DIDI_InitLoader 0 =0",
        "KQLRT_ErrorHandle ptr",
        "KQLRT_GetEnv 0 =0",
        "KQLRT_GetRuntime ptr 0 =0",
    };
    // Rebuilds the registration lines from kLibrary: kq.config.config gives "KQLRT_RegisterClass
    // ptr kq.config.config 2 null null =0", kq.crypto.base64 gives "KQLRT_RegisterGlobalObj ptr
    // kq.crypto.base64 kq.crypto.base64.class 1 =0".
    for (const Registration &r : kLibrary) {
        int count = 0;
        while (r.methods[count].name != nullptr) {
            count++;
        }
        std::string n = std::to_string(count);
        expected.push_back(r.is_class ? "KQLRT_RegisterClass ptr " + std::string(r.name) + " " + n +
                                            " null null =0"
                                      : "KQLRT_RegisterGlobalObj ptr " + std::string(r.name) + " " +
                                            r.name + ".class " + n + " =0");
    }
    // "setup skin true" carries is_empty's result; the two LuaCall lines are fire's callbacks for
    // states 1 and 3.
    std::vector<std::string> rest = {
        "KQLRT_RegisterGlobalObj ptr Marvane.LuaSetup.obj Marvane.LuaSetup.cls 19 =0",
        "KQLRT_ReleaseRunTime ptr =0",
        "KQLRT_ReleaseEnv ptr =0",
        "DIDI_AddSKPSearchPath C:\\Skp =0",
        "kqlrt.log BasicControls loaded from C:\\Skp",
        "DIDI_LoadSKP BasicControls =0",
        "KQLRT_PushKQObject kq.config.config ptr =0",
        "kqlrt.log setup skin true",
        "KQLRT_GetMainState ptr =0",
        "kqlrt.log cookie 2",
        "DIDI_LoadSKP KQVelmoraSetup =0",
        "kqlrt.log install state 1",
        "KQLRT_LuaCall 1 0 CLuaEvent::Call =0",
        "kqlrt.log install state 3",
        "KQLRT_LuaCall 1 0 CLuaEvent::Call =0",
        "KQFS_Uninit =0",
    };
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(joined(root.engine_log()), expected);
}

// The uninstaller's UiEngineLoader: three libraries by path from its folder.
struct UninstallerEngine {
    HMODULE daravi = nullptr;
    HMODULE rozivodid = nullptr;
    HMODULE didi = nullptr;
};

template <class F>
F entry(HMODULE module, const char *name) {
    // A null module gives a null function without calling GetProcAddress, so each start step below
    // is skipped when its library did not load.
    return module != nullptr ? reinterpret_cast<F>(GetProcAddress(module, name)) : nullptr;
}

// Two results, 0 and the cookie, which the skin logs as "registered 0 2".
int uninstall_register(lua_State *L) {
    lua_pushinteger(L, 0);
    lua_pushinteger(L, attach(L, 2, 3));
    return 2;
}
int begin_uninstall(lua_State *) {
    // Fires synchronously with 0; the expected log shows "uninstall finished 0 false" and one
    // LuaCall.
    fire("OnUninstallFinish", 0);
    return 0;
}
int init_app_icon(lua_State *L) {
    // Raises unless the first argument after the object is a light userdata.
    luaL_checktype(L, 2, LUA_TLIGHTUSERDATA);
    return 0;
}
int exit_app(lua_State *) {
    // Quits with 7 whatever the arguments, the code the test expects from the loop.
    PostQuitMessage(7);
    return 0;
}
int is_mutex_exists(lua_State *L) {
    lua_pushboolean(L, 0);
    return 1;
}
const KQLRT_METHOD kUninstallApp[] = {
    {"BeginUninstall", begin_uninstall, nullptr},
    {"Exit", exit_app, nullptr},
    {"RegisterUninstallEvent", uninstall_register, nullptr},
    {"InitAppIcon", init_app_icon, nullptr},
    {"SendStatics", noop, nullptr},
    {"GetSetupTimeAndCount", noop, nullptr},
    {"RemoveLocalCacheFiles", noop, nullptr},
    {"GetConfigFile", noop, nullptr},
    {"IsAppRunning", noop, nullptr},
    {},
};
const KQLRT_METHOD kUninstallTool[] = {
    {"IsProcessExists", noop, nullptr},
    {"KillProcess", noop, nullptr},
    {"IsMutexExists", is_mutex_exists, nullptr},
    {"IsWindowExists", noop, nullptr},
    {},
};

// Copies the engine's libraries (all, or without DIDI.dll) and the skin into
// the uninstaller's temporary folder, then starts the engine as it does.
UninstallerEngine uninstaller_start(const EngineRoot &root, bool with_didi) {
    // One folder in two forms: own under the host root, own_win as the program sees it on drive C.
    const std::string own = "drives/c/Users/test/AppData/Local/Temp/KQVelmoraUninstall/1.0";
    const std::u16string own_win =
        u"C:\\Users\\test\\AppData\\Local\\Temp\\KQVelmoraUninstall\\1.0";
    compat::testing::make_dirs(root.host(own + "/skp"));
    // All four files are copied but only three are loaded below; with_didi false leaves out
    // DIDI.dll alone.
    for (const char *dll : {"DARAVI.dll", "ROZivodid.dll", "ZUVudUzavaru.dll", "DIDI.dll"}) {
        if (with_didi || std::string_view(dll) != "DIDI.dll") {
            std::filesystem::copy_file(std::string(KQUI_ENGINE_DIR) + "/" + dll,
                                       root.host(own + "/" + dll));
        }
    }
    // The skin goes in the skp subfolder, which becomes the search path further down.
    compat::testing::write_file(
        root.host(own + "/skp/uninstall.skp"),
        compat::testing::read_file(root.host("drives/c/Skp/uninstall.skp")));
    UninstallerEngine e;
    e.daravi = LoadLibraryW((own_win + u"\\DARAVI.dll").c_str());
    e.rozivodid = LoadLibraryW((own_win + u"\\ROZivodid.dll").c_str());
    e.didi = LoadLibraryW((own_win + u"\\DIDI.dll").c_str());
    // Nine zeroed words receive the prepared parameters; field 0 is then forced to 0, logged as
    // "KQ_InitGraphicLib 0".
    uint32_t block[9] = {};
    // Each step runs only when its library loaded and exports the name, so without DIDI.dll the
    // loader and search-path lines are absent from the log.
    if (auto prepare = entry<int (*)(void *)>(e.rozivodid, "KQ_PrepareGraphicParam")) {
        prepare(block);
    }
    block[0] = 0;
    if (auto init = entry<int (*)(void *)>(e.rozivodid, "KQ_InitGraphicLib")) {
        init(block);
    }
    if (auto free_type = entry<int (*)(int)>(e.rozivodid, "KQ_SetFreeTypeEnabled")) {
        free_type(1);
    }
    if (auto fs = entry<int (*)()>(e.daravi, "KQFS_Init")) {
        fs();
    }
    if (auto loader = entry<int (*)(int)>(e.didi, "DIDI_InitLoader")) {
        loader(0);
    }
    if (auto add = entry<int (*)(const WCHAR *)>(e.didi, "DIDI_AddSKPSearchPath")) {
        add((own_win + u"\\skp").c_str());
    }
    // Called through the linked import, not e.didi; without DIDI.dll no loader ran, so this fails
    // and both registrations are logged with null and =1.
    KQLRT_ENV *env = KQLRT_GetEnv(0);
    KQLRT_RegisterGlobalObj(env, {make_instance, nullptr, "Quillon.UninstallApp",
                                  "Quillon.UninstallApp", kUninstallApp, nullptr});
    KQLRT_RegisterGlobalObj(env, {make_instance, nullptr, "Quillon.UninstallTool",
                                  "Quillon.UninstallTool", kUninstallTool, nullptr});
    // With a null environment this is logged as "null stale" and fails.
    KQLRT_ReleaseEnv(env);
    KQLRT_ErrorHandle(ignore_error);
    return e;
}

TEST(UninstallerReplayTest, EngineLoadedByPathIsTheLinkedOne) {
    EngineRoot root;
    callbacks.clear();
    UninstallerEngine e = uninstaller_start(root, true);
    ASSERT_NE(e.didi, nullptr);
    auto load = entry<int (*)(const char *)>(e.didi, "DIDI_LoadSKP");
    ASSERT_NE(load, nullptr);
    // The host window and the finish event's registration happen during this load; the finish
    // event and Exit's quit code come later, from the loop.
    EXPECT_EQ(load("uninstall"), 0);
    EXPECT_EQ(run_message_loop(), 7);
    auto counts = entry<KQUI_TEST_COUNTS (*)()>(e.didi, "kqui_test_counts");
    ASSERT_NE(counts, nullptr);
    // Equal instance ids from the by-path DIDI.dll export and the linked engine show they are one
    // loaded engine.
    EXPECT_EQ(counts().instance_id, kqui_test_counts().instance_id);
    // No shutdown runs here, so one environment and one runtime reference remain.
    EXPECT_EQ(kqui_test_counts().env_refs, 1);
    EXPECT_EQ(kqui_test_counts().runtime_refs, 1);
    EXPECT_EQ(joined(root.engine_log()),
              (std::vector<std::string>{
                  "KQ_PrepareGraphicParam ptr =0",
                  "KQ_InitGraphicLib 0 =0",
                  "KQ_SetFreeTypeEnabled 1 =0",
                  "KQFS_Init =0",
                  "DIDI_InitLoader 0 =0",
                  "DIDI_AddSKPSearchPath "
                  "C:\\Users\\test\\AppData\\Local\\Temp\\KQVelmoraUninstall\\1.0\\skp =0",
                  "KQLRT_GetEnv 0 =0",
                  "KQLRT_RegisterGlobalObj ptr Quillon.UninstallApp Quillon.UninstallApp 9 =0",
                  "KQLRT_RegisterGlobalObj ptr Quillon.UninstallTool Quillon.UninstallTool 4 =0",
                  "KQLRT_ReleaseEnv ptr =0",
                  "KQLRT_ErrorHandle ptr",
                  "kqlrt.create_host_window uninstall Uninstall KQHostWnd",
                  "KQLRT_GetMainState ptr =0",
                  "kqlrt.log registered 0 2",
                  "DIDI_LoadSKP uninstall =0",
                  "kqlrt.log uninstall finished 0 false",
                  "KQLRT_LuaCall 1 0 CLuaEvent::Call =0",
              }));
}

TEST(UninstallerReplayTest, WithoutDidiThereIsNoEnvironment) {
    EngineRoot root;
    UninstallerEngine e = uninstaller_start(root, false);
    // DIDI.dll was not copied, so its load fails while ROZivodid.dll still loads; env_refs -1
    // means no environment exists.
    EXPECT_EQ(e.didi, nullptr);
    EXPECT_NE(e.rozivodid, nullptr);
    EXPECT_EQ(kqui_test_counts().env_refs, -1);
    EXPECT_EQ(joined(root.engine_log()),
              (std::vector<std::string>{
                  "KQ_PrepareGraphicParam ptr =0",
                  "KQ_InitGraphicLib 0 =0",
                  "KQ_SetFreeTypeEnabled 1 =0",
                  "KQFS_Init =0",
                  "KQLRT_GetEnv 0 =1",
                  "KQLRT_RegisterGlobalObj null Quillon.UninstallApp Quillon.UninstallApp 9 =1",
                  "KQLRT_RegisterGlobalObj null Quillon.UninstallTool Quillon.UninstallTool 4 =1",
                  "KQLRT_ReleaseEnv null stale =1",
                  "KQLRT_ErrorHandle ptr",
              }));
}

// The updater's StartUpdate/GetProgress: progress 2 after the first poll.
int progress = 0;
int start_update(lua_State *) {
    progress = 2;
    return 0;
}
int get_progress(lua_State *L) {
    lua_pushinteger(L, progress);
    return 1;
}
const KQLRT_METHOD kUpdater[] = {{"StartUpdate", start_update, nullptr},
                                 {"GetProgress", get_progress, nullptr},
                                 {"FinishUpdate", noop, nullptr},
                                 {}};

TEST(UpdaterReplayTest, LateReleasesAfterShutdownAreHarmless) {
    EngineRoot root;
    // The global outlives each test in this process, so it is reset first.
    progress = 0;
    kqui_program::start_graphics_and_loader(ignore_error);
    KQLRT_ENV *env = KQLRT_GetEnv(0);
    // Only a fallback; the log shows GetEnv succeeding, so CreateEnv is not called.
    if (env == nullptr) {
        env = KQLRT_CreateEnv(0);
    }
    KQLRT_RUNTIME *runtime = KQLRT_CreateRunTime(env);
    KQLRT_RegisterGlobalObj(env, {make_instance, nullptr, "KQVM.AUTOUPDATE",
                                  "KQVM.AUTOUPDATE.Class", kUpdater, nullptr});
    KQLRT_ReleaseRunTime(runtime);
    KQLRT_ReleaseEnv(env);
    DIDI_AddSKPSearchPath(u"C:\\Skp");
    ASSERT_EQ(DIDI_LoadSKP("LiveUpdate"), 0);
    EXPECT_EQ(run_message_loop(), 7);
    kqui_program::shut_engine_down();
    // Late calls after the engine's shutdown; the log shows GetEnv still returning an environment
    // here.
    if (KQLRT_ENV *last = KQLRT_GetEnv(0)) {
        KQLRT_DestroyRunTime(last, 0);
        KQLRT_ReleaseEnv(last);
        KQLRT_DestroyEnv(0);
    }
    KQUI_TEST_COUNTS counts = kqui_test_counts();
    // -1 for both counts and no live state mean environment, runtime and Lua state are all gone
    // after the late destroy calls.
    EXPECT_EQ(counts.env_refs, -1);
    EXPECT_EQ(counts.runtime_refs, -1);
    EXPECT_EQ(counts.state_live, 0);
    EXPECT_EQ(joined(root.engine_log()),
              (std::vector<std::string>{
                  "KQ_PrepareGraphicParam ptr =0",
                  "KQ_InitGraphicLib 1 =0",
                  "KQ_SetFreeTypeEnabled 1 =0",
                  "DIDI_InitLoader 0 =0",
                  "KQLRT_ErrorHandle ptr",
                  "KQLRT_GetEnv 0 =0",
                  "KQLRT_CreateRunTime ptr =0",
                  "KQLRT_RegisterGlobalObj ptr KQVM.AUTOUPDATE KQVM.AUTOUPDATE.Class 3 =0",
                  "KQLRT_ReleaseRunTime ptr =0",
                  "KQLRT_ReleaseEnv ptr =0",
                  "DIDI_AddSKPSearchPath C:\\Skp =0",
                  "DIDI_LoadSKP LiveUpdate =0",
                  "kqlrt.log update progress 2",
                  "kqlrt.quit 7",
                  "DIDI_Uninit 0 =0",
                  "DIDI_UninitLuaHost 0 =0",
                  "KQ_UnInitGraphicLib =0",
                  "DIDI_UninitHandleMap 0 =0",
                  "KQLRT_GetEnv 0 =0",
                  "KQLRT_DestroyRunTime ptr 0 =0",
                  "KQLRT_ReleaseEnv ptr =0",
                  "KQLRT_DestroyEnv 0 =0",
              }));
}

}  // namespace
