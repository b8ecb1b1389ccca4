// The scripting object and the engine's start-up: plain functions in this
// process, and whole engine runs (Run, the message loop, ReleaseUI) in
// forked children driven by skins and scenarios.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "install_fixture.h"
#include "install_manager.h"
#include "kqwin32/registry_dump.h"
#include "lua_install_app.h"
#include "paths/quillon_path.h"

// The engine's entry points, declared with C linkage so the tests call them by the same names the
// installer program uses.
extern "C" int Run(const char16_t *, const char16_t *, const char16_t *);
extern "C" int ReleaseUI();

namespace {

using namespace install_test;

// folder is a host path, not a Windows one; the file is read from outside the machine root.
std::string skin_text(const std::string &folder, const std::string &name) {
    return compat::testing::read_file(folder + "/" + name);
}

// An InstallRoot ready for whole engine runs, holding a work folder, the payload and the two skins
// the engine loads at start-up.
class EngineRoot : public InstallRoot {
  public:
    // The work folder with the project's skins (or the named test skin as
    // KQVelmoraSetup), the product payload in the pre-install folder.
    explicit EngineRoot(const std::string &setup_skin = "") {
        // Resets the path singleton before anything is prepared, so folders set by an earlier test
        // in this process do not carry over.
        CQuillonPath::GetInstance() = CQuillonPath();
        prepare_work();
        prepare_payload();
        // kWork is joined directly to "Skp\\...", which works because it ends with a backslash.
        // The files land in C:\Setup\Skp, the folder later tests delete from and the engine logs
        // as its search path.
        write(std::u16string(kWork) + u"Skp\\BasicControls.skp",
              skin_text(KQ_PROJECT_SKINS, "BasicControls.skp"));
        // An empty setup_skin selects the project's own setup skin. Otherwise the named test skin
        // is written under the setup skin's file name, so the engine loads it unchanged.
        write(std::u16string(kWork) + u"Skp\\KQVelmoraSetup.skp",
              setup_skin.empty() ? skin_text(KQ_PROJECT_SKINS, "KQVelmoraSetup.skp")
                                 : skin_text(KQ_INSTALLER_TEST_SKINS, setup_skin));
    }

    void scenario(std::string_view steps) {
        compat::testing::write_file(host("scenario.lua"), steps);
        // The variable is overwritten if set. run() unsets it afterwards, so a later run without a
        // scenario does not reuse these steps.
        setenv("KQ_SKIN_SCENARIO", "scenario.lua", 1);
    }

    // The engine as the installer program runs it, in a child; its exit code.
    int run(const std::u16string &command_line = u"\"C:\\dl\\setup.exe\"") {
        // The event is made in the parent before fork and closed only after the child has been
        // waited for.
        HANDLE event = make_ready_event();
        pid_t pid = fork();
        // Only the child runs the engine, so engine state never enters the test process. ReleaseUI
        // is handed to loop_and_exit to run after the message loop.
        if (pid == 0) {
            Run(kWork, kInstall, command_line.c_str());
            loop_and_exit(ReleaseUI);
        }
        // The child's exit status is the result; ExitApp(3) in the first start-up test comes back
        // as 3.
        int code = wait_child(pid);
        unsetenv("KQ_SKIN_SCENARIO");
        CloseHandle(event);
        return code;
    }

    // engine.log's lines as "call arg ... =result".
    std::vector<std::string> engine_lines() const {
        std::vector<std::string> out;
        for (const auto &fields : compat::testing::read_log(host("engine.log"))) {
            std::string line;
            for (const auto &f : fields) {
                // Fields are joined with single blanks. For example, the fields KQFS_Uninit and =0
                // give "KQFS_Uninit =0".
                line += line.empty() ? f : " " + f;
            }
            out.push_back(line);
        }
        return out;
    }

    // Matches a whole script log line exactly, not a substring.
    bool logged(const std::string &text) const {
        auto lines = install_test::script_lines(*this);
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    // Declared after the base is prepared, so it is built last and destroyed before the root it
    // watches.
    compat::testing::RootWaiter waiter{*this};
};

TEST(InstallerStartupTest, EngineStartsInOrderUpToBothSkins) {
    EngineRoot root;
    // The single step exits with 3 straight away, so only start-up and shutdown reach the log.
    root.scenario("return {function(o) o.setup:ExitApp(3) end}");
    EXPECT_EQ(root.run(), 3);
    std::vector<std::string> lines;
    std::vector<std::string> library;
    for (const std::string &line : root.engine_lines()) {
        // rfind(prefix, 0) == 0 is a starts-with test. Registrations of kq. helper classes and
        // objects go to their own list, so the order check below does not depend on them.
        bool helper_class = line.rfind("KQLRT_RegisterClass ptr kq.", 0) == 0 ||
                            line.rfind("KQLRT_RegisterGlobalObj ptr kq.", 0) == 0;
        (helper_class ? library : lines).push_back(line);
    }
    EXPECT_EQ(library.size(), 23u);
    const std::vector<std::string> expected = {
        "KQ_PrepareGraphicParam ptr =0",
        "KQ_InitGraphicLib 0 =0",
        "KQ_SetFreeTypeEnabled 1 =0",
        "KQFS_Init =0",
        "DIDI_InitLoader 0 =0",
        "KQLRT_ErrorHandle ptr",
        "KQLRT_GetEnv 0 =0",
        "KQLRT_GetRuntime ptr 0 =0",
        "KQLRT_RegisterGlobalObj ptr Marvane.LuaSetup.obj Marvane.LuaSetup.cls 19 =0",
        "KQLRT_ReleaseRunTime ptr =0",
        "KQLRT_ReleaseEnv ptr =0",
        "DIDI_AddSKPSearchPath C:\\Setup\\Skp =0",
        "kqlrt.log BasicControls loaded from C:\\Setup\\Skp",
        "DIDI_LoadSKP BasicControls =0",
    };
    // Only the opening of the log is fixed. The setup skin load may come anywhere later, and the
    // last line must be the file-system shutdown.
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "DIDI_LoadSKP KQVelmoraSetup =0"), lines.end());
    EXPECT_EQ(lines.back(), "KQFS_Uninit =0");
    // ExitApp took the pre-install folder with it.
    EXPECT_FALSE(exists(kPreInstall));
}

TEST(InstallerStartupTest, MissingSkinsStillReturnZero) {
    EngineRoot root;
    ASSERT_TRUE(DeleteFileW(u"C:\\Setup\\Skp\\KQVelmoraSetup.skp"));
    ASSERT_TRUE(DeleteFileW(u"C:\\Setup\\Skp\\BasicControls.skp"));
    // The child is forked by hand instead of through run(), to see Run's own return value. The
    // child maps 0 to 42, so a crash or any other exit cannot pass for success.
    pid_t pid = fork();
    if (pid == 0) {
        int result = ::Run(kWork, kInstall, u"setup.exe");
        ReleaseUI();
        _exit(result == 0 ? 42 : 1);
    }
    EXPECT_EQ(wait_child(pid), 42);
    auto lines = root.engine_lines();
    ASSERT_GE(lines.size(), 3u);
    // Both skin loads report 1 and are followed only by the shutdown line.
    EXPECT_EQ(lines[lines.size() - 3], "DIDI_LoadSKP BasicControls =1");
    EXPECT_EQ(lines[lines.size() - 2], "DIDI_LoadSKP KQVelmoraSetup =1");
    EXPECT_EQ(lines.back(), "KQFS_Uninit =0");
}

TEST(InstallerStartupTest, AFailedInstallEndsWithOne) {
    EngineRoot root;
    // Removing one payload file makes the install fail.
    ASSERT_TRUE(DeleteFileW(u"C:\\Setup\\Program\\zlib1.dll"));
    // The script must see state 4 and never state 3. The pre-install folder is still removed, and
    // the installed program is never started.
    EXPECT_EQ(root.run(), 1);
    EXPECT_TRUE(root.logged("state 4"));
    EXPECT_FALSE(root.logged("state 3"));
    EXPECT_FALSE(exists(kPreInstall));
    EXPECT_TRUE(root.stub_calls("KQVelmora.exe").empty());
}

TEST(InstallerStartupTest, SilentOnlyAfterTheProgramPath) {
    struct Case {
        std::u16string line;
        bool silent;
    };
    // The word silent counts only after the program path. Inside a quoted path or a folder of an
    // unquoted path it is ignored, with or without a dash and with or without a blank after the
    // closing quote. An unterminated quote or an empty line is never silent.
    const Case cases[] = {
        {u"\"C:\\dl\\setup.exe\" -silent", true},
        {u"\"C:\\silent\\setup.exe\"", false},
        {u"C:\\x\\setup.exe silent", true},
        {u"C:\\silentdir\\setup.exe", false},
        {u"\"C:\\dl\\setup.exe\"-silent", true},
        {u"\"C:\\unterminated silent", false},
        {u"", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(IsSilentCommandLine(c.line), c.silent) << compat::to_utf8(c.line);
    }
}

TEST(InstallerEventsTest, CookiesAndRepeatedFunctions) {
    EngineRoot root("events.skp");
    // The events test skin ends the run with exit code 5.
    EXPECT_EQ(root.run(), 5);
    auto lines = script_lines(root);
    // The first script line is skipped. The next four must be these cookie lines in this order.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 5),
              (std::vector<std::string>{"cookie 2", "cookie 3", "cookie 0", "progress cookie 2"}));
    EXPECT_TRUE(root.logged("state 1 call 1"));
    EXPECT_TRUE(root.logged("state 1 call 2"));
    EXPECT_TRUE(root.logged("state 3 call 4"));
    for (const std::string &line : lines) {
        // Only the progress line for cookie 2 may appear; any other line starting with "progress "
        // fails.
        EXPECT_EQ(line.rfind("progress ", 0) == 0 && line != "progress cookie 2", false) << line;
    }
}

TEST(InstallerMethodsTest, MethodsAnswerThroughTheScript) {
    EngineRoot root;
    // The facts fix the folder dialog's answer and drive C's free space. The host folders under
    // drives/c make C:\Chosen and C:\Exists exist.
    root.set_fact("dialogs", "browse_folder", "C:\\Chosen");
    root.set_fact("drives", "c_free", "123456789");
    compat::testing::make_dirs(root.host("drives/c/Chosen"));
    compat::testing::make_dirs(root.host("drives/c/Exists"));
    // The first step calls the methods and logs each answer. The second step schedules ExitApp(0)
    // after 50 before calling IsFilePathValid with no argument, so the run still ends once that
    // call stops the step.
    root.scenario(R"(
        return {function(o)
            local s = o.setup
            kqlrt.log("default " .. s:GetDefaultInstallPath())
            kqlrt.log("version " .. s:GetVersion())
            kqlrt.log("valid empty " .. tostring(s:IsFilePathValid("")))
            kqlrt.log("valid existing " .. tostring(s:IsFilePathValid("C:\\Exists")))
            kqlrt.log("valid new " .. tostring(s:IsFilePathValid("C:\\New\\Deep")))
            kqlrt.log("valid drive " .. tostring(s:IsFilePathValid("Q:\\x")))
            kqlrt.log("dialog " .. s:FolderDialog("Pick", "C:\\Exists\\a\\b"))
            local id = s:GetPeerId()
            kqlrt.log("peer " .. #id .. " " .. id:sub(16))
            kqlrt.log("running " .. s:IsAppRunning())
            kqlrt.log("space " .. s:GetFreePartitionSpace("C:\\Program Files"))
            kqlrt.log("no space " .. s:GetFreePartitionSpace(""))
            kqlrt.log("cmd " .. tostring(s:GetCommandLine() ~= ""))
            s:SetInstallPath("C:\\Games\\Velmora")
            kqlrt.log("default after " .. s:GetDefaultInstallPath())
            s:SetAutoRun()
            s:AddToQuickLunch()
        end, function(o)
            BasicControls.after(50, function() o.setup:ExitApp(0) end)
            o.setup:IsFilePathValid()
            kqlrt.log("after error")
        end}
    )");
    EXPECT_EQ(root.run(), 0);
    const auto logged = script_lines(root);
    // "peer 16 Q" means the id has 16 characters and its 16th is Q, since sub(16) starts at the
    // 16th character. An empty path gives -1 free space, and an unknown drive is not a valid path.
    for (const char *line :
         {"default C:\\Program Files\\VelmoraCustom", "version 1.0.0.12", "valid empty false",
          "valid existing true", "valid new true", "valid drive false", "dialog C:\\Chosen",
          "peer 16 Q", "running 0", "space 123456789", "no space -1", "cmd true",
          "default after C:\\Program Files\\VelmoraCustom"}) {
        EXPECT_TRUE(root.logged(line)) << line << "\n" << testing::PrintToString(logged);
    }
    // Checking a path that did not exist created it on disk.
    EXPECT_TRUE(exists(u"C:\\New\\Deep"));
    // The failed argument check ended the step; nothing after it ran.
    EXPECT_FALSE(root.logged("after error"));

    // The autostart value follows the folder chosen last, two blanks and all.
    const std::u16string value =
        u"C:\\Games\\Velmora\\program\\kqvelmora.exe  -silent -StartType:AutoRun";
    // The expected data includes the terminator: (size + 1) * 2 bytes of UTF-16, with the path
    // lower-cased under program and two blanks before -silent.
    bool found = false;
    for (const auto &row : compat::testing::registry_dump(root.path())) {
        if (row.name && *row.name == "KQVelmora") {
            found = true;
            EXPECT_EQ(row.key, "Software\\Microsoft\\Windows\\CurrentVersion\\Run");
            EXPECT_EQ(row.type, static_cast<uint32_t>(REG_SZ));
            EXPECT_EQ(row.data, std::string(reinterpret_cast<const char *>(value.c_str()),
                                            (value.size() + 1) * 2));
        }
    }
    EXPECT_TRUE(found);
    // Windows 7: the pin verb on the desktop's OrvantMines.lnk, which is missing.
    bool pinned = false;
    for (const auto &line : root.calls()) {
        if (!line.empty() && line[0] == "taskbarpin") {
            pinned = true;
            // Each call-log line starts with the verb name; the pin call's last field must be 2.
            EXPECT_EQ(line.back(), "2");
        }
    }
    EXPECT_TRUE(pinned);
}

TEST(InstallerMethodsTest, QuickLaunchCopyBeforeWindows7) {
    EngineRoot root;
    // OS version 6.0 takes the copy into the Quick Launch folder instead of the pin verb.
    root.set_fact("os", "version", "6.0");
    // The desktop link exists in this case, so its bytes must arrive unchanged.
    InstallRoot::write(standard_folder(CSIDL_DESKTOPDIRECTORY) + u"\\OrvantMines.lnk", "link");
    root.scenario("return {function(o) o.setup:AddToQuickLunch() o.setup:ExitApp(0) end}");
    EXPECT_EQ(root.run(), 0);
    EXPECT_EQ(compat::testing::read_file(
                  host(standard_folder(CSIDL_APPDATA) +
                       u"\\Microsoft\\Internet Explorer\\Quick Launch\\OrvantMines.lnk")),
              "link");
}

TEST(InstallerVersionTest, CompareVersionStrings) {
    struct Case {
        const char16_t *own;
        const char16_t *installed;
        int result;
    };
    const Case cases[] = {
        {u"1.0.0.12", u"1.0.0.5", 1},
        {u"1.0.0.5", u"1.0.0.12", -1},
        {u"1.0.0.12", u"1.0.0.12", 0},
        {u"1.0", u"1.0.0.0", 0},
        {u"1..2", u"1.2", 0},
        {u"1..2", u"1.0.2", 1},
        {u"1.2.3.4.5", u"1", -21},
        {u"1", u"1.2.3.4.5", -22},
        {u"1.a", u"1", -21},
        {u"1", u"1.x", -22},
        {nullptr, u"1", -1},
        {u"007", u"7", 0},
        {u"99999999999999999999", u"1", 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(CompareVersionStrings(c.own, c.installed), c.result)
            << (c.own ? compat::to_utf8(c.own) : "null") << " vs " << compat::to_utf8(c.installed);
    }
}

TEST(InstallerVersionTest, DetectOldVersionReadsTheUninstallKey) {
    struct Case {
        const char16_t *version;  // null: no key
        const char16_t *path;
        int result;
    };
    // No key gives 0, and an older installed version gives 1. An equal, newer or unreadable
    // version gives 2. A version without an InstallPath gives 0. The remembered path is filled
    // only for non-zero results.
    const Case cases[] = {
        {nullptr, nullptr, 0},        {u"1.0.0.5", u"C:\\Old", 1}, {u"1.0.0.12", u"C:\\Old", 2},
        {u"1.0.0.13", u"C:\\Old", 2}, {u"1.x", u"C:\\Old", 2},     {u"1.2.3.4.5", u"C:\\Old", 2},
        {u"1.0.0.5", nullptr, 0},
    };
    for (const Case &c : cases) {
        // A fresh machine root per case keeps one case's values out of the next.
        compat::testing::ScopedMachineRoot root;
        if (c.version != nullptr) {
            std::u16string v = c.version;
            // The size is in bytes and includes the terminator: (length + 1) * 2.
            SHSetValueW(HKEY_LOCAL_MACHINE, kUninstallKey, u"DisplayVersion", REG_SZ, v.c_str(),
                        static_cast<DWORD>((v.size() + 1) * 2));
        }
        if (c.path != nullptr) {
            std::u16string p = c.path;
            SHSetValueW(HKEY_LOCAL_MACHINE, kUninstallKey, u"InstallPath", REG_SZ, p.c_str(),
                        static_cast<DWORD>((p.size() + 1) * 2));
        }
        std::u16string remembered;
        EXPECT_EQ(DetectOldVersion(remembered), c.result)
            << (c.version ? compat::to_utf8(c.version) : "no key");
        EXPECT_EQ(remembered, c.result == 0 ? u"" : c.path);
    }
}

TEST(InstallerUrlTest, BrowserCommandParsing) {
    struct Case {
        std::u16string command;
        std::u16string program;
        std::u16string arguments;
    };
    const std::u16string url = u"http://127.0.0.1/x";
    // A quoted program is split off, and the first %1 in the rest becomes the URL, keeping the
    // leading blank and the command's own quotes. With no %1, the URL alone is the argument. An
    // unquoted command is all program, %1 included. An unterminated quote makes the rest the
    // program. In "\"\"%1%1" only the first %1 is replaced.
    const Case cases[] = {
        {u"\"C:\\B\\b.exe\" -- \"%1\"", u"C:\\B\\b.exe", u" -- \"http://127.0.0.1/x\""},
        {u"\"C:\\B\\b.exe\"", u"C:\\B\\b.exe", url},
        {u"C:\\B\\b.exe %1", u"C:\\B\\b.exe %1", url},
        {u"\"C:\\B\\b.exe", u"C:\\B\\b.exe", url},
        {u"\"", u"", url},
        {u"", u"", url},
        {u"\"\"%1%1", u"", u"http://127.0.0.1/x%1"},
    };
    for (const Case &c : cases) {
        std::u16string program;
        std::u16string arguments;
        ParseBrowserCommand(c.command, url, program, arguments);
        EXPECT_EQ(program, c.program) << compat::to_utf8(c.command);
        EXPECT_EQ(arguments, c.arguments) << compat::to_utf8(c.command);
    }
}

TEST(InstallerUrlTest, OpenUrlUsesTheBrowserOrFallsBack) {
    struct Case {
        const char *os;
        const char16_t *progid;  // null: no user choice
        std::string program;
        std::string parameters;
    };
    // On 6.1 a UserChoice Progid picks that class's command. With no Progid, or on 6.0 where it is
    // ignored, the http class command is used. An empty Progid falls back to iexplore with the
    // quoted URL.
    const Case cases[] = {
        {"6.1", nullptr, "b.exe", " -- \"http://127.0.0.1/x\""},
        {"6.1", u"Chosen", "chosen.exe", "http://127.0.0.1/x"},
        {"6.0", u"Chosen", "b.exe", " -- \"http://127.0.0.1/x\""},
        {"6.1", u"", "iexplore.exe", "\"http://127.0.0.1/x\""},
    };
    for (const Case &c : cases) {
        InstallRoot root;
        compat::testing::RootWaiter waiter(root);
        root.set_fact("os", "version", c.os);
        compat::testing::install_stub(u"C:\\B\\b.exe");
        compat::testing::install_stub(u"C:\\B\\chosen.exe");
        compat::testing::install_stub(u"C:\\Program Files\\Internet Explorer\\iexplore.exe");
        auto set = [](HKEY root_key, const char16_t *key, const char16_t *name,
                      std::u16string value) {
            SHSetValueW(root_key, key, name, REG_SZ, value.c_str(),
                        static_cast<DWORD>((value.size() + 1) * 2));
        };
        set(HKEY_CLASSES_ROOT, u"http\\shell\\open\\command", nullptr,
            u"\"C:\\B\\b.exe\" -- \"%1\"");
        set(HKEY_CLASSES_ROOT, u"Chosen\\shell\\open\\command", nullptr, u"\"C:\\B\\chosen.exe\"");
        if (c.progid != nullptr) {
            set(HKEY_CURRENT_USER,
                u"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\"
                u"UserChoice",
                u"Progid", c.progid);
        }
        OpenURL(u"http://127.0.0.1/x");
        // The test polls until the expected stub has logged exactly one call with these
        // parameters.
        EXPECT_TRUE(compat::testing::wait_until([&] {
            return root.stub_calls(c.program) == std::vector<std::string>{c.parameters};
        })) << c.program;
    }
}

TEST(InstallerFolderTest, InitialFolderShortening) {
    InstallRoot root;
    compat::testing::make_dirs(root.host("drives/c/A/B"));
    struct Case {
        std::u16string folder;
        std::u16string shortened;
    };
    const Case cases[] = {
        {u"C:\\A\\B", u"C:\\A\\B\\"}, {u"C:\\A\\B\\C\\D", u"C:\\A\\B\\"}, {u"C:\\A\\X", u"C:\\A\\"},
        {u"Q:\\none\\x", u"Q:\\"},    {u"nothing", u"nothing\\"},         {u"", u""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ShortenInitialFolder(c.folder), c.shortened) << compat::to_utf8(c.folder);
    }
}

TEST(InstallerOldVersionTest, RemovesTheOldInstallAndItsTraces) {
    InstallRoot root;
    compat::testing::RootWaiter waiter(root);
    CQuillonPath::GetInstance() = CQuillonPath();
    // The program is started below, so IsAppRunning sees it before the uninstall.
    compat::testing::install_stub(u"C:\\OldProduct\\Program\\KQVelmora.exe", "[stub]\nstay = 1\n");
    InstallRoot::write(u"C:\\OldProduct\\uninstall.exe", "u");
    InstallRoot::write(u"C:\\outside\\user.doc", "mine");
    ASSERT_EQ(symlink(host(u"C:\\outside").c_str(), host(u"C:\\OldProduct\\docs").c_str()), 0);
    const std::u16string desktop = standard_folder(CSIDL_COMMON_DESKTOPDIRECTORY);
    const std::u16string programs = standard_folder(CSIDL_COMMON_PROGRAMS);
    InstallRoot::write(desktop + u"\\VelmoraCustom.lnk", "l");
    InstallRoot::write(programs + u"\\VelmoraCustom\\启动VelmoraCustom.lnk", "l");
    std::u16string run = u"C:\\OldProduct\\Program\\KQVelmora.exe";
    SHSetValueW(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                u"kqvelmora", REG_SZ, run.c_str(), static_cast<DWORD>((run.size() + 1) * 2));
    SHSetValueW(HKEY_LOCAL_MACHINE, kUninstallKey, u"InstallPath", REG_SZ, u"C:\\OldProduct", 26);
    // ShellExecuteW results above 32 mean the program started.
    ASSERT_GT(reinterpret_cast<INT_PTR>(
                  ShellExecuteW(nullptr, u"open", run.c_str(), nullptr, nullptr, SW_SHOW)),
              32);
    ASSERT_TRUE(compat::testing::wait_until([] { return IsAppRunning() == 1; }));

    // The uninstall must stop the running program and remove the folder without following the docs
    // link. It must also remove the desktop and start-menu shortcuts, the Run value and any
    // registry key naming the product folder.
    UninstallOldVersion(u"C:\\OldProduct");
    EXPECT_TRUE(compat::testing::wait_until([] { return IsAppRunning() == 0; }));
    EXPECT_FALSE(exists(u"C:\\OldProduct"));
    EXPECT_FALSE(exists(desktop + u"\\VelmoraCustom.lnk"));
    EXPECT_FALSE(exists(programs + u"\\VelmoraCustom"));
    EXPECT_EQ(compat::testing::read_file(host(u"C:\\outside\\user.doc")), "mine");
    for (const auto &row : compat::testing::registry_dump(root.path())) {
        EXPECT_EQ(row.key.find("VelmoraCustom"), std::string::npos) << row.key;
        EXPECT_FALSE(row.name && *row.name == "kqvelmora");
    }
}

TEST(InstallerOldVersionTest, DamagedInstallPathsDeleteNothing) {
    // Each path is one the folder guard refuses. With a fresh root per path, no file under C: may
    // be deleted.
    for (const char16_t *path : {u"", u"C:", u"C:\\", u"C:\\Windows", u"C:\\Plain", u"Plain"}) {
        InstallRoot root;
        CQuillonPath::GetInstance() = CQuillonPath();
        InstallRoot::write(u"C:\\Windows\\system.ini", "s");
        InstallRoot::write(u"C:\\Plain\\file.txt", "f");
        InstallRoot::write(u"C:\\top.txt", "t");
        UninstallOldVersion(path);
        EXPECT_TRUE(exists(u"C:\\Windows\\system.ini")) << compat::to_utf8(path);
        EXPECT_TRUE(exists(u"C:\\Plain\\file.txt")) << compat::to_utf8(path);
        EXPECT_TRUE(exists(u"C:\\top.txt")) << compat::to_utf8(path);
    }
}

}  // namespace
