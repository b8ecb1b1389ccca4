// The process flow in a root with stubs: the client found and stopped by
// TASKKILL, the package applied (minizip, extrac32 or an elevated
// installer) and the client restarted. Cases that reach ExitProcess run in
// the flow probe, a child process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "auto_updater.h"
#include "http_server.h"
#include "kqwin32/sleep.h"
#include "kqwin32/testing_programs.h"
#include "kqwin32/windows.h"
#include "updater_testing.h"

namespace {

using compat::testing::HttpReply;
using compat::testing::HttpServer;
using compat::testing::read_file;
using compat::testing::RootWaiter;
using compat::testing::ScopedMachineRoot;
using compat::testing::wait_until;
using kqupdate::CAutoUpdater;
using namespace updater_test;

// The package's contents. Files in the program folder are compared with these to prove the apply
// replaced them.
const std::string kNewProgram = "new program bytes";
const std::string kNewConfig = "new config";

class ApplyTest : public ::testing::Test {
  protected:
    // Each case starts with an old zeph.dll, stubs for TASKKILL and extrac32, and a zip route. The
    // zip replaces zeph.dll, adds Profiles/config.ini, and holds a folder entry "sub/" plus a file
    // inside it.
    ApplyTest() {
        compat::testing::make_dirs(root.host(kProgramFolderHost));
        compat::testing::write_file(program_file("zeph.dll"), "old library");
        compat::testing::install_stub(u"C:\\Windows\\System32\\TASKKILL.exe");
        compat::testing::install_stub(u"C:\\Windows\\System32\\extrac32.exe");
        server.route("/up/KQVelmora_2.zip", reply(make_zip({{"zeph.dll", kNewProgram},
                                                            {"Profiles/config.ini", kNewConfig},
                                                            {"sub/", ""},
                                                            {"sub/new.dat", "fresh"}})));
    }
    std::string program_file(const std::string &rel) const {
        return root.host(std::string(kProgramFolderHost) + "/" + rel);
    }
    std::string package_host(const std::string &name) const {
        return root.host(std::string(kTempHost) + "/" + name);
    }
    // The stub lines of one program.
    std::vector<std::vector<std::string>> stub_runs(const std::string &name) const {
        std::vector<std::vector<std::string>> out;
        for (auto &l : calls_of(root, "stub")) {
            if (l.size() >= 5 && l[1] == name) {
                out.push_back(l);
            }
        }
        return out;
    }
    ScopedMachineRoot root;
    RootWaiter waiter{root};
    HttpServer server;
};

TEST_F(ApplyTest, SilentZipStopsUnpacksAndRestartsTheClient) {
    pid_t old = start_client(root);
    ASSERT_GT(old, 0);
    ASSERT_TRUE(wait_until([&] { return client_alive(root, old); }));
    std::string url = server.url("/up/KQVelmora_2.zip");
    // The flow ends in ExitProcess, so it runs in the probe child, and the child's exit code is
    // the result.
    int code = run_probe({"update", url, "1", "", "0"});
    EXPECT_EQ(code, 0);  // ExitProcess(0) after the restart
    auto kills = stub_runs("TASKKILL.exe");
    ASSERT_EQ(kills.size(), 1u);
    // One kill by process id, and the parameters begin with a space.
    EXPECT_EQ(kills[0][3], " /F /PID " + std::to_string(old));
    EXPECT_TRUE(wait_until([&] { return !client_alive(root, old); }));
    pid_t restarted = wait_for_new_client(root, old);
    ASSERT_GT(restarted, 0);
    // The restarted client's process group id equals its own pid.
    EXPECT_EQ(process_group(restarted), restarted);  // a new process group
    EXPECT_EQ(recorded_sleeps(root), (std::vector<unsigned>{5000, 2000}));
    EXPECT_EQ(read_file(program_file("zeph.dll")), kNewProgram);
    EXPECT_EQ(read_file(program_file("Profiles/config.ini")), kNewConfig);
    EXPECT_EQ(read_file(program_file("sub/new.dat")), "fresh");
    // The downloaded zip is deleted once it has been applied.
    EXPECT_FALSE(std::filesystem::exists(package_host("KQVelmora_2.zip")));
    // A zip never goes through an elevated start.
    EXPECT_TRUE(calls_of(root, "runas").empty());
}

TEST(ClientNameTest, TheClientIsFoundByNameInAnyCaseWithOrWithoutExe) {
    // Each spelling gets a fresh root, server and client, so the exactly-one-kill check below
    // counts only this spelling's run.
    for (std::u16string_view exe :
         {u"KQVelmora.exe", u"KQVELMORA.EXE", u"kqvelmora", u"KQVelmora"}) {
        ScopedMachineRoot root;
        RootWaiter waiter{root};
        HttpServer server;
        compat::testing::install_stub(u"C:\\Windows\\System32\\TASKKILL.exe");
        server.route("/p.zip", reply(make_zip({{"a.txt", "a"}})));
        pid_t old = start_client(root);
        ASSERT_GT(old, 0);
        kqupdate::UpdateCommandLine line = record_for(server.url("/p.zip"), 1, u"C:\\Skin");
        line.program_path =
            u"C:\\Program Files\\Quillon\\KQVelmora\\Program\\" + std::u16string(exe);
        // With a skin folder an archive does not finish: the script does.
        CAutoUpdater updater(line);
        EXPECT_EQ(updater.update(), 0) << compat::to_utf8(exe);
        EXPECT_EQ(updater.progress(), kqupdate::kProgressDone);
        std::vector<std::vector<std::string>> kills;
        for (auto &l : calls_of(root, "stub")) {
            if (l[1] == "TASKKILL.exe") {
                kills.push_back(l);
            }
        }
        ASSERT_EQ(kills.size(), 1u) << compat::to_utf8(exe);
        EXPECT_EQ(kills[0][3], " /F /PID " + std::to_string(old));
        EXPECT_TRUE(wait_until([&] { return processes_named(root, u"KQVelmora.exe").empty(); }));
    }
}

TEST_F(ApplyTest, WithoutAClientTheUpdateProceedsAfterTheWait) {
    // No client is started, so there is nothing to kill. The 5000 ms sleep is still among the
    // nominal ones.
    CAutoUpdater updater(record_for(server.url("/up/KQVelmora_2.zip"), 1, u"C:\\Skin"));
    EXPECT_EQ(updater.update(), 0);
    EXPECT_EQ(updater.progress(), kqupdate::kProgressDone);
    EXPECT_TRUE(stub_runs("TASKKILL.exe").empty());
    auto sleeps = compat::nominal_sleeps();
    EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 5000u), sleeps.end());
    EXPECT_EQ(read_file(program_file("zeph.dll")), kNewProgram);
    // The script finishes: the package is still there until FinishUpdate.
    EXPECT_TRUE(std::filesystem::exists(package_host("KQVelmora_2.zip")));
}

TEST_F(ApplyTest, ArchivesOtherThanZipGoThroughExtrac32FromTheProgramFolder) {
    server.route("/up/KQVelmora_2.cab", reply("MSCF cabinet"));
    struct Case {
        std::u16string install;
        std::string target;
    } cases[] = {{kInstallFolder, "C:\\Program Files\\Quillon\\KQVelmora"},
                 {u"", "C:\\Program Files\\Quillon\\KQVelmora\\Program\\"}};
    // Both cases share one root, so stub runs accumulate and seen counts the expected total.
    size_t seen = 0;
    for (const Case &c : cases) {
        kqupdate::UpdateCommandLine line =
            record_for(server.url("/up/KQVelmora_2.cab"), 1, u"C:\\Skin");
        line.install_folder = c.install;
        CAutoUpdater updater(line);
        EXPECT_EQ(updater.update(), 0);
        auto runs = stub_runs("extrac32.exe");
        ASSERT_EQ(runs.size(), ++seen);
        EXPECT_EQ(runs.back()[3], "/E /Y /L \"" + c.target +
                                      "\" \"C:\\Users\\test\\AppData\\Local\\Temp\\"
                                      "KQVelmora_2.cab\"");
        // extrac32 runs with the program folder as its working folder.
        EXPECT_EQ(runs.back()[4], "C:\\Program Files\\Quillon\\KQVelmora\\Program");
    }
    // ".ZIP" in capitals is still a ZIP: minizip, not extrac32.
    server.route("/up/UPPER.ZIP", reply(make_zip({{"upper.txt", "U"}})));
    CAutoUpdater upper(record_for(server.url("/up/UPPER.ZIP"), 1, u"C:\\Skin"));
    EXPECT_EQ(upper.update(), 0);
    EXPECT_EQ(read_file(program_file("upper.txt")), "U");
    // The capital ".ZIP" adds no extrac32 run.
    EXPECT_EQ(stub_runs("extrac32.exe").size(), seen);
}

TEST_F(ApplyTest, AnInstallerRunsElevatedAndTheClientRestartsInEitherMode) {
    // The served installer is the stub program, so its run is logged like any stub.
    server.route("/up/setup.exe", reply(read_file(compat::testing::stub_program())));
    struct Case {
        bool silent;
        std::u16string skin;
        std::string parameters;
    } cases[] = {{true, u"", "-silent  %-install:update"}, {false, u"C:\\Skin", ""}};
    for (const Case &c : cases) {
        // A fresh root per case, so each case sees exactly one runas line and its own client.
        ScopedMachineRoot case_root;
        RootWaiter case_waiter{case_root};
        compat::testing::install_stub(u"C:\\Windows\\System32\\TASKKILL.exe");
        pid_t old = start_client(case_root);
        ASSERT_GT(old, 0);
        std::string url = server.url("/up/setup.exe");
        int code = run_probe({"update", url, "0", compat::to_utf8(c.skin), c.silent ? "1" : "0"});
        EXPECT_EQ(code, 0);
        auto runas = calls_of(case_root, "runas");
        ASSERT_EQ(runas.size(), 1u);
        EXPECT_EQ(runas[0][1], "C:\\Users\\test\\AppData\\Local\\Temp\\setup.exe");
        EXPECT_EQ(runas[0][2], c.parameters);
        bool installer_ran = false;
        for (auto &l : calls_of(case_root, "stub")) {
            installer_ran = installer_ran || (l[1] == "setup.exe" && l[3] == c.parameters);
        }
        EXPECT_TRUE(installer_ran);
        pid_t restarted = -1;
        EXPECT_TRUE(wait_until([&] {
            for (pid_t p : processes_named(case_root, u"KQVelmora.exe")) {
                restarted = p != old ? p : restarted;
            }
            return restarted > 0;
        }));
        // The downloaded installer is deleted afterwards.
        EXPECT_FALSE(
            std::filesystem::exists(case_root.host(std::string(kTempHost) + "/setup.exe")));
    }
}

TEST_F(ApplyTest, AFailedApplyLeavesTheClientStoppedWithoutRestart) {
    // The single zeph.dll entry is built so that applying the package fails.
    server.route("/up/broken.zip", reply(make_zip({{"zeph.dll", kNewProgram, 1u, std::nullopt}})));
    pid_t old = start_client(root);
    ASSERT_GT(old, 0);
    std::string url = server.url("/up/broken.zip");
    int code = run_probe({"update", url, "1", "", "0"});
    // The probe exits with 108. The client stays stopped and no new one starts.
    EXPECT_EQ(code, 108);
    EXPECT_TRUE(wait_until([&] { return !client_alive(root, old); }));
    EXPECT_TRUE(processes_named(root, u"KQVelmora.exe").empty());
}

TEST_F(ApplyTest, AFailedDownloadLeavesTheClientAlone) {
    pid_t old = start_client(root);
    ASSERT_GT(old, 0);
    // No route serves none.zip, so the download fails before any kill. The client keeps running.
    CAutoUpdater updater(record_for(server.url("/up/none.zip"), 1));
    EXPECT_EQ(updater.update(), kqupdate::kDownloadFailed);
    EXPECT_EQ(updater.progress(), kqupdate::kProgressDownloadFailed);
    EXPECT_TRUE(stub_runs("TASKKILL.exe").empty());
    EXPECT_TRUE(client_alive(root, old));
}

}  // namespace
