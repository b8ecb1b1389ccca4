// The two scripting objects, called from skins run by the UI engine in this
// process, against an installed root.
#include "lua_objects.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "installed_root.h"
#include "kqui_log.h"
#include "kqwin32/registry_dump.h"
#include "kqwin32/testing_programs.h"
#include "uninstall_app.h"

namespace {

using compat::testing::RootWaiter;
using compat::testing::ScopedMachineRoot;
using compat::testing::wait_until;
using namespace uninstall_test;

// Errors reported through record_error collect in one function-local static vector. It outlives
// each root, so the ObjectsRoot constructor has to empty it, and a test can count entries after a
// skin fails.
std::vector<std::string> &script_errors() {
    static std::vector<std::string> errors;
    return errors;
}

// This is the handler passed to KQLRT_ErrorHandle. It stores the text, or an empty string when the
// text is null, ignores the second argument and returns 0.
int record_error(const char *text, const WCHAR *) {
    script_errors().push_back(text != nullptr ? text : "");
    return 0;
}

// Prepended to every skin by run. It binds the two registered objects as app and tool, and defines
// log, which passes each argument through tostring and joins them with single spaces. For example,
// log(1, nil, true) sends "1 nil true" to kqlrt.log, the entry run collects.
const char kPrelude[] = R"(
local app = kqlrt.get_object("Quillon.UninstallApp")
local tool = kqlrt.get_object("Quillon.UninstallTool")
local function log(...)
    local parts = {}
    for i = 1, select("#", ...) do parts[#parts + 1] = tostring((select(i, ...))) end
    kqlrt.log(table.concat(parts, " "))
end
)";

// A root with an install, the engine up and the objects registered.
class ObjectsRoot : public ScopedMachineRoot {
  public:
    // The engine belongs to the thread that starts it: a case that forks
    // starts it in the child.
    explicit ObjectsRoot(bool engine = true) {
        // The vector is static, so without this the previous test's errors would still be counted.
        script_errors().clear();
        make_installed_root(*this, {});
        compat::testing::make_dirs(host("drives/c/Skp"));
        if (engine) {
            start_engine();
        }
    }

    // The loader comes first, then the error handler and the skin search path. The objects are
    // then registered in environment 0, and the application singleton gets the install folder that
    // GetFilePath and the config readers rely on. A forking case calls this only in the child.
    void start_engine() {
        DIDI_InitLoader(0);
        KQLRT_ErrorHandle(record_error);
        DIDI_AddSKPSearchPath(u"C:\\Skp");
        KQLRT_ENV *env = KQLRT_GetEnv(0);
        RegisterUninstallObjects(env);
        KQLRT_ReleaseEnv(env);
        CUninstallApplication::GetInstance().SetInstallDir(kInstallDir);
    }

    // Runs body (after the prelude) as a skin; the lines it logged.
    std::vector<std::string> run(const std::string &body, int expected = 0) {
        // Each call writes a new file under C:\Skp (case1, case2, ...), the folder the constructor
        // made and start_engine added to the search path, so no skin reuses an earlier name.
        const std::string name = "case" + std::to_string(++count_);
        compat::testing::write_file(host("drives/c/Skp/" + name + ".skp"), kPrelude + body);
        // The call log keeps growing across runs; only entries after this index belong to this
        // skin.
        size_t before = kqui::call_log().size();
        // expected is the loader's result; EmptyRequiredTextsAndScriptErrors passes 3 for a skin
        // whose call fails.
        EXPECT_EQ(DIDI_LoadSKP(name.c_str()), expected) << body;
        std::vector<std::string> lines;
        // Entries whose first field is "kqlrt.log" come from the prelude's log, and their second
        // field is the joined text.
        auto log = kqui::call_log();
        for (size_t i = before; i < log.size(); ++i) {
            if (log[i][0] == "kqlrt.log") {
                lines.push_back(log[i][1]);
            }
        }
        return lines;
    }
    std::string one(const std::string &expression) {
        auto lines = run("log(" + expression + ")");
        return lines.size() == 1 ? lines[0] : "<none>";
    }

  private:
    // Counts the skin files written for this root; it starts at 0, so the first file is case1.
    int count_ = 0;
};

// The parenthesised text is taken when it is 5 or 7 characters long, while 4 and 8 fall back to
// "00000". Letters are kept too, and only the first pair counts, as "(abcde)(x)" gives "abcde".
// Reversed or empty brackets fall back as well.
TEST(UninstallObjectsTest, ChannelFromTheBindingName) {
    const struct {
        std::u16string name;
        std::u16string channel;
    } cases[] = {
        {u"Product(12345)", u"12345"},
        {u"Product(1234)", u"00000"},
        {u"P(1234567)", u"1234567"},
        {u"P(12345678)", u"00000"},
        {u"Product", u"00000"},
        {u")(", u"00000"},
        {u"()", u"00000"},
        {u")12345(", u"00000"},
        {u"(abcde)(x)", u"abcde"},
        {std::u16string(5000, u'a'), u"00000"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ChannelFromName(c.name), c.channel) << compat::to_utf8(c.name);
    }
}

// Both values change after the ini file is written on the same engine, so they are not fixed when
// the engine starts.
TEST(UninstallObjectsTest, BindingConfigThroughTheScripts) {
    ObjectsRoot root;
    EXPECT_EQ(root.one("tool:GetChannelId()"), "00000");
    EXPECT_EQ(root.one("tool:GetAppName()"), "nil");
    const std::u16string file = std::u16string(kInstallDir) + u"\\Profiles\\BindingConfig.ini";
    write_win_file(file, "[QuillonInstall]\r\nName=Product(12345)\r\n");
    EXPECT_EQ(root.one("tool:GetChannelId()"), "12345");
    EXPECT_EQ(root.one("tool:GetAppName()"), "Product(12345)");
    // With a 5005-character name the channel falls back to "00000". The name reaches the script
    // cut down: the Lua length operator gives 1023.
    write_win_file(file, "[QuillonInstall]\r\nName=" + std::string(5000, 'n') + "(12345)\r\n");
    EXPECT_EQ(root.one("tool:GetChannelId()"), "00000");
    EXPECT_EQ(root.one("#tool:GetAppName()"), "1023");
}

// Each call returns two values, logged as "a b". A second registration of the same event gives 3
// where the first gave 2. A name differing only in case gets the code shown and 0, and a number
// instead of a function gives "1 0".
TEST(UninstallObjectsTest, RegisterUninstallEventCodes) {
    ObjectsRoot root;
    auto lines = root.run(R"(
log(app:RegisterUninstallEvent("OnUninstallBegin", function() end))
log(app:RegisterUninstallEvent("OnUninstallBegin", function() end))
log(app:RegisterUninstallEvent("onUninstallBegin", function() end))
log(app:RegisterUninstallEvent("OnUninstallFinish", 5))
log(app:RegisterUninstallEvent("OnUninstallProgressChanged", function() end))
log(app:RegisterUninstallEvent("OnUninstallMessage", function() end))
)");
    EXPECT_EQ(lines, (std::vector<std::string>{"0 2", "0 3", "2249719820 0", "1 0", "0 2", "0 2"}));
}

// The message event hands the script's answer back; with several
// functions the last one called answers.
TEST(UninstallObjectsTest, MessageEventReturnsTheScriptsAnswer) {
    ObjectsRoot root;
    root.run(R"(
app:RegisterUninstallEvent("OnUninstallMessage", function(text, a, b) log(text, a, b) return 5 end)
)");
    // A reference to the singleton's list. The registrations below change the answer without
    // fetching the listener again, so they reach this same last listener.
    const std::vector<IUninstallEvent *> &listeners =
        CUninstallApplication::GetInstance().Listeners();
    ASSERT_FALSE(listeners.empty());
    IUninstallEvent *listener = listeners.back();
    int answer = -1;
    size_t before = kqui::call_log().size();
    // The listener is called from C++, outside any skin. The answer comes back through the out
    // parameter, and the logged "Frage 3 4" shows the script received the text and both numbers.
    EXPECT_EQ(listener->OnUninstallMessage(u"Frage", 3, 4, &answer), S_OK);
    EXPECT_EQ(answer, 5);
    bool seen = false;
    auto log = kqui::call_log();
    for (size_t i = before; i < log.size(); ++i) {
        seen = seen || (log[i][0] == "kqlrt.log" && log[i][1] == "Frage 3 4");
    }
    EXPECT_TRUE(seen);

    root.run(R"(
app:RegisterUninstallEvent("OnUninstallMessage", function(text, a, b) return a * b end)
)");
    answer = -1;
    // A null text still reaches the script, which answers with 6 * 7.
    listener->OnUninstallMessage(nullptr, 6, 7, &answer);
    EXPECT_EQ(answer, 42);
    // A function without a result answers 0.
    root.run(R"(app:RegisterUninstallEvent("OnUninstallMessage", function() end))");
    answer = -1;
    listener->OnUninstallMessage(nullptr, 6, 7, &answer);
    EXPECT_EQ(answer, 0);
}

// Each call with an empty required text returns one shared code. KillProcess on a name that is not
// running returns a different one. The path helpers answer an empty path with an empty string or
// false, so the fourth logged line starts with two spaces.
TEST(UninstallObjectsTest, EmptyRequiredTextsAndScriptErrors) {
    ObjectsRoot root;
    auto lines = root.run(R"(
log(tool:IsProcessExists(""), tool:KillProcess(""), tool:IsMutexExists(""))
log(tool:IsWindowExists("", "t"), tool:IsWindowExists("c", ""), tool:ShellOpen("", "p"), tool:ShellOpen("f", ""))
log(tool:KillProcess("nothing.exe"), tool:IsProcessExists("nothing.exe"))
log(tool:PathCombine("", "x"), tool:GetFileDirectory(""), tool:IsPathFileExists(""), tool:PathIsDirectory(""))
log(pcall(tool.PathCombine, tool, {}, "x"))
)");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "2249719816 2249719816 2249719816");
    EXPECT_EQ(lines[1], "2249719816 2249719816 2249719816 2249719816");
    EXPECT_EQ(lines[2], "2249719818 false");
    EXPECT_EQ(lines[3], "  false false");
    // Passing a table where text is expected makes pcall log "false " followed by error text,
    // which is checked only by its prefix.
    EXPECT_EQ(lines[4].rfind("false ", 0), 0u) << lines[4];
    // The skin stops with load result 3, and the handler records exactly one error.
    root.run("tool:DeleteFile(nil)", 3);
    EXPECT_EQ(script_errors().size(), 1u);
}

// The cases share one root and run in order. The second CreateDirectory returns 1 because the
// first made the folder, and the second DeleteFile returns another code because the file is gone.
// "#id .. id:sub(16)" gives "16Q": the peer id is 16 characters long and ends in Q.
TEST(UninstallObjectsTest, PathHelpers) {
    ObjectsRoot root;
    const struct {
        std::string expression;
        std::string result;
    } cases[] = {
        {R"(tool:PathCombine("C:\\a", "b.txt"))", "C:\\a\\b.txt"},
        {R"(tool:PathCombine("C:\\a\\", "..\\b"))", "C:\\b"},
        {R"(tool:GetFileDirectory("C:/a/b/c.txt"))", "C:\\a\\b"},
        {R"(tool:GetFileDirectory("C:\\a"))", "C:\\"},
        {R"(tool:GetFileDirectory("name"))", ""},
        {R"(tool:GetFileDirectory("C:\\)" + std::string(300, 'x') + R"(\\y"))", "C:\\"},
        {R"(tool:CreateDirectory("C:\\New\\Deep"))", "0"},
        {R"(tool:CreateDirectory("C:\\New\\Deep"))", "1"},
        {R"(tool:IsDirectoryExists("C:\\New\\Deep"))", "true"},
        {R"(tool:IsFileExists("C:\\New\\Deep"))", "false"},
        {R"(tool:IsFileExists("C:\\Program Files\\kqvelmora\\uninstall.exe"))", "true"},
        {R"(tool:DeleteFile("C:\\Program Files\\kqvelmora\\uninstall.exe"))", "0"},
        {R"(tool:DeleteFile("C:\\Program Files\\kqvelmora\\uninstall.exe"))", "2147500037"},
        {R"(tool:GetFilePath())", "C:\\Program Files\\kqvelmora"},
        {R"(tool:GetFileVersion("C:\\Program Files\\kqvelmora\\Program\\KQVelmora.exe"))",
         kClientVersion},
        {R"(tool:GetFileVersion("C:\\Program Files\\kqvelmora\\Program\\RADE.dll"))", ""},
        {R"(app:GetConfigFile())", "C:\\Users\\test\\AppData\\Roaming\\orvanCofig.ini"},
        {R"(select(2, app:GetSetupTimeAndCount()))", "0"},
        {R"((app:GetSetupTimeAndCount()))", kFinishTime},
        {R"(#tool:GetPeerId() .. tool:GetPeerId():sub(16))", "16Q"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(root.one(c.expression), c.result) << c.expression;
    }
    // A FinishTime that is not a number reads as 0, while ImageCount 7 comes through.
    write_win_file(std::u16string(kInstallDir) + u"\\Profiles\\config.ini",
                   "[SetUp]\r\nFinishTime=abc\r\nImageCount=7\r\n");
    EXPECT_EQ(root.run("log(app:GetSetupTimeAndCount())"), std::vector<std::string>{"0 7"});
}

// EnableLUA is set to 1 once, yet IsUacOn answers true only for 6.0 and 6.1 in this table.
TEST(UninstallObjectsTest, SystemQueriesFollowTheVersion) {
    ObjectsRoot root;
    const std::string uac_on = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
    DWORD one = 1;
    SHSetValueW(HKEY_LOCAL_MACHINE, compat::to_utf16(uac_on).c_str(), u"EnableLUA", REG_DWORD, &one,
                sizeof one);
    const struct {
        const char *version;
        const char *answers;  // IsVista IsWin7 IsVistaOrGreater IsUacOn
    } cases[] = {
        {"5.1", "false false false false"},
        {"6.0", "true false true true"},
        {"6.1", "false true true true"},
        {"6.2", "false false true false"},
    };
    for (const auto &c : cases) {
        // The version changes between calls on one engine, so each query reads it when called.
        root.set_fact("os", "version", c.version);
        EXPECT_EQ(
            root.one("tool:IsVista(), tool:IsWin7(), tool:IsVistaOrGreater(), tool:IsUacOn()"),
            c.answers)
            << c.version;
    }
}

TEST(UninstallObjectsTest, ProcessesAndMutexes) {
    ObjectsRoot root;
    RootWaiter waiter(root);
    EXPECT_EQ(root.one("app:IsAppRunning()"), "0");
    ASSERT_TRUE(start_client());
    ASSERT_TRUE(wait_until([&] { return processes_named(root, u"KQVelmora.exe").size() == 1; }));
    // The name matches despite its different case. IsAppRunning answers with a number, while
    // IsProcessExists answers with a boolean.
    EXPECT_EQ(root.one("app:IsAppRunning(), tool:IsProcessExists(\"kqvelmora.EXE\")"), "1 true");
    // 0 is returned for a process that was ended; the wait below allows the process to disappear
    // after the call has returned.
    EXPECT_EQ(root.one("tool:KillProcess(\"KQVelmora.exe\")"), "0");
    EXPECT_TRUE(wait_until([&] { return processes_named(root, u"KQVelmora.exe").empty(); }));
    EXPECT_EQ(root.one("tool:IsMutexExists(\"held\")"), "false");
    // A mutex created by the test process is found by name from the script.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, u"held");
    EXPECT_EQ(root.one("tool:IsMutexExists(\"held\")"), "true");
    CloseHandle(mutex);
}

TEST(UninstallObjectsTest, RemoveLocalCacheFilesTakesOneFolderOrNothing) {
    ObjectsRoot root;
    root.add_drive('d');
    for (const char16_t *file : {u"C:\\Cache Dir\\A\\1.dat", u"C:\\Cache\\keep.dat",
                                 u"C:\\Dir\\A\\keep.dat", u"D:\\keep.dat", u"C:\\rel\\keep.dat"}) {
        write_win_file(file, "x");
    }
    SetCurrentDirectoryW(u"C:\\");
    root.run(R"(
app:RemoveLocalCacheFiles("C:\\Cache Dir\\A")
app:RemoveLocalCacheFiles("")
app:RemoveLocalCacheFiles("D:\\")
app:RemoveLocalCacheFiles("D:")
app:RemoveLocalCacheFiles("rel")
app:RemoveLocalCacheFiles("C:\\Cache\" \"C:\\Dir")
)");
    // Only the named folder goes; its parent "C:\Cache Dir" remains.
    EXPECT_FALSE(win_exists(u"C:\\Cache Dir\\A"));
    EXPECT_TRUE(win_exists(u"C:\\Cache Dir"));
    for (const char16_t *kept :
         {u"C:\\Cache\\keep.dat", u"C:\\Dir\\A\\keep.dat", u"D:\\keep.dat", u"C:\\rel\\keep.dat"}) {
        EXPECT_TRUE(win_exists(kept)) << compat::to_utf8(kept);
    }
    std::vector<std::string> commands;
    // Shell commands the object runs are recorded as "cmd" calls. There must be exactly one, with
    // the folder quoted.
    for (const auto &line : root.calls()) {
        if (line.size() >= 2 && line[0] == "cmd") {
            commands.push_back(line[1]);
        }
    }
    EXPECT_EQ(commands, std::vector<std::string>{"RD /S /Q  \"C:\\Cache Dir\\A\""});
}

// Exit ends the process: each case runs in a child whose worker waits on the
// first report that no loop takes.
void run_exit(ObjectsRoot &root, const std::string &flag) {
    // Exit ends the process, so it runs in a child, which also starts the engine itself because
    // the engine belongs to the thread that starts it. If Exit returned, _exit(9) would make the
    // exit status 9 instead of 0.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        root.start_engine();
        root.run("app:BeginUninstall()\napp:Exit(" + flag + ")");
        _exit(9);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(UninstallObjectsTest, ExitClearsTheCacheFoldersPicturesOnlyWhenAsked) {
    ObjectsRoot root(false);
    write_win_file(std::u16string(kInstallDir) + u"\\Profiles\\config.ini",
                   "[CacheDir]\r\nDirPath=C:\\Cache\r\n");
    for (const char16_t *file : {u"C:\\Cache\\a.jpg", u"C:\\Cache\\b.JPG", u"C:\\Cache\\dir.jpg\\x",
                                 u"C:\\Cache\\keep.dat"}) {
        write_win_file(file, "x");
    }
    run_exit(root, "false");
    EXPECT_TRUE(win_exists(u"C:\\Cache\\a.jpg"));
    run_exit(root, "true");
    EXPECT_FALSE(win_exists(u"C:\\Cache\\a.jpg"));
    EXPECT_FALSE(win_exists(u"C:\\Cache\\b.JPG"));
    EXPECT_FALSE(win_exists(u"C:\\Cache\\dir.jpg"));
    EXPECT_TRUE(win_exists(u"C:\\Cache\\keep.dat"));
    DeleteFileW(u"C:\\Cache\\keep.dat");
    write_win_file(u"C:\\Cache\\c.jpg", "x");
    run_exit(root, "true");
    EXPECT_FALSE(win_exists(u"C:\\Cache"));
}

// The cache folder is the drive root D:\, and Exit(true) leaves its picture in place.
TEST(UninstallObjectsTest, ExitRefusesADriveRootCacheFolder) {
    ObjectsRoot root(false);
    root.add_drive('d');
    write_win_file(u"D:\\photo.jpg", "x");
    write_win_file(std::u16string(kInstallDir) + u"\\Profiles\\config.ini",
                   "[CacheDir]\r\nDirPath=D:\\\r\n");
    run_exit(root, "true");
    EXPECT_TRUE(win_exists(u"D:\\photo.jpg"));
}

}  // namespace
