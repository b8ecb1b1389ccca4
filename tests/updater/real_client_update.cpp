// An update from end to end with the real client: kqvelmora, installed in a
// machine root with KQUpdate and the LiveUpdate skin, checks localnet's
// update description, copies the updater into Temp\KQUpdate and starts it
// elevated; the skinned updater downloads the ZIP localnet serves, ends the
// client, unpacks the package into the program folder and starts the client
// again. All inside a network namespace of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client_program.h"
#include "kqwin32/testing.h"
#include "tests/support/updater_skin_lua.h"
#include "kqwin32/testing_programs.h"
#include "kqwin32/windows.h"
#include "localnet_child.h"
#include "tests/support/netns_child.h"
#include "updater_testing.h"

namespace {

using compat::testing::read_file;
using compat::testing::wait_until;
using compat::testing::write_file;
using namespace updater_test;

constexpr char kProgramHost[] = "drives/c/Program Files/KQVelmora/Program";
constexpr char kPackage[] = "KQVelmora_9.0.0.1.zip";

// KQ_SKIN_SCENARIO reaches both programs: in the client the user agrees to
// the update (the restarted client checks again); in the updater the step
// runs LiveUpdate itself with the scenario hidden from it, so the skin's own
// steps drive the update.
const std::string kScenario = std::string(kRunUpdaterSkinLua) + R"(
return {
    function(o)
        if o.updater == nil then
            o.check_update(function(version, force) return true end)
            return
        end
        run_updater_skin()
    end,
}
)";

// The child's results besides 0 (updated, restarted, ended).
enum {
    kNoPackageServer = 20,
    kNoDescriptionServer,
    kClientNotStarted,
    kOldClientStayed,
    kNoRestartedClient,
    kRestartedClientDidNotCheck,
    kMutexNotHeld,
    kMutexOutlivedTheClient,
};

bool mutex_exists() {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, u"VelmoraCustom12321");
    if (mutex != nullptr) {
        CloseHandle(mutex);
    }
    return mutex != nullptr;
}

class RealClientUpdate : public ::testing::Test {
  protected:
    void SetUp() override {
        client_e2e::install_client(root, KQVELMORA_PROGRAM, {CLIENT_LIBRARIES}, PROJECT_SKINS);
        compat::testing::install_program(KQUPDATE_PROGRAM,
                                         u"C:\\Program Files\\KQVelmora\\Program\\KQUpdate.exe");
        write_file(root.host("drives/c/Program Files/KQVelmora/Skp/LiveUpdate.skp"),
                   read_file(std::string(PROJECT_SKINS) + "/LiveUpdate.skp"));
        compat::testing::install_stub(u"C:\\Windows\\System32\\TASKKILL.exe");
        write_file(program_file("notes.txt"), "old notes");
        write_file(program_file("keep.txt"), "untouched");
        write_file(root.host("scenario.lua"), kScenario);
        setenv("KQ_SKIN_SCENARIO", "scenario.lua", 1);
    }
    void TearDown() override { unsetenv("KQ_SKIN_SCENARIO"); }

    std::string program_file(const std::string &rel) const {
        return root.host(std::string(kProgramHost) + "/" + rel);
    }

    compat::testing::ScopedMachineRoot root;
    compat::testing::RootWaiter waiter{root};
};

bool logged(const compat::testing::ScopedMachineRoot &root, const std::string &prefix) {
    for (const std::string &l : client_e2e::skin_lines(root)) {
        if (l.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// In the namespace: the two localnet services, the client and its update;
// the old and the restarted client's pids go to "pids.txt".
int run_update(const compat::testing::ScopedMachineRoot &root) {
    if (!netns::loopback_up()) {
        return netns::kSkipNoNamespace;
    }
    // The package: a new update.cfg (its url refused in this namespace, so
    // the restarted client finds no update), a replaced and a new file.
    write_file(root.host("package.zip"),
               make_zip({{"update.cfg", "url: http://127.0.0.1:9/kq/update.txt\r\n"},
                         {"notes.txt", "new notes"},
                         {"sub/new.dat", "fresh data"}}));
    LocalnetService package, description;
    if (!package.start(LOCALNET_PROGRAM, {"web", "--description", root.host("package.zip")},
                       "web")) {
        return kNoPackageServer;
    }
    write_file(root.host("description.txt"),
               "new_version: 9.0.0.1\r\nupdate_file_url: http://127.0.0.1:" +
                   std::to_string(package.port) + "/up/" + kPackage +
                   "\r\ntype: 1\r\nforce_update: 0\r\n");
    if (!description.start(LOCALNET_PROGRAM, {"web", "--description", root.host("description.txt")},
                           "web")) {
        package.stop();
        return kNoDescriptionServer;
    }
    write_file(root.host(std::string(kProgramHost) + "/update.cfg"),
               "url: http://127.0.0.1:" + std::to_string(description.port) + "/kq/update.txt\r\n");

    std::u16string line = u"\"" + std::u16string(client_e2e::kProgram) + u"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    int result = 0;
    pid_t old = -1, restarted = -1;
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, u"C:\\work", &si,
                        &pi)) {
        result = kClientNotStarted;
    } else {
        old = static_cast<pid_t>(pi.dwProcessId);
        // The updater ends the client; nothing else does.
        if (WaitForSingleObject(pi.hProcess, 2 * compat::testing::kMustFinishWaitMs) !=
            WAIT_OBJECT_0) {
            TerminateProcess(pi.hProcess, 1);
            result = kOldClientStayed;
        }
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    if (result == 0) {
        // Bounded for a loaded sanitizer build: the updater's engine and the
        // new client's start.
        wait_until(
            [&] {
                for (pid_t p : processes_named(root, u"kqvelmora.exe")) {
                    restarted = p != old ? p : restarted;
                }
                return restarted > 0;
            },
            std::chrono::seconds(120));
        if (restarted <= 0) {
            result = kNoRestartedClient;
        } else if (!wait_until([&] { return logged(root, "update 2 "); },
                               std::chrono::seconds(60))) {
            result = kRestartedClientDidNotCheck;
        } else {
            result = mutex_exists() ? 0 : kMutexNotHeld;
        }
    }
    if (restarted > 0) {
        ::kill(restarted, SIGKILL);
        wait_until([&] { return !client_alive(root, restarted); });
        // The name was the restarted client's: it goes with it.
        if (result == 0 && !wait_until([] { return !mutex_exists(); })) {
            result = kMutexOutlivedTheClient;
        }
    }
    std::ofstream(root.host("pids.txt")) << old << " " << restarted << " " << package.port << "\n";
    description.stop();
    package.stop();
    return result;
}

TEST_F(RealClientUpdate, TheClientsCheckUpdatesTheProgramFolderAndRestartsTheClient) {
    int code = netns::run([&] { return run_update(root); }, 200);
    NETNS_SKIP_IF_UNAVAILABLE(code);
    EXPECT_EQ(code, 0);
    std::vector<std::string> lines = client_e2e::skin_lines(root);
    auto has = [&](const std::string &l) {
        return std::find(lines.begin(), lines.end(), l) != lines.end();
    };
    // The client found the update and agreed; the skinned updater finished;
    // the restarted client read the new update.cfg (refused: 2).
    EXPECT_TRUE(has("update 0 9.0.0.1 0 check"));
    EXPECT_TRUE(has("update progress 2"));
    EXPECT_TRUE(logged(root, "update 2 "));

    EXPECT_EQ(read_file(program_file("notes.txt")), "new notes");
    EXPECT_EQ(read_file(program_file("sub/new.dat")), "fresh data");
    EXPECT_EQ(read_file(program_file("keep.txt")), "untouched");
    EXPECT_EQ(read_file(program_file("update.cfg")), "url: http://127.0.0.1:9/kq/update.txt\r\n");
    EXPECT_FALSE(std::filesystem::exists(root.host(std::string(kTempHost) + "/" + kPackage)));

    pid_t old = -1, restarted = -1;
    unsigned port = 0;
    std::ifstream(root.host("pids.txt")) >> old >> restarted >> port;
    // The client started the copy in Temp\KQUpdate elevated, with its line.
    auto runas = calls_of(root, "runas");
    ASSERT_EQ(runas.size(), 1u);
    EXPECT_EQ(runas[0][1], "C:\\Users\\test\\AppData\\Local\\Temp\\KQUpdate\\KQUpdate.exe");
    EXPECT_EQ(runas[0][2], " -url \"http://127.0.0.1:" + std::to_string(port) + "/up/" + kPackage +
                               "\" -type \"1\" -exe \"C:\\Program "
                               "Files\\KQVelmora\\Program\\kqvelmora.exe\" -skp "
                               "\"C:\\Users\\test\\AppData\\Local\\Temp\\KQUpdate\" -path "
                               "\"C:\\Program Files\\KQVelmora\\Program\\kqvelmora.exe\\..\\..\" "
                               "silent \"1\" ");

    // The updater ended the old client by its pid and started a new one,
    // which led its own process group.
    ASSERT_GT(old, 0);
    EXPECT_GT(restarted, 0);
    EXPECT_NE(restarted, old);
    bool killed = false;
    for (auto &l : calls_of(root, "stub")) {
        killed = killed || (l.size() > 3 && l[1] == "TASKKILL.exe" &&
                            l[3] == " /F /PID " + std::to_string(old));
    }
    EXPECT_TRUE(killed);
    if (HasFailure()) {
        for (const std::string &l : lines) {
            std::printf("skin: %s\n", l.c_str());
        }
    }
}

}  // namespace
