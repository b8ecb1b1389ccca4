// Whole uninstalls of a root the installer file the setup target builds
// installed (the built uninstaller and the real client in its payload):
// silent, and through the skin with a scenario. Afterwards the root holds
// only what an uninstall leaves by design.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

// The installer's fixture shares its file name with this folder's.
#include "../e2e/install/installed_root.h"
#include "http_server.h"
#include "kqwin32/registry_dump.h"
#include "program_harness.h"

namespace {

using compat::testing::HttpReply;
using compat::testing::HttpServer;
using compat::testing::RootWaiter;
using compat::testing::ScopedMachineRoot;
using namespace uninstall_test;

// The copy's folder: the temporary folder's KQVelmoraUninstall and the
// installed client's version.
const std::u16string kUninstallTemp = u"C:\\Users\\test\\AppData\\Local\\Temp\\KQVelmoraUninstall";
const std::u16string kProductTempCopy =
    kUninstallTemp + u"\\" + compat::to_utf16(KQVELMORA_VERSION_TEXT);

// Registry rows an uninstall may leave: the compatibility values (the
// installer's and each uninstaller process's), the power value, the
// restart deletions, and keys that hold no value of the product.
bool allowed_registry_leftover(const std::string &line) {
    if (line.find("AppCompatFlags\\Compatibility Assistant\\Persisted") != std::string::npos ||
        line.find("Session Manager") != std::string::npos) {
        return true;
    }
    bool key_only = line.find(" : ") == std::string::npos;
    return key_only && line.find("Uninstall\\VelmoraCustom") == std::string::npos;
}

// Files an uninstall leaves, by the start of their root-relative path, with
// the reason.
struct FileLeftover {
    std::string prefix;
    const char *reason;
};

// What the uninstall left beyond the root before the install: the files of
// the leftover table, and otherwise folders only (the system's standard
// folders and the empty parent of the temporary copies), none of the
// product's, and the allowed rows.
void expect_only_leftovers(const ScopedMachineRoot &root, const RootSnapshot &before) {
    const std::vector<FileLeftover> leftovers = {
        {std::filesystem::relative(host_path(setup_test::kWorkFolder), root.path())
                 .generic_string() +
             "/",
         "the installer's work folder: the installer program never removes it"},
        {"drives/c/Users/Public/Quillon Network/ZEPH_KERNEL/",
         "the node's settings the client wrote in the PC's common documents; no uninstall row "
         "names them"},
        {"drives/c/Users/test/AppData/Roaming/orvanCofig.ini",
         "the client's per-user settings; the uninstaller only gives the skin their path"},
    };
    RootSnapshot after = snapshot(root);
    for (const std::string &entry : after.entries) {
        if (before.entries.count(entry) != 0 ||
            std::any_of(leftovers.begin(), leftovers.end(),
                        [&](const FileLeftover &l) { return entry.starts_with(l.prefix); })) {
            continue;
        }
        ASSERT_EQ(entry.back(), '/') << "file left: " << entry;
        EXPECT_EQ(entry.find("kqvelmora"), std::string::npos) << entry;
        EXPECT_EQ(entry.find("VelmoraCustom"), std::string::npos) << entry;
    }
    for (const std::string &line : after.registry) {
        if (before.registry.count(line) == 0) {
            EXPECT_TRUE(allowed_registry_leftover(line)) << "registry left: " << line;
        }
    }
    // The compatibility values: the installer program's, the install's row
    // for uninstall.exe, and each uninstaller process's path and signature
    // (the copy's file is the installed one).
    char size_hex[16];
    std::snprintf(size_hex, sizeof size_hex, "%x",
                  static_cast<uint32_t>(std::filesystem::file_size(UNINSTALL_PROGRAM)));
    const std::set<std::string> persisted_expected = {
        compat::to_utf8(setup_test::kSetupPath),
        compat::to_utf8(kInstallDir) + "\\uninstall.exe",
        compat::to_utf8(kProductTempCopy) + "\\uninstall.exe",
        std::string("SIGN.IE=0") + size_hex + " uninstall.exe",
    };
    std::set<std::string> persisted;
    for (const auto &row : compat::testing::registry_dump(root.path())) {
        if (row.name && row.key.ends_with("Compatibility Assistant\\Persisted")) {
            persisted.insert(*row.name);
        }
    }
    EXPECT_EQ(persisted, persisted_expected);
    EXPECT_FALSE(win_exists(kInstallDir));
    EXPECT_TRUE(std::filesystem::is_empty(host_path(kUninstallTemp)));
    EXPECT_FALSE(win_exists(kProductTempCopy));
    EXPECT_TRUE(processes_named(root, u"KQVelmora.exe").empty());
}

// The firewall program's calls after the first skip lines of calls.log
// (the install's own come first).
std::vector<std::string> firewall_calls(const ScopedMachineRoot &root, size_t skip) {
    std::vector<std::string> out;
    const auto calls = root.calls();
    for (size_t i = skip; i < calls.size(); ++i) {
        const auto &line = calls[i];
        if (line.size() >= 4 && line[0] == "stub" && line[1] == "QuillonFW.exe") {
            out.push_back(line[3]);
        }
    }
    return out;
}

class UninstallEndToEndTest : public ::testing::Test {
  protected:
    // Installs the product with the installer file; the client it started
    // runs on, for the uninstall to stop. The snapshot is the root before
    // the install.
    void install(const setup_test::SetupRoot &root, RootSnapshot &before) {
        before = snapshot(root);
        install_e2e::InstallRun run = install_e2e::make_installed_root(root);
        ASSERT_EQ(run.exit_code, 0);
        ASSERT_EQ(run.install_folder, kInstallDir);
        ASSERT_NE(run.client.pid, 0);
        ASSERT_FALSE(processes_named(root, u"KQVelmora.exe").empty());
        // Its skin has shown its window: it logs nothing more on its own.
        ASSERT_TRUE(compat::testing::wait_until(
            [&] {
                for (const auto &line : compat::testing::read_log(root.host("engine.log"))) {
                    if (line.size() >= 2 && line[0] == "kqlrt.log" &&
                        line[1].starts_with("MarvaneOrvant shown")) {
                        return true;
                    }
                }
                return false;
            },
            setup_test::kRunLimit));
    }
};

TEST_F(UninstallEndToEndTest, SilentUninstallOfAnInstalledRoot) {
    setup_test::SetupRoot root(setup_package::Variant::kInstallerFile);
    RootWaiter waiter(root);
    RootSnapshot before;
    ASSERT_NO_FATAL_FAILURE(install(root, before));
    const size_t installed_calls = root.calls().size();

    EXPECT_EQ(run_and_wait(std::u16string(kInstallDir) + u"\\uninstall.exe", u"/S"), 255);
    ASSERT_TRUE(wait_until_alone(root));

    bool relaunched = false;
    for (const auto &line : root.calls()) {
        relaunched =
            relaunched || (line.size() == 3 && line[0] == "runas" &&
                           line[2] == "\"-uninstallpath=C:\\Program Files\\kqvelmora\" \"-u=/S\"");
    }
    EXPECT_TRUE(relaunched);
    // Each rule the install added goes by its name and program.
    std::vector<std::string> removed;
    for (const std::string &parameters : firewall_calls(root, installed_calls)) {
        EXPECT_TRUE(parameters.ends_with("\" /u")) << parameters;
        removed.push_back(parameters.substr(0, parameters.size() - 3));
    }
    std::vector<std::string> added = firewall_calls(root, 0);
    added.resize(std::min<size_t>(added.size(), 4));
    EXPECT_EQ(removed, added);
    expect_only_leftovers(root, before);
}

TEST_F(UninstallEndToEndTest, UiUninstallThroughTheSkin) {
    setup_test::SetupRoot root(setup_package::Variant::kInstallerFile);
    RootWaiter waiter(root);
    HttpServer server;
    server.set_default(HttpReply{});
    RootSnapshot before;
    ASSERT_NO_FATAL_FAILURE(install(root, before));
    // The finish time the install recorded.
    char16_t finish[64] = {};
    GetPrivateProfileStringW(u"SetUp", u"FinishTime", u"", finish, 64,
                             (std::u16string(kInstallDir) + u"\\Profiles\\config.ini").c_str());
    const std::string finish_time = compat::to_utf8(finish);
    ASSERT_FALSE(finish_time.empty());
    // The install's skin logs to the same engine.log.
    const size_t installed_log = compat::testing::read_log(root.host("engine.log")).size();

    compat::testing::write_file(
        root.host("scenario.lua"),
        "return {\n"
        "  function(o) o.app:SendStatics('" +
            server.url("/uninstall") +
            "?setup=' .. o.app:GetSetupTimeAndCount() .. '&who=a b') end,\n"
            "  function(o) kqlrt.log('setup ' .. (o.app:GetSetupTimeAndCount())) end,\n"
            "  function(o) o.app:BeginUninstall() end,\n"
            "}\n");
    setenv("KQ_SKIN_SCENARIO", "scenario.lua", 1);
    // The copy's end waits for the statistics request at a tenth of its
    // real limit (the root restores the scale).
    setenv("KQ_SLEEP_SCALE", "0.1", 1);
    int first = run_and_wait(std::u16string(kInstallDir) + u"\\uninstall.exe", u"");
    bool alone = wait_until_alone(root);
    unsetenv("KQ_SKIN_SCENARIO");
    EXPECT_EQ(first, 255);
    ASSERT_TRUE(alone);

    std::vector<std::string> script;
    const auto log = compat::testing::read_log(root.host("engine.log"));
    for (size_t i = installed_log; i < log.size(); ++i) {
        const auto &line = log[i];
        if (line.size() >= 2 && line[0] == "kqlrt.log" && !line[1].starts_with("registered")) {
            script.push_back(line[1]);
        }
    }
    std::vector<std::string> expected = {
        "scenario 3 steps",
        "setup " + finish_time,
        "uninstall begin",
    };
    for (int p : {70, 70, 72, 75, 77, 80, 82, 85, 85, 86, 87, 88, 89, 99}) {
        expected.push_back("uninstall progress " + std::to_string(p));
    }
    expected.push_back("uninstall finish 0");
    EXPECT_EQ(script, expected);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/uninstall?setup=" + finish_time + "&who=a%20b");
    expect_only_leftovers(root, before);
}

TEST_F(UninstallEndToEndTest, APersonConfirmsFollowsTheProgressAndCloses) {
    setup_test::SetupRoot root(setup_package::Variant::kInstallerFile);
    RootWaiter waiter(root);
    RootSnapshot before;
    ASSERT_NO_FATAL_FAILURE(install(root, before));
    const size_t installed_log = compat::testing::read_log(root.host("engine.log")).size();
    setenv("KQ_SLEEP_SCALE", "0.1", 1);
    EXPECT_EQ(run_and_wait(std::u16string(kInstallDir) + u"\\uninstall.exe", u""), 255);
    // The person presses Enter in the window: Uninstall, later Close.
    const UINT enter = RegisterWindowMessageW(u"KQUI.Enter");
    ASSERT_TRUE(compat::testing::wait_until(
        [&] {
            if (HWND window = FindWindowW(nullptr, u"Uninstall")) {
                PostMessageW(window, enter, 0, 0);
            }
            for (const compat::RootProcess &p : compat::processes_in_root(root.path())) {
                if (p.pid != getpid()) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(60)));

    std::vector<std::string> script;
    const auto log = compat::testing::read_log(root.host("engine.log"));
    for (size_t i = installed_log; i < log.size(); ++i) {
        if (log[i].size() >= 2 && log[i][0].rfind("kqlrt.", 0) == 0) {
            std::string line = log[i][0];
            for (size_t f = 1; f < log[i].size(); ++f) {
                line += " " + log[i][f];
            }
            script.push_back(line);
        }
    }
    // Nothing runs before the press; the progress reaches the bar; Close
    // comes after the end.
    auto at = [&](const std::string &line) {
        return std::find(script.begin(), script.end(), line) - script.begin();
    };
    const auto pressed = at("kqlrt.control.on_click uninstall uninstall");
    const auto closed = at("kqlrt.control.on_click uninstall close");
    EXPECT_LT(pressed, at("kqlrt.log uninstall begin")) << testing::PrintToString(script);
    EXPECT_LT(at("kqlrt.log uninstall finish 0"), closed) << testing::PrintToString(script);
    EXPECT_LT(closed, static_cast<long>(script.size())) << testing::PrintToString(script);
    // The product is gone (the statistics asked for the PC's own id, whose
    // store is the PC's, not the product's).
    EXPECT_FALSE(std::filesystem::exists(host_path(kInstallDir)));
}

}  // namespace
