// Start-up of the uninstaller: its command line, the relaunch from a
// temporary copy, the single instance and the free-space check, and the end
// that removes the copy's folder and no other.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>

#include "main.h"
#include "program_harness.h"
#include "uninstall_app.h"

namespace {

using compat::testing::RootWaiter;
using compat::testing::ScopedMachineRoot;
using namespace uninstall_test;

using Values = std::map<std::u16string, std::u16string>;

// A fresh map for each call, so cases never share keys.
Values parse(std::u16string_view line) {
    Values values;
    ParseCommandLine(line, values);
    return values;
}

// The first character is dropped and the key runs to the first "=": "xu=/S" gives key "u", and
// "a=x" gives an empty key. A repeated key keeps its last value, a key without "=" gets an empty
// value, and a lone space after "=" reads as empty. Quotes group text containing spaces and are
// removed; a backslash before the closing quote stays, giving "D:\". "-x=a=b" splits at the first
// "=".
TEST(UninstallCommandLineTest, KeysAndValues) {
    const struct {
        std::u16string line;
        Values values;
    } cases[] = {
        {u"-uninstallpath=C:\\P", {{u"uninstallpath", u"C:\\P"}}},
        {u"xu=/S", {{u"u", u"/S"}}},
        {u"=x", {{u"", u"x"}}},
        {u"a=x", {{u"", u"x"}}},
        {u"-a=1 -a=2 -b", {{u"a", u"2"}, {u"b", u""}}},
        {u"-k= ", {{u"k", u""}}},
        {u"\"-uninstallpath=C:\\Program Files\\kq\" \"-u=/S\"",
         {{u"uninstallpath", u"C:\\Program Files\\kq"}, {u"u", u"/S"}}},
        {u"\"-uninstallpath=D:\\\" \"-u=/S\"", {{u"uninstallpath", u"D:\\"}, {u"u", u"/S"}}},
        {u"-x=a=b", {{u"x", u"a=b"}}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parse(c.line), c.values) << compat::to_utf8(c.line);
    }
}

// The 5000-character value comes back whole, and stray quotes and runs of "=" add nothing under
// uninstallpath.
TEST(UninstallCommandLineTest, OddLinesParseWithoutOverflow) {
    std::u16string long_value(5000, u'v');
    Values values = parse(u"-uninstallpath=" + long_value + u" \"\"\" = == \"-=\" " +
                          std::u16string(5000, u'='));
    EXPECT_EQ(values[u"uninstallpath"], long_value);
    // An empty line is the program's name alone.
    EXPECT_EQ(parse(u"").count(u"uninstallpath"), 0u);
}

// The built program in the install folder, the engine beside it.
void install_with_program(const ScopedMachineRoot &root) {
    make_installed_root(root, {UNINSTALL_PROGRAM, true});
}

std::u16string uninstaller() {
    return std::u16string(kInstallDir) + u"\\uninstall.exe";
}

// Keeps the elevated starts; each entry is {"runas", program, parameter text}.
std::vector<std::vector<std::string>> runas_lines(const ScopedMachineRoot &root) {
    std::vector<std::vector<std::string>> out;
    for (const auto &line : root.calls()) {
        if (!line.empty() && line[0] == "runas") {
            out.push_back(line);
        }
    }
    return out;
}

// A held mutex makes every copy end at once, so what the first process left
// can be read.
TEST(UninstallStartupTest, LinesWithoutAnInstallFolderRelaunchFromTemp) {
    // An empty "-uninstallpath=" counts as no install folder. Each case must relaunch the copy in
    // kTempCopy with the install folder quoted, and add "-u=/S" only for /S or /s. The copy holds
    // the listed files, lacks the others, and the install stays in place.
    const struct {
        std::u16string line;
        bool silent;
    } cases[] = {
        {u"", false}, {u"/S", true}, {u"/s", true}, {u"-x=1", false}, {u"-uninstallpath=", false}};
    for (const auto &c : cases) {
        ScopedMachineRoot root;
        RootWaiter waiter(root);
        install_with_program(root);
        HANDLE mutex = CreateMutexW(nullptr, FALSE, kUninstallMutexName);
        EXPECT_EQ(run_and_wait(uninstaller(), c.line), 255) << compat::to_utf8(c.line);
        // The relaunched copy must end too before its files and calls are read.
        EXPECT_TRUE(wait_until_alone(root));
        CloseHandle(mutex);
        const std::string expected =
            std::string("\"-uninstallpath=C:\\Program Files\\kqvelmora\"") +
            (c.silent ? " \"-u=/S\"" : "");
        EXPECT_EQ(runas_lines(root),
                  (std::vector<std::vector<std::string>>{
                      {"runas", compat::to_utf8(kTempCopy) + "\\uninstall.exe", expected}}))
            << compat::to_utf8(c.line);
        for (const char16_t *present : {u"uninstall.exe", u"DIDI.dll", u"ZUVudUzavaru.dll",
                                        u"QuillonFW.exe", u"KQBugReport.exe", u"RADE.dll"}) {
            EXPECT_TRUE(win_exists(kTempCopy + u"\\" + present)) << compat::to_utf8(present);
        }
        for (const char16_t *absent :
             {u"atl71.dll", u"KQUEIPC.dll", u"mini_unzip_dll.dll", u"KQVelmora.exe"}) {
            EXPECT_FALSE(win_exists(kTempCopy + u"\\" + absent)) << compat::to_utf8(absent);
        }
        EXPECT_TRUE(win_exists(std::u16string(kInstallDir) + u"\\Program\\KQVelmora.exe"));
    }
}

// With a stub client program in the install, the copy lands directly in KQVelmoraUninstall.
TEST(UninstallStartupTest, WithoutClientVersionTheCopyFolderHasNoVersionName) {
    ScopedMachineRoot root;
    RootWaiter waiter(root);
    install_with_program(root);
    compat::testing::install_stub(std::u16string(kInstallDir) + u"\\Program\\KQVelmora.exe");
    HANDLE mutex = CreateMutexW(nullptr, FALSE, kUninstallMutexName);
    EXPECT_EQ(run_and_wait(uninstaller(), u""), 255);
    EXPECT_TRUE(wait_until_alone(root));
    CloseHandle(mutex);
    EXPECT_TRUE(
        win_exists(u"C:\\Users\\test\\AppData\\Local\\Temp\\KQVelmoraUninstall\\uninstall.exe"));
}

// On 5.1 nothing is started through runas, yet the copy is still made under the folder
// GetTempPathW reports.
TEST(UninstallStartupTest, BeforeVistaTheCopyIsOpenedNotElevated) {
    ScopedMachineRoot root;
    RootWaiter waiter(root);
    root.set_fact("os", "version", "5.1");
    install_with_program(root);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, kUninstallMutexName);
    EXPECT_EQ(run_and_wait(uninstaller(), u"/S"), 255);
    EXPECT_TRUE(wait_until_alone(root));
    CloseHandle(mutex);
    EXPECT_TRUE(runas_lines(root).empty());
    char16_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    EXPECT_TRUE(win_exists(std::u16string(temp) + u"KQVelmoraUninstall\\" +
                           compat::to_utf16(kClientVersion) + u"\\uninstall.exe"))
        << compat::to_utf8(temp);
}

// Either a held mutex or 1000 bytes free on C: makes a copy started with an install folder end
// with 255. It shows no UI and removes neither the install nor itself.
TEST(UninstallStartupTest, SecondCopyAndTooLittleSpaceEndSilently) {
    const struct {
        bool hold_mutex;
        const char *c_free;
    } cases[] = {{true, nullptr}, {false, "1000"}};
    for (const auto &c : cases) {
        ScopedMachineRoot root;
        RootWaiter waiter(root);
        install_with_program(root);
        if (c.c_free != nullptr) {
            root.set_fact("drives", "c_free", c.c_free);
        }
        HANDLE mutex = c.hold_mutex ? CreateMutexW(nullptr, FALSE, kUninstallMutexName) : nullptr;
        const std::u16string copy = kTempCopy + u"\\uninstall.exe";
        compat::testing::install_program(UNINSTALL_PROGRAM, copy);
        EXPECT_EQ(run_and_wait(copy, u"\"-uninstallpath=C:\\Program Files\\kqvelmora\" \"-u=/S\""),
                  255);
        if (mutex != nullptr) {
            CloseHandle(mutex);
        }
        EXPECT_TRUE(root.ui().empty());
        EXPECT_TRUE(win_exists(std::u16string(kInstallDir) + u"\\Program\\KQVelmora.exe"));
        EXPECT_TRUE(win_exists(copy));
    }
}

// Copies started together: exactly one takes the mutex and stays (its
// scenario has no step, so it waits in its loop); the others end at once.
TEST(UninstallStartupTest, CopiesStartedTogetherLeaveOneRunning) {
    ScopedMachineRoot root;
    RootWaiter waiter(root);
    install_with_program(root);
    const std::u16string copy = kTempCopy + u"\\uninstall.exe";
    compat::testing::install_program(UNINSTALL_PROGRAM, copy);
    // The engine libraries are placed beside the copy in its temporary folder.
    for (const char *dll : {"DARAVI.dll", "ROZivodid.dll", "ZUVudUzavaru.dll", "DIDI.dll"}) {
        compat::testing::install_program(std::string(KQUI_ENGINE_DIR) + "/" + dll,
                                         kTempCopy + u"\\" + compat::to_utf16(dll));
    }
    compat::testing::write_file(root.host("idle.lua"), "return {}\n");
    // Set only around the four starts, so copies launched here see idle.lua and later tests do
    // not.
    setenv("KQ_SKIN_SCENARIO", "idle.lua", 1);
    const std::u16string line = u"\"-uninstallpath=C:\\Program Files\\kqvelmora\"";
    for (int i = 0; i < 4; ++i) {
        ShellExecuteW(nullptr, u"open", copy.c_str(), line.c_str(), nullptr, SW_SHOW);
    }
    unsetenv("KQ_SKIN_SCENARIO");
    auto running = [&] { return processes_named(root, u"uninstall.exe").size(); };
    // The one left has loaded its skin.
    EXPECT_TRUE(compat::testing::wait_until(
        [&] {
            if (running() != 1) {
                return false;
            }
            for (const auto &l : compat::testing::read_log(root.host("engine.log"))) {
                if (l.size() >= 2 && l[0] == "kqlrt.log" && l[1] == "scenario 0 steps") {
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(running(), 1u);
    // One window: the others ended before showing any, without a message.
    auto ui = root.ui();
    ASSERT_EQ(ui.size(), 1u);
    EXPECT_EQ(ui[0][0], "ShowWindow");

    EXPECT_TRUE(win_exists(std::u16string(kInstallDir) + u"\\Program\\KQVelmora.exe"));
}

TEST(UninstallStartupTest, CorruptSkinPackageIsReportedAndStartGoesOn) {
    ScopedMachineRoot root;
    RootWaiter waiter(root);
    install_with_program(root);
    const std::u16string copy = kTempCopy + u"\\uninstall.exe";
    const std::string host = compat::testing::install_program(UNINSTALL_PROGRAM, copy);
    for (const char *dll : {"DARAVI.dll", "ROZivodid.dll", "ZUVudUzavaru.dll", "DIDI.dll"}) {
        compat::testing::install_program(std::string(KQUI_ENGINE_DIR) + "/" + dll,
                                         kTempCopy + u"\\" + compat::to_utf16(dll));
    }
    // The bytes begin like a zip but are not one; kqres puts them in as ZIP resource 204 of the
    // copy.
    compat::testing::write_file(root.host("garbage.zip"), "PK\x03\x04 not a zip");
    run_kqres({"add", host, "ZIP", "204", root.host("garbage.zip")});
    EXPECT_EQ(run_and_wait(copy, u"\"-uninstallpath=C:\\Program Files\\kqvelmora\""), 255);
    std::vector<std::string> boxes;
    for (const auto &line : root.ui()) {
        std::string joined;
        for (const auto &field : line) {
            // Fields are joined with "|", so each box's text and caption compare as one string.
            joined += joined.empty() ? field : "|" + field;
        }
        boxes.push_back(joined);
    }
    ASSERT_EQ(boxes.size(), 2u);
    // The two boxes must come in this order, and the start goes on after each.
    EXPECT_NE(boxes[0].find("释放UninstallSkp失败|错误"), std::string::npos) << boxes[0];
    EXPECT_NE(boxes[1].find("LoadSKP UninstallSkp失败|错误"), std::string::npos) << boxes[1];
    // The engine came up between the two.
    bool engine = false;
    for (const auto &line : compat::testing::read_log(root.host("engine.log"))) {
        engine =
            engine || (line.size() >= 2 && line[0] == "DIDI_LoadSKP" && line[1] == "uninstall");
    }
    EXPECT_TRUE(engine);
    EXPECT_TRUE(win_exists(std::u16string(kInstallDir) + u"\\Program\\KQVelmora.exe"));
}

// A copy started with an install folder from anywhere but the temporary
// copy's folder removes the install and leaves its own folder alone.
TEST(UninstallStartupTest, QuitRemovesOnlyTheTemporaryCopysFolder) {
    // Started from Downloads with an install folder, the copy exits 0 and removes the install, but
    // leaves its own file and notes.txt.
    ScopedMachineRoot root;
    RootWaiter waiter(root);
    make_installed_root(root, {});
    const std::u16string scratch = u"C:\\Users\\test\\Downloads\\uninstall.exe";
    compat::testing::install_program(UNINSTALL_PROGRAM, scratch);
    write_win_file(u"C:\\Users\\test\\Downloads\\notes.txt", "mine");
    EXPECT_EQ(run_and_wait(scratch, u"\"-uninstallpath=C:\\Program Files\\kqvelmora\" \"-u=/S\""),
              0);
    EXPECT_FALSE(win_exists(kInstallDir));
    EXPECT_TRUE(win_exists(scratch));
    EXPECT_TRUE(win_exists(u"C:\\Users\\test\\Downloads\\notes.txt"));
}

TEST(UninstallStartupTest, DriveRootInstallLineLeavesTheCallersFolderAlone) {
    ScopedMachineRoot root;
    RootWaiter waiter(root);
    make_installed_root(root, {UNINSTALL_PROGRAM, false});
    const std::u16string own_install = u"D:\\Other\\uninstall.exe";
    root.add_drive('d');
    compat::testing::install_program(UNINSTALL_PROGRAM, own_install);
    // Started from a drive-root install folder's form: the line parses to
    // "D:\" and the copy's own folder is no temporary copy.
    EXPECT_EQ(run_and_wait(own_install, u"\"-uninstallpath=D:\\\" \"-u=/S\""), 0);
    // The install under C:\Program Files is not the one named, so its uninstall.exe also stays.
    EXPECT_TRUE(win_exists(own_install));
    EXPECT_TRUE(win_exists(std::u16string(kInstallDir) + u"\\uninstall.exe"));
}

}  // namespace
