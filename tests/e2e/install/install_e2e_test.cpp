// The installer file the setup target builds installs the product into a
// fresh root at OS 6.1 and starts the client; silently; and again over the
// running client.
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "installed_root.h"
#include "kqwin32/windows.h"

namespace {

using install_e2e::all_values;
using install_e2e::expected_values;
using install_e2e::InstallRun;
using install_e2e::kInstall;
using install_e2e::link;
using install_e2e::publisher_of;
using install_e2e::Values;
using setup_test::SetupRoot;

// Ends in a backslash so link names are appended directly; kTaskBar has none, and its users add
// "\\" themselves.
const std::string kStartMenu =
    "C:\\Users\\test\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\VelmoraCustom\\";
const std::string kTaskBar =
    "C:\\Users\\test\\AppData\\Roaming\\Microsoft\\Internet Explorer\\Quick Launch\\User "
    "Pinned\\TaskBar";

// The install folder's tree as the payloads make it: the product payload
// moved in, the engine payload's copy rows, the setup's time file.
std::map<std::string, std::string> expected_tree(const std::string &finish_time_file) {
    const std::string product = install_e2e::staged("product");
    const std::string engine = install_e2e::staged("engine");
    // The product payload's tree, keyed by relative path; folders map to "/", as the entries added
    // below show.
    std::map<std::string, std::string> out = archive_test::host_tree(product);
    // One folder: the engine's copy rows name "Skp", the product "SKP".
    if (out.erase("SKP") != 0) {
        // Moves every "SKP/..." key to "Skp/...". The new keys sort after the old ones because 'k'
        // follows 'K', so the loop may meet them later, but they fail the prefix test and are
        // stepped over; erase hands back the next iterator.
        for (auto it = out.begin(); it != out.end();) {
            if (it->first.rfind("SKP/", 0) == 0) {
                out["Skp/" + it->first.substr(4)] = it->second;
                it = out.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Set whether or not the product had the folder, since the engine's skin file is placed in it
    // below.
    out["Skp"] = "/";
    // Each named engine file is expected under Program with its content exactly as it sits in the
    // staged engine folder.
    for (const char *name :
         {"atl90.dll", "libexpat.dll", "libpng13.dll", "Microsoft.VC90.ATL.manifest",
          "Microsoft.VC90.CRT.manifest", "mini_unzip_dll.dll", "minizip.dll", "msvcp90.dll",
          "msvcr90.dll", "DARAVI.dll", "ROZivodid.dll", "ZUVudUzavaru.dll", "RADE.dll", "DIDI.dll",
          "zlib1.dll", "QuillonFW.exe"}) {
        out[std::string("Program/") + name] =
            archive_test::shown(compat::testing::read_file(engine + "/Program/" + name));
    }
    out["Skp/BasicControls.skp"] =
        archive_test::shown(compat::testing::read_file(engine + "/Skp/BasicControls.skp"));
    out["Profiles"] = "/";
    // The content is taken from the install's own file, since it holds a time; check_finish_time
    // bounds that time separately.
    out["Profiles/config.ini"] = finish_time_file;
    return out;
}

// The lines of calls.log that show the install's outside effects, in order.
std::vector<std::string> effects(const SetupRoot &root) {
    // Only pin, unpin and stub lines with at least four fields are kept, and everything else is
    // dropped. A stub line {"stub", name, folder, args} becomes "stub name [folder] args", and
    // {"taskbarpin", path, x, "2"} becomes "taskbarpin path 2", its third field left out.
    std::vector<std::string> out;
    for (const auto &line : root.calls()) {
        std::string joined;
        if (line.size() >= 4 && line[0] == "stub") {
            joined = line[0] + " " + line[1] + " [" + line[2] + "] " + line[3];
        } else if (line.size() >= 4 && (line[0] == "taskbarpin" || line[0] == "taskbarunpin")) {
            joined = line[0] + " " + line[1] + " " + line[3];
        } else {
            continue;
        }
        out.push_back(joined);
    }
    return out;
}

// Four rows, always in this order, each naming a rule in quotes and then its program under the
// install's Program folder.
std::vector<std::string> firewall_lines(const std::string &install) {
    const std::string folder = " [" + install + "\\Program] ";
    return {
        "stub QuillonFW.exe" + folder + "\"Velmora定制版\" \"" + install +
            "\\Program\\KQVelmora.exe\"",
        "stub QuillonFW.exe" + folder + "\"VelmoraCustom升级服务\" \"" + install +
            "\\Program\\KQUpdate.exe\"",
        "stub QuillonFW.exe" + folder + "\"KQBugReport\" \"" + install +
            "\\Program\\KQBugReport.exe\"",
        "stub QuillonFW.exe" + folder + "\"VelmoraCustomUninstall\" \"" + install +
            "\\Program\\Uninstall.exe\"",
    };
}

// The FinishTime the install wrote, checked against the run's bounds.
void check_finish_time(const SetupRoot &root, const InstallRun &run, std::string *file) {
    *file = compat::testing::read_file(
        root.host("drives/c/Program Files/kqvelmora/Profiles/config.ini"));
    const size_t at = file->find("FinishTime=");
    ASSERT_NE(at, std::string::npos) << *file;
    // 11 is the length of "FinishTime="; atoll reads digits up to the first non-digit, giving 0
    // when none follow.
    const long long value = std::atoll(file->c_str() + at + 11);
    using std::chrono::system_clock;
    // Both bounds are cut to whole seconds, so a run starting at 100.4 s admits a value of 100;
    // the time must fall inside the run.
    EXPECT_GE(
        value,
        std::chrono::duration_cast<std::chrono::seconds>(run.started.time_since_epoch()).count());
    EXPECT_LE(
        value,
        std::chrono::duration_cast<std::chrono::seconds>(run.ended.time_since_epoch()).count());
}

// The client the install started: from the Program folder with those
// parameters.
void expect_client(const InstallRun &run, const std::string &parameters) {
    // A failed ASSERT here returns only from this helper; the calling test carries on with its
    // other checks.
    ASSERT_NE(run.client.pid, 0) << "no client started";
    EXPECT_EQ(run.client.parameters, parameters);
    // The client's folder is compared as the host path of the install's Program folder.
    EXPECT_EQ(run.client.folder, install_test::host(compat::to_utf16(kInstall + "\\Program")));
}

TEST(InstallE2eTest, TheInstallerFileInstallsTheProductAndStartsTheClient) {
    SetupRoot root(setup_package::Variant::kInstallerFile);
    // Declared after root, so it is destroyed first, while the root still exists.
    compat::testing::RootWaiter waiter(root);
    const InstallRun run = install_e2e::make_installed_root(root);
    ASSERT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.install_folder, compat::to_utf16(kInstall));

    std::string finish_time;
    check_finish_time(root, run, &finish_time);
    // The whole tree is compared, so any extra or missing file or folder fails the test.
    EXPECT_EQ(archive_test::host_tree(root.host("drives/c/Program Files/kqvelmora")),
              expected_tree(finish_time));

    const Values values = all_values(root);
    // The publisher is taken from the registry itself, so its text is not checked, only that it is
    // non-empty.
    EXPECT_EQ(values, expected_values(publisher_of(values)));
    EXPECT_FALSE(publisher_of(values).empty());

    const std::vector<std::pair<std::string, std::string>> links = {
        {"C:\\Users\\test\\Desktop\\VelmoraCustom.lnk", kInstall + "\\Program\\KQVelmora.exe"},
        {kStartMenu + "启动VelmoraCustom.lnk", kInstall + "\\Program\\KQVelmora.exe"},
        {kStartMenu + "卸载VelmoraCustom.lnk", kInstall + "\\uninstall.exe"},
    };
    // Each shortcut must exist, parse and point at its target.
    for (const auto &[path, target] : links) {
        auto data = link(path);
        ASSERT_TRUE(data.has_value()) << path;
        EXPECT_EQ(compat::to_utf8(data->path), target) << path;
    }

    // The old pin asked off, the firewall rows in order, the pin of a link
    // by another name (none made); then the client from its folder.
    std::vector<std::string> expected = {"taskbarunpin " + kTaskBar + "\\OrvantMines.lnk 2"};
    for (const std::string &line : firewall_lines(kInstall)) {
        expected.push_back(line);
    }
    expected.push_back("taskbarpin C:\\Users\\test\\Desktop\\OrvantMines.lnk 2");
    EXPECT_EQ(effects(root), expected);
    expect_client(run, "-startfrom:install");
    // An empty map: nothing was left in the taskbar's pin folder.
    EXPECT_EQ(archive_test::host_tree(install_test::host(compat::to_utf16(kTaskBar))),
              (std::map<std::string, std::string>{}));

    EXPECT_FALSE(install_test::exists(compat::to_utf16(kInstall + "-preInstall")));
    EXPECT_TRUE(install_test::exists(std::u16string(setup_test::kWorkFolder) +
                                     u"\\Program\\KQVelmoraSetupUI.dll"));
    // The run has ended, so the installer's ready event must be gone.
    EXPECT_FALSE(SetupRoot::ready_event_exists());  // gone with the installer
}

TEST(InstallE2eTest, ASilentInstallPassesSilentToTheClientAndUnpinsNothing) {
    SetupRoot root(setup_package::Variant::kInstallerFile);
    compat::testing::RootWaiter waiter(root);
    const InstallRun run = install_e2e::make_installed_root(root, u"-silent");
    ASSERT_EQ(run.exit_code, 0);
    expect_client(run, "-silent -startfrom:install");
    // Exactly one client, so the silent run started no second copy.
    EXPECT_EQ(install_e2e::clients(root).size(), 1u);
    for (const std::string &line : effects(root)) {
        // rfind with position 0 tests for a prefix: no effect line may start with "taskbarunpin".
        EXPECT_EQ(line.rfind("taskbarunpin", 0), std::string::npos) << line;
    }
}

TEST(InstallE2eTest, ASecondInstallEndsTheRunningClientAndReplacesItsFiles) {
    SetupRoot root(setup_package::Variant::kInstallerFile);
    compat::testing::RootWaiter waiter(root);
    const InstallRun first = install_e2e::make_installed_root(root);
    ASSERT_EQ(first.exit_code, 0);
    ASSERT_NE(first.client.pid, 0);
    const Values first_values = all_values(root);
    const std::string client =
        install_test::host(compat::to_utf16(kInstall + "\\Program\\KQVelmora.exe"));
    // A changed client file, to see it replaced.
    compat::testing::write_file(client + ".old", "an older client");
    std::filesystem::rename(client + ".old", client);

    // The client the first install started still runs; the second ends it.
    const InstallRun second = install_e2e::make_installed_root(root);
    ASSERT_EQ(second.exit_code, 0);
    // Ending a process only starts its end: its exit may follow the install's.
    EXPECT_TRUE(compat::testing::wait_until(
        [&] {
            for (const install_e2e::Client &c : install_e2e::clients(root)) {
                if (c.pid == first.client.pid) {
                    return false;
                }
            }
            return true;
        },
        setup_test::kRunLimit));
    EXPECT_EQ(
        compat::testing::read_file(client),
        compat::testing::read_file(install_e2e::staged("product") + "/Program/KQVelmora.exe"));
    // The second install must leave every registry value as the first one wrote it.
    EXPECT_EQ(all_values(root), first_values);
    // Set once any SetNamedSecurityInfoW call in the log names the install folder itself.
    bool acl = false;
    for (const auto &line : root.calls()) {
        acl =
            acl || (line.size() >= 2 && line[0] == "SetNamedSecurityInfoW" && line[1] == kInstall);
    }
    EXPECT_TRUE(acl);
    expect_client(second, "-startfrom:install");
    // The started client is a new process, not the one the first install ran.
    EXPECT_NE(second.client.pid, first.client.pid);
}

}  // namespace
