// The built KQVelmoraSetupUI.dll, loaded by path from the work folder as the
// installer program loads it, with the project's setup skin: whole installs
// from a prepared pre-install folder to ExitApp.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "install_fixture.h"
#include "kqwin32/registry_dump.h"

namespace {

using namespace install_test;

using RunFn = int (*)(const char16_t *, const char16_t *, const char16_t *);
using ReleaseFn = int (*)();

// Builds an InstallRoot whose work folder holds the built engine DLL, the UI engine's four
// libraries and the two project skins; run() then drives the engine in a forked child.
class DllRoot : public InstallRoot {
  public:
    DllRoot() {
        // The work folder and the payload are prepared first, so the Program and Skp files below
        // go into an existing work folder.
        prepare_work();
        prepare_payload();
        // The engine and the UI engine's libraries in the work folder's
        // Program, the project's skins in its Skp.
        const std::u16string program = std::u16string(kWork) + u"Program\\";
        compat::testing::install_program(KQ_SETUP_ENGINE_DLL, program + u"KQVelmoraSetupUI.dll");
        for (const char *dll : {"DIDI.dll", "ZUVudUzavaru.dll", "ROZivodid.dll", "DARAVI.dll"}) {
            compat::testing::install_program(std::string(KQ_UI_ENGINE_DIR) + "/" + dll,
                                             program + u16(dll));
        }
        for (const char *skin : {"BasicControls.skp", "KQVelmoraSetup.skp"}) {
            write(std::u16string(kWork) + u"Skp\\" + u16(skin),
                  compat::testing::read_file(std::string(KQ_PROJECT_SKINS) + "/" + skin));
        }
    }

    // Loads the library by path, runs it and its loop in a child; the exit
    // code (the loop's, so ExitApp's).
    int run(const std::u16string &command_line) {
        // The ready event is created before the fork and closed only once the child has been
        // reaped.
        HANDLE event = make_ready_event();
        pid_t pid = fork();
        if (pid == 0) {
            // In the child, a missing Run or ReleaseUI export ends it with 100, a code that
            // ExitApp-driven runs in these tests never expect.
            HMODULE engine = LoadLibraryW(u"C:\\Setup\\Program\\KQVelmoraSetupUI.dll");
            auto run = reinterpret_cast<RunFn>(GetProcAddress(engine, "Run"));
            auto release = reinterpret_cast<ReleaseFn>(GetProcAddress(engine, "ReleaseUI"));
            if (run == nullptr || release == nullptr) {
                fprintf(stderr, "load failed: %u\n", static_cast<unsigned>(GetLastError()));
                _exit(100);
            }
            // Run gets the work folder, the install folder and the command line; loop_and_exit
            // then runs the loop with ReleaseUI, and the child ends with the loop's code.
            run(kWork, kInstall, command_line.c_str());
            loop_and_exit(release);
        }
        int code = wait_child(pid);
        CloseHandle(event);
        return code;
    }

    std::vector<std::string> progress_and_states() const {
        std::vector<std::string> out;
        for (const std::string &line : install_test::script_lines(*this)) {
            // rfind(prefix, 0) == 0 is a prefix test, so only lines starting with "progress " or
            // "state " are kept, in their logged order.
            if (line.rfind("progress ", 0) == 0 || line.rfind("state ", 0) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }

    // The client's start: (folder, parameters) of each KQVelmora.exe stub line.
    std::vector<std::pair<std::string, std::string>> client_starts() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto &line : calls()) {
            // A stub call line carries "stub", the exe name, the folder and the parameters, so at
            // least four fields are required.
            if (line.size() >= 4 && line[0] == "stub" && line[1] == "KQVelmora.exe") {
                out.emplace_back(line[2], line[3]);
            }
        }
        return out;
    }

    bool called(const std::string &kind) const {
        for (const auto &line : calls()) {
            if (!line.empty() && line[0] == kind) {
                return true;
            }
        }
        return false;
    }

    std::optional<std::string> value(const std::string &name) const {
        // The first row of the root's registry dump with this name wins; its data comes back as
        // raw bytes.
        for (const auto &row : compat::testing::registry_dump(path())) {
            if (row.name && *row.name == name) {
                return row.data;
            }
        }
        return std::nullopt;
    }

    // As a member it is built after the InstallRoot base and before the constructor body runs.
    compat::testing::RootWaiter waiter{*this};
};

// Builds "state 1", then each waiting value, then each worker progress value, then "state 3"; {0,
// 500} gives "progress 0" and "progress 500" right after "state 1".
std::vector<std::string> expected_lines(std::vector<int> waiting) {
    std::vector<std::string> out = {"state 1"};
    for (int v : waiting) {
        out.push_back("progress " + std::to_string(v));
    }
    for (int v : worker_progress()) {
        out.push_back("progress " + std::to_string(v));
    }
    out.push_back("state 3");
    return out;
}

// Raw UTF-16 bytes plus two zero bytes, as REG_SZ data with its terminator: u"C:" gives 4 + 2 = 6
// bytes.
std::string sz(std::u16string_view text) {
    return std::string(reinterpret_cast<const char *>(text.data()), text.size() * 2) +
           std::string(2, '\0');
}

TEST(InstallerDllTest, DefaultSkinInstallsStartsTheClientAndExitsWithZero) {
    DllRoot root;
    ASSERT_EQ(root.run(u"\"C:\\dl\\KQVelmoraSetup.exe\""), 0);
    EXPECT_EQ(root.progress_and_states(), expected_lines({0, 500}));
    const std::u16string install = kInstall;
    EXPECT_TRUE(exists(install + u"\\Program\\DIDI.dll"));
    EXPECT_TRUE(exists(install + u"\\Skp\\BasicControls.skp"));
    EXPECT_TRUE(exists(install + u"\\uninstall.exe"));
    EXPECT_FALSE(exists(kPreInstall));
    EXPECT_EQ(root.value("InstallPath"), sz(install));
    // The autorun value expects the lowercased path, followed by two spaces before -silent.
    EXPECT_EQ(root.value("KQVelmora"),
              sz(install + u"\\program\\kqvelmora.exe  -silent -StartType:AutoRun"));
    // Not silent: the old pins were asked off; then the pin and the start.
    EXPECT_TRUE(root.called("taskbarunpin"));
    EXPECT_TRUE(root.called("taskbarpin"));
    EXPECT_TRUE(compat::testing::wait_until([&] { return !root.client_starts().empty(); }));
    EXPECT_EQ(root.client_starts(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"C:\\Program Files\\VelmoraCustom\\Program", "-startfrom:install"}}));
}

TEST(InstallerDllTest, ScenarioRemovesTheOldVersionAndInstallsSilentlyIntoAChosenFolder) {
    DllRoot root;
    // The old install: a client stub that stays running, an uninstaller file, and uninstall-key
    // values pointing at C:\\OldVelmora.
    compat::testing::install_stub(u"C:\\OldVelmora\\Program\\KQVelmora.exe", "[stub]\nstay = 1\n");
    InstallRoot::write(u"C:\\OldVelmora\\uninstall.exe", "old uninstaller");
    for (auto [name, data] :
         {std::pair<const char16_t *, std::u16string>{u"InstallPath", u"C:\\OldVelmora"},
          {u"DisplayVersion", u"1.0.0.5"}}) {
        SHSetValueW(HKEY_LOCAL_MACHINE, kUninstallKey, name, REG_SZ, data.c_str(),
                    static_cast<DWORD>((data.size() + 1) * 2));
    }
    // ShellExecuteW returns a value above 32 on success; the wait that follows confirms the old
    // client's stub line.
    ASSERT_GT(reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, u"open",
                                                      u"C:\\OldVelmora\\Program\\KQVelmora.exe",
                                                      nullptr, nullptr, SW_SHOW)),
              32);
    ASSERT_TRUE(compat::testing::wait_until([&] { return !root.client_starts().empty(); }));
    // The skin runs this script through KQ_SKIN_SCENARIO; IsOldVersionExist's result is logged and
    // must read "old 1".
    compat::testing::write_file(root.host("scenario.lua"), R"(
        return {function(o)
            local s = o.setup
            kqlrt.log("old " .. s:IsOldVersionExist())
            s:UninstallOldVersion()
            local folder = "C:\\Games\\Velmora"
            if s:IsFilePathValid(folder) then
                s:SetInstallPath(folder)
            end
            s:StartInstall()
        end}
    )");
    // The variable is set only for this run and cleared before any check.
    setenv("KQ_SKIN_SCENARIO", "scenario.lua", 1);
    int code = root.run(u"\"C:\\dl\\KQVelmoraSetup.exe\" -silent");
    unsetenv("KQ_SKIN_SCENARIO");
    ASSERT_EQ(code, 0);

    auto lines = script_lines(root);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "old 1"), lines.end());
    EXPECT_EQ(root.progress_and_states(), expected_lines({0, 500}));
    EXPECT_FALSE(exists(u"C:\\OldVelmora"));
    const std::u16string install = u"C:\\Games\\Velmora";
    EXPECT_TRUE(exists(install + u"\\Program\\QuillonFW.exe"));
    EXPECT_TRUE(exists(install + u"\\uninstall.exe"));
    EXPECT_FALSE(exists(kInstall));
    EXPECT_FALSE(exists(kPreInstall));
    EXPECT_EQ(root.value("InstallPath"), sz(install));
    // With -silent no unpin call is made.
    EXPECT_FALSE(root.called("taskbarunpin"));
    // After the old client's own start line (no parameters), the new one.
    const std::pair<std::string, std::string> expected{"C:\\Games\\Velmora\\Program",
                                                       "-silent -startfrom:install"};
    EXPECT_TRUE(compat::testing::wait_until([&] {
        auto starts = root.client_starts();
        return std::find(starts.begin(), starts.end(), expected) != starts.end();
    }));
    // Exactly two starts: the old client's own start, then the new one.
    EXPECT_EQ(root.client_starts().size(), 2u);
}

}  // namespace
