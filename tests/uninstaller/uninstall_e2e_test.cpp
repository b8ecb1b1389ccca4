// Whole uninstalls of an installed root by the built program: silent, and
// through the skin with a scenario. Afterwards the root holds only what an
// uninstall leaves by design.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "http_server.h"
#include "kqwin32/registry_dump.h"
#include "program_harness.h"

namespace {

using compat::testing::HttpReply;
using compat::testing::HttpServer;
using compat::testing::RootWaiter;
using compat::testing::ScopedMachineRoot;
using namespace uninstall_test;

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

// What the uninstall left beyond the root before the install: no file, only
// folders (the system's standard folders and the empty parent of the
// temporary copies), none of the product's, and the allowed rows.
void expect_only_leftovers(const ScopedMachineRoot &root, const RootSnapshot &before) {
    RootSnapshot after = snapshot(root);
    for (const std::string &entry : after.entries) {
        if (before.entries.count(entry) != 0) {
            continue;
        }
        // Folders only: a file anywhere is a leftover.
        ASSERT_EQ(entry.back(), '/') << "file left: " << entry;
        EXPECT_EQ(entry.find("kqvelmora"), std::string::npos) << entry;
        EXPECT_EQ(entry.find("VelmoraCustom"), std::string::npos) << entry;
    }
    for (const std::string &l : after.registry)
        if (!before.registry.count(l))
            std::fprintf(stderr, "REG %s\n", l.c_str());
    for (const std::string &line : after.registry) {
        if (before.registry.count(line) == 0) {
            EXPECT_TRUE(allowed_registry_leftover(line)) << "registry left: " << line;
        }
    }
    EXPECT_FALSE(win_exists(kInstallDir));
    EXPECT_TRUE(std::filesystem::is_empty(
        host_path(u"C:\\Users\\test\\AppData\\Local\\Temp\\KQVelmoraUninstall")));
    EXPECT_FALSE(win_exists(kTempCopy));
    EXPECT_TRUE(processes_named(root, u"KQVelmora.exe").empty());
}

std::vector<std::string> firewall_calls(const ScopedMachineRoot &root) {
    std::vector<std::string> out;
    for (const auto &line : root.calls()) {
        if (line.size() >= 4 && line[0] == "stub" && line[1] == "QuillonFW.exe") {
            out.push_back(line[3]);
        }
    }
    return out;
}

TEST(UninstallEndToEndTest, SilentUninstallOfAnInstalledRoot) {
    ScopedMachineRoot root;
    RootWaiter waiter(root);
    const RootSnapshot before = snapshot(root);
    make_installed_root(root, {UNINSTALL_PROGRAM, true});
    ASSERT_TRUE(start_client());

    EXPECT_EQ(run_and_wait(std::u16string(kInstallDir) + u"\\uninstall.exe", u"/S"), 255);
    ASSERT_TRUE(wait_until_alone(root));

    bool relaunched = false;
    for (const auto &line : root.calls()) {
        relaunched =
            relaunched || (line.size() == 3 && line[0] == "runas" &&
                           line[2] == "\"-uninstallpath=C:\\Program Files\\kqvelmora\" \"-u=/S\"");
    }
    EXPECT_TRUE(relaunched);
    auto firewall = firewall_calls(root);
    ASSERT_EQ(firewall.size(), 4u);
    for (const std::string &parameters : firewall) {
        EXPECT_TRUE(parameters.ends_with("\" /u")) << parameters;
    }
    expect_only_leftovers(root, before);
}

TEST(UninstallEndToEndTest, UiUninstallThroughTheSkin) {
    ScopedMachineRoot root;
    RootWaiter waiter(root);
    HttpServer server;
    server.set_default(HttpReply{});
    const RootSnapshot before = snapshot(root);
    make_installed_root(root, {UNINSTALL_PROGRAM, true});
    ASSERT_TRUE(start_client());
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
    for (const auto &line : compat::testing::read_log(root.host("engine.log"))) {
        if (line.size() >= 2 && line[0] == "kqlrt.log" && !line[1].starts_with("registered")) {
            script.push_back(line[1]);
        }
    }
    std::vector<std::string> expected = {
        "scenario 3 steps",
        std::string("setup ") + kFinishTime,
        "uninstall begin",
    };
    for (int p : {70, 70, 72, 75, 77, 80, 82, 85, 85, 86, 87, 88, 89, 99}) {
        expected.push_back("uninstall progress " + std::to_string(p));
    }
    expected.push_back("uninstall finish 0");
    EXPECT_EQ(script, expected);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, std::string("/uninstall?setup=") + kFinishTime + "&who=a%20b");
    expect_only_leftovers(root, before);
}

}  // namespace
