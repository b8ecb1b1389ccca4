// The product's whole life on one machine, as a user and the operator meet
// it: the packed installer program installs silently and starts the client;
// the client logs in and brings up the node, which deploys a content from seed
// peers and serves it to a downloader; the client's update check starts the
// updater, which replaces the client and starts it again, and the node serves
// the same content without a new deploy; the uninstall entry removes the
// product; nothing is left running. Every program is the one the project
// builds; the operator's side is localnet. Each case runs in a forked child
// with a network namespace and a machine root of its own, and prints one
// "road:" line per step and notable event.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "installed_root.h"
#include "kqwin32/processes.h"
#include "kqwin32/registry_dump.h"
#include "kqwin32/text.h"
#include "kqwin32/windows.h"
#include "localnet_all.h"
#include "localnet_child.h"
#include "netns_child.h"
#include "updater_skin_lua.h"

namespace {

using compat::testing::read_file;
using compat::testing::write_file;
using lifecycle::field;
using lifecycle::item;
using lifecycle::Json;
using lifecycle::number;
using lifecycle::ok;
using lifecycle::text;
using setup_test::SetupRoot;

const std::string kInstall = install_e2e::kInstall;
const std::u16string kInstallW = compat::to_utf16(kInstall);
const std::u16string kClient = kInstallW + u"\\Program\\KQVelmora.exe";
constexpr char kPublicProfiles[] =
    "drives/c/Users/Public/Quillon Network/ZEPH_KERNEL/zeph_210/Profiles";
constexpr char16_t kRunKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr char kGatewayNodeId[] = "590000000000000000000001";
// The update description's port inside the namespace, named by the
// update.cfg the product ships.
constexpr int kDescriptionPort = 8080;
constexpr auto kStepLimit = std::chrono::seconds(120);
// Content A and its job; the node's upload port inside the namespace.
constexpr uint64_t kContentSize = 16ull << 20;
constexpr uint64_t kJob = 1001;
constexpr int kNodeTcpPort = 7100;

// The client's version with its last part one higher: the update's.
std::string next_version(const std::string &version) {
    size_t dot = version.rfind('.');
    return version.substr(0, dot + 1) + std::to_string(std::stoi(version.substr(dot + 1)) + 1);
}
const std::string kOldVersion = KQVELMORA_VERSION_TEXT;
const std::string kNewVersion = next_version(kOldVersion);

// A line a person can follow.
void say(const std::string &line) {
    std::printf("road: %s\n", line.c_str());
    std::fflush(stdout);
}

// A bounded wait that names its step and what it waited for when it fails.
bool await(const std::string &step, const std::string &what, const std::function<bool()> &done,
           std::chrono::seconds limit = kStepLimit) {
    if (compat::testing::wait_until(done, limit)) {
        return true;
    }
    ADD_FAILURE() << "step " << step << ": no " << what << " within " << limit.count() << " s";
    return false;
}

// The user's part, one scenario for every skin of the road: the installer
// installs to the default folder; the client logs the member in, waits for
// the node's gateway login, shows its document and status, asks to start
// with Windows, and agrees to an update once "road-update" exists in the
// root; the updater runs its own skin (the scenario hidden from it).
const std::string kScenario = std::string(kRunUpdaterSkinLua) + R"(
local root = os.getenv("KQ_MACHINE_ROOT")
local function exists(name)
    local f = io.open(root .. "/" .. name, "rb")
    if f ~= nil then
        f:close()
    end
    return f ~= nil
end
return {
    function(o)
        if o.setup ~= nil then
            o.setup:StartInstall()
        elseif o.updater ~= nil then
            run_updater_skin()
        elseif o.zeph ~= nil then
            o.login("alice", "secret", "C:\\cache", "1")
            local n, up, asked = 0, false, false
            BasicControls.every(200, function()
                n = n + 1
                if not up then
                    local _, code = o.zeph:Call("DoGetClientInfo")
                    if code ~= 14338 then
                        up = true
                        o.call("DoGetClientInfo")
                        o.call("DoGetStatus")
                        o.call("DoSetConfig", {upload_speed_limit = -1, deploy_speed_limit = -1,
                                               auto_run = 1})
                    end
                elseif not asked and exists("road-update") then
                    asked = true
                    o.check_update(function(version, force) return true end)
                end
                if n > 3000 then
                    return false
                end
            end)
        end
    end,
}
)";

// What an uninstall leaves of the product by design: everything the
// uninstaller's tables do not name. Paths below the root's drives; a row
// marked always must be there.
struct Leftover {
    const char *prefix;
    bool always;
    const char *why;
};
const Leftover kLeftovers[] = {
    {"drives/c/Users/Public/Quillon Network/ZEPH_KERNEL/zeph_210/", true,
     "the node's configuration folder (zeph.cfg, log.config)"},
    {"drives/c/cache/", true, "the cache the user chose, with content A"},
    {"drives/c/ProgramData/Quillon Network/DownloadLib/pub_store.dat", true,
     "the programs' cached PC peer id"},
    {"drives/c/Users/test/AppData/Roaming/orvanCofig.ini", true, "the client's user settings"},
    {"drives/c/Users/test/AppData/Local/Temp/kqvelmoraInstall", true,
     "the installer program's work folder"},
    {"drives/c/Users/test/AppData/Local/Temp/KQUpdate/", true, "the updater's temporary copy"},
    {"drives/c/Users/test/AppData/Local/Temp/kqloader_update.config", true,
     "the downloaded update description"},
};

// The files below the root's drives, as relative paths.
std::set<std::string> drive_files(const std::string &root) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root + "/drives", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_directory() || it->is_symlink()) {
            out.insert(std::filesystem::relative(it->path(), root).generic_string());
        }
    }
    return out;
}

std::vector<std::string> registry_lines(const std::string &root) {
    std::vector<std::string> out;
    for (const auto &row : compat::testing::registry_dump(root)) {
        out.push_back(compat::testing::registry_dump_text({row}));
    }
    return out;
}

class Road {
  public:
    Road(const SetupRoot &root, const std::string &work) : root_(root), work_(work) {}

    // The operator's services: the web services on port 80, every node
    // service of localnet all (its log server then elsewhere), content A, the
    // update package and its description.
    bool start_services() {
        if (!web_.start(LOCALNET_PROGRAM,
                        {"web", "--port", "80", "--account", "alice:secret:4242:Alice", "--record",
                         root_.host("web.log")},
                        "web") ||
            web_.port != 80) {
            ADD_FAILURE() << "services: localnet web did not take port 80";
            return false;
        }
        if (!net_.start(LOCALNET_PROGRAM)) {
            ADD_FAILURE() << "services: localnet all did not get ready";
            return false;
        }
        if (net_.ports["keys"] != 12345) {
            ADD_FAILURE() << "services: the key server is not on 12345, where the node looks";
            return false;
        }
        Json content = net_.command("{\"cmd\":\"content\",\"name\":\"A\",\"size\":" +
                                    std::to_string(kContentSize) + ",\"seed\":7}");
        if (!ok(content.get())) {
            ADD_FAILURE() << "services: content A not declared: " << text(content.get(), "error");
            return false;
        }
        if (!package_.start(LOCALNET_PROGRAM, {"web", "--description", package_zip()}, "web")) {
            ADD_FAILURE() << "services: the package server did not start";
            return false;
        }
        package_url_ = "http://127.0.0.1:" + std::to_string(package_.port) + "/up/KQVelmora_" +
                       kNewVersion + ".zip";
        write_file(root_.host("description.txt"), "new_version: " + kNewVersion +
                                                      "\r\nupdate_file_url: " + package_url_ +
                                                      "\r\ntype: 1\r\nforce_update: 0\r\n");
        if (!description_.start(LOCALNET_PROGRAM,
                                {"web", "--port", std::to_string(kDescriptionPort), "--description",
                                 root_.host("description.txt")},
                                "web") ||
            description_.port != kDescriptionPort) {
            ADD_FAILURE() << "services: the update description did not take its port";
            return false;
        }
        // The operator's addresses for the node, as a deployment sets them.
        compat::testing::make_dirs(root_.host(kPublicProfiles));
        write_file(root_.host(std::string(kPublicProfiles) + "/zeph.cfg"), node_settings());
        // The machine's own: the system's TASKKILL and Run key, the folder
        // the user picks for the cache.
        compat::testing::install_stub(u"C:\\Windows\\System32\\TASKKILL.exe");
        HKEY run = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &run, nullptr) != ERROR_SUCCESS) {
            ADD_FAILURE() << "services: no Run key";
            return false;
        }
        RegCloseKey(run);
        compat::testing::make_dirs(root_.host("drives/c/cache"));
        say("services: localnet all (gateway " + std::to_string(net_.ports["gateway"]) + ", hub " +
            std::to_string(net_.ports["hub"]) + ", seeds " + std::to_string(net_.ports["seed1"]) +
            " " + std::to_string(net_.ports["seed2"]) + ", keys 12345), web 80, update " +
            std::to_string(kDescriptionPort) + ", package " + std::to_string(package_.port));
        return true;
    }

    // The node's settings: localnet's naming server, hub and peer-transport
    // servers, and the node's own ports (the namespace is the test's).
    std::string node_settings() {
        auto port = [&](const char *service) { return std::to_string(net_.ports[service]); };
        return "[dmgr]\nzeph_dns_server_host=127.0.0.1\nzeph_dns_server_port=" + port("naming") +
               "\n[deploy]\nphub_server_host=127.0.0.1\nphub_server_port=" + port("hub") +
               "\n[ptl]\nnat_server_addr=127.0.0.1\nnat_server_port=" + port("nat") +
               "\nping_server_addr=127.0.0.1\nping_server_port=" + port("ping") +
               "\nnetcheck_server_addr=127.0.0.1\nnetcheck_server_port=" + port("netcheck") +
               "\ntcp_port=" + std::to_string(kNodeTcpPort) +
               "\nudp_port=" + std::to_string(kNodeTcpPort + 1) + "\n";
    }

    void stop_services() {
        description_.stop();
        package_.stop();
        web_.stop();
        net_.stop();
    }

    bool is_service(pid_t pid) const {
        return pid == net_.pid() || pid == web_.pid || pid == package_.pid ||
               pid == description_.pid;
    }

    // The update package: the same client with the next version, and the
    // update.cfg the product ships.
    static std::string package_zip() {
        static const std::string zip = [] {
            const std::string folder = setup_package::detail::pack_dir() + "/update-package";
            std::filesystem::create_directories(folder);
            setup_package::detail::copy(KQVELMORA_PROGRAM, folder + "/KQVelmora.exe");
            setup_package::detail::kqres({"version", folder + "/KQVelmora.exe", kNewVersion});
            setup_package::detail::copy(update_cfg(), folder + "/update.cfg");
            const std::string out = folder + ".zip";
            EXPECT_EQ(archive_test::run_tool(folder, {KQ_7ZZ, "a", "-tzip", "-bso0", "-bsp0", out,
                                                      "KQVelmora.exe", "update.cfg"}),
                      0)
                << "7zz made no ZIP";
            return out;
        }();
        return zip;
    }

    static std::string update_cfg() {
        const std::string path = setup_package::detail::pack_dir() + "/update.cfg";
        if (!std::filesystem::exists(path)) {
            write_file(path, "url: http://127.0.0.1:" + std::to_string(kDescriptionPort) +
                                 "/kq/update.txt\r\n");
        }
        return path;
    }

    // The client processes of the root, by pid.
    std::vector<pid_t> clients() const {
        std::vector<pid_t> out;
        for (const compat::RootProcess &p : compat::processes_in_root(root_.path())) {
            if (compat::equal_without_case(p.name, u"KQVelmora.exe")) {
                out.push_back(p.pid);
            }
        }
        return out;
    }

    std::vector<std::string> skin_lines() const {
        std::vector<std::string> out;
        for (const auto &f : compat::testing::read_log(root_.host("engine.log"))) {
            if (f.size() > 1 && f[0] == "kqlrt.log") {
                out.push_back(f[1]);
            }
        }
        return out;
    }
    // The skin lines starting with prefix, from the index-th line on.
    std::vector<std::string> skin_lines_from(size_t index, const std::string &prefix) const {
        std::vector<std::string> lines = skin_lines(), out;
        for (size_t i = index; i < lines.size(); ++i) {
            if (lines[i].rfind(prefix, 0) == 0) {
                out.push_back(lines[i]);
            }
        }
        return out;
    }

    // 1. The installer file with "silent" installs the product and starts
    // the client; the operator's update.cfg, naming the road's description
    // server, goes beside it (the client reads it at its first update
    // check, which the road asks for in step 4).
    void install(const std::string &step) {
        const int code = root_.run(u"-silent");
        ASSERT_EQ(code, 0) << "step " << step << ": the installer program ended with " << code;
        setup_package::detail::copy(update_cfg(),
                                    install_test::host(kInstallW + u"\\Program\\update.cfg"));
        // Every file of the product payload, as packed.
        const std::string payload = install_e2e::staged("product");
        size_t files = 0;
        for (const auto &[relative, shown] : archive_test::host_tree(payload)) {
            if (shown == "/") {
                continue;
            }
            std::u16string win = kInstallW + u"\\" + compat::to_utf16(relative);
            std::replace(win.begin(), win.end(), u'/', u'\\');
            EXPECT_EQ(archive_test::shown(read_file(install_test::host(win))), shown)
                << "step " << step << ": " << relative;
            files++;
        }
        // The rows of the install tables, expanded.
        install_e2e::Values values = install_e2e::all_values(root_);
        const std::string publisher = install_e2e::publisher_of(values);
        EXPECT_FALSE(publisher.empty()) << "step " << step << ": no publisher";
        install_e2e::Values expected = install_e2e::expected_values(publisher);
        size_t rows = 0;
        for (const auto &[where, value] : expected) {
            auto found = values.find(where);
            if (found == values.end()) {
                ADD_FAILURE() << "step " << step << ": no registry row " << std::get<1>(where)
                              << " : " << std::get<2>(where);
            } else {
                EXPECT_EQ(found->second, value) << "step " << step << ": " << std::get<2>(where);
                rows++;
            }
        }
        const std::string start_menu =
            "C:\\Users\\test\\AppData\\Roaming\\Microsoft\\Windows\\Start "
            "Menu\\Programs\\VelmoraCustom\\";
        for (const auto &[path, target] : std::vector<std::pair<std::string, std::string>>{
                 {"C:\\Users\\test\\Desktop\\VelmoraCustom.lnk",
                  kInstall + "\\Program\\KQVelmora.exe"},
                 {start_menu + "启动VelmoraCustom.lnk", kInstall + "\\Program\\KQVelmora.exe"},
                 {start_menu + "卸载VelmoraCustom.lnk", kInstall + "\\uninstall.exe"}}) {
            auto data = install_e2e::link(path);
            ASSERT_TRUE(data.has_value()) << "step " << step << ": no link " << path;
            EXPECT_EQ(compat::to_utf8(data->path), target) << "step " << step << ": " << path;
        }
        // The engine started the client from its folder, silently.
        std::vector<pid_t> started;
        ASSERT_TRUE(await(step, "client process", [&] { return !(started = clients()).empty(); }));
        ASSERT_EQ(started.size(), 1u) << "step " << step;
        client_ = started[0];
        EXPECT_EQ(environment(client_, "KQ_CMDLINE"), "-silent -startfrom:install")
            << "step " << step;
        std::error_code ec;
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(client_) + "/cwd", ec),
                  std::filesystem::path(install_test::host(kInstallW + u"\\Program")))
            << "step " << step;
        char16_t finish[32] = {};
        GetPrivateProfileStringW(u"SetUp", u"FinishTime", u"", finish, 32,
                                 (kInstallW + u"\\Profiles\\config.ini").c_str());
        finish_time_ = std::atoll(compat::to_utf8(finish).c_str());
        EXPECT_GT(finish_time_, 0) << "step " << step << ": no FinishTime";
        say("install: " + std::to_string(files) + " files, " + std::to_string(rows) +
            " registry rows, 3 links, client started (pid " + std::to_string(client_) + ")");
    }

    // 2. One client; a second start ends at once; the node logged in to the
    // gateway with product 210 (a known node with the id the gateway gave it)
    // and shows the gateway's node id.
    void client_and_node(const std::string &step, size_t skin_from, bool known) {
        Json login = expect_login(step);
        ASSERT_TRUE(login) << "step " << step;
        ASSERT_TRUE(await(step, "client-info document in the skin", [&] {
            return !skin_lines_from(skin_from, "Call DoGetClientInfo -> ").empty();
        }));
        const std::string info = skin_lines_from(skin_from, "Call DoGetClientInfo -> ").back();
        EXPECT_NE(info.find(std::string("zeph_id=") + kGatewayNodeId), std::string::npos)
            << "step " << step << ": " << info;
        EXPECT_NE(info.find("zeph_product_id=210"), std::string::npos)
            << "step " << step << ": " << info;
        EXPECT_EQ(info.substr(info.size() - 2), " 0") << "step " << step << ": " << info;
        // The login's product id (field 4) and node id (field 1).
        EXPECT_EQ(number(field(login.get(), 4), "uint"), 210) << "step " << step;
        if (known) {
            EXPECT_TRUE(
                compat::equal_without_case(compat::to_utf16(text(field(login.get(), 1), "hex")),
                                           compat::to_utf16(kGatewayNodeId)))
                << "step " << step << ": " << text(field(login.get(), 1), "hex");
        }
        // The node's settings in the public folder, its peer id saved.
        const std::string cfg = read_file(root_.host(std::string(kPublicProfiles) + "/zeph.cfg"));
        EXPECT_NE(cfg.find("peerid="), std::string::npos) << "step " << step << ": " << cfg;
        EXPECT_NE(cfg.find("zeph_dns_server_port=" + std::to_string(net_.ports["naming"])),
                  std::string::npos)
            << "step " << step << ": " << cfg;

        // The crash reporter (a recorder) got the node's own peer id.
        bool reporter = false;
        for (const auto &call : root_.calls()) {
            reporter = reporter ||
                       (call.size() == 2 && call[0] == "KQ_SetPeerID" && call[1] == node_peer_id());
        }
        EXPECT_TRUE(reporter) << "step " << step << ": no KQ_SetPeerID " << node_peer_id();

        // The user's autostart choice: the client's own Run value.
        ASSERT_TRUE(await(step, "the client's autostart value", [&] {
            return !skin_lines_from(skin_from, "Call DoSetConfig -> ").empty();
        }));
        EXPECT_EQ(skin_lines_from(skin_from, "Call DoSetConfig -> ").back(),
                  "Call DoSetConfig -> 0")
            << "step " << step;
        char16_t autorun[512] = {};
        DWORD autorun_type = 0, autorun_size = sizeof autorun;
        EXPECT_EQ(SHGetValueW(HKEY_LOCAL_MACHINE, kRunKey, u"KQVelmora.exe", &autorun_type, autorun,
                              &autorun_size),
                  ERROR_SUCCESS)
            << "step " << step;
        EXPECT_EQ(compat::to_utf8(autorun),
                  "\"" + kInstall + "\\Program\\KQVelmora.exe\" --autorun")
            << "step " << step;

        // A second start, as a double-click: it ends at once, the first stays.
        SHELLEXECUTEINFOW info_second{};
        info_second.cbSize = sizeof info_second;
        info_second.fMask = SEE_MASK_NOCLOSEPROCESS;
        info_second.lpVerb = u"open";
        info_second.lpFile = kClient.c_str();
        info_second.nShow = SW_SHOWNORMAL;
        ASSERT_TRUE(ShellExecuteExW(&info_second)) << "step " << step << ": second start";
        DWORD exit_code = STILL_ACTIVE;
        EXPECT_TRUE(await(step, "end of the second client", [&] {
            return GetExitCodeProcess(info_second.hProcess, &exit_code) &&
                   exit_code != STILL_ACTIVE;
        }));
        CloseHandle(info_second.hProcess);
        EXPECT_EQ(exit_code, 0u) << "step " << step;
        EXPECT_EQ(clients(), std::vector<pid_t>{client_}) << "step " << step;
        say("node: logged in as " + std::string(kGatewayNodeId) + ", product 210; second start " +
            "ended with " + std::to_string(exit_code));
    }

    // 4. The user agrees to the update the client found: the updater ends
    // the client, replaces it and starts it again with the new version.
    void update(const std::string &step) {
        const size_t skin_from = skin_lines().size();
        const pid_t old = client_;
        write_file(root_.host("road-update"), "");
        std::vector<std::string> runas;
        ASSERT_TRUE(await(step, "updater start (runas)", [&] {
            for (const auto &line : root_.calls()) {
                if (line.size() >= 3 && line[0] == "runas") {
                    runas = line;
                }
            }
            return !runas.empty();
        }));
        std::remove(root_.host("road-update").c_str());
        EXPECT_EQ(runas[1], "C:\\Users\\test\\AppData\\Local\\Temp\\KQUpdate\\KQUpdate.exe")
            << "step " << step;
        EXPECT_EQ(runas[2], " -url \"" + package_url_ + "\" -type \"1\" -exe \"" + kInstall +
                                "\\Program\\KQVelmora.exe\" -skp "
                                "\"C:\\Users\\test\\AppData\\Local\\Temp\\KQUpdate\" -path \"" +
                                kInstall + "\\Program\\KQVelmora.exe\\..\\..\" silent \"1\" ")
            << "step " << step;
        ASSERT_TRUE(await(step, "end of the old client", [&] {
            std::vector<pid_t> now = clients();
            return std::find(now.begin(), now.end(), old) == now.end();
        }));
        ASSERT_TRUE(await(step, "restarted client", [&] {
            std::vector<pid_t> now = clients();
            return now.size() == 1 && now[0] != old;
        }));
        client_ = clients()[0];
        ASSERT_TRUE(await(step, "new version in the client's status", [&] {
            for (const std::string &line : skin_lines_from(skin_from, "Call DoGetStatus -> ")) {
                if (line.find("version=" + kNewVersion) != std::string::npos) {
                    return true;
                }
            }
            return false;
        }));
        // The restarted node logs in with the id the gateway gave it.
        Json login = expect_login(step);
        ASSERT_TRUE(login) << "step " << step;
        EXPECT_TRUE(compat::equal_without_case(compat::to_utf16(text(field(login.get(), 1), "hex")),
                                               compat::to_utf16(kGatewayNodeId)))
            << "step " << step << ": " << text(field(login.get(), 1), "hex");
        bool ended_by_pid = false;
        for (const auto &line : root_.calls()) {
            ended_by_pid = ended_by_pid ||
                           (line.size() > 3 && line[0] == "stub" && line[1] == "TASKKILL.exe" &&
                            line[3] == " /F /PID " + std::to_string(old));
        }
        EXPECT_TRUE(ended_by_pid) << "step " << step << ": no TASKKILL of " << old;
        // The package's files replaced the old ones.
        EXPECT_EQ(read_file(install_test::host(kClient)),
                  read_file(setup_package::detail::pack_dir() + "/update-package/KQVelmora.exe"))
            << "step " << step;
        EXPECT_EQ(read_file(install_test::host(kInstallW + u"\\Program\\update.cfg")),
                  read_file(update_cfg()))
            << "step " << step;
        say("update: " + kOldVersion + " -> " + kNewVersion + ", client restarted (pid " +
            std::to_string(client_) + ")");
    }

    // 6. The uninstall entry's command: quiet (nothing shown, nothing sent)
    // or the user's (the skin reports to the statistics server).
    void uninstall(const std::string &step, bool quiet, const std::set<std::string> &before,
                   const std::vector<std::string> &registry_before) {
        char16_t command[1024] = {};
        DWORD type = 0, size = sizeof command;
        ASSERT_EQ(SHGetValueW(HKEY_LOCAL_MACHINE, install_test::kUninstallKey,
                              quiet ? u"QuietUninstallString" : u"UninstallString", &type, command,
                              &size),
                  ERROR_SUCCESS)
            << "step " << step << ": no uninstall command";
        const std::u16string line = command;
        const size_t exe = line.find(u".exe");
        ASSERT_NE(exe, std::u16string::npos) << "step " << step;
        const std::u16string program = line.substr(0, exe + 4);
        std::u16string parameters = line.substr(exe + 4);
        while (!parameters.empty() && parameters[0] == u' ') {
            parameters.erase(0, 1);
        }
        unsetenv("KQ_SKIN_SCENARIO");
        const size_t calls_before = root_.calls().size();
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = SEE_MASK_NOCLOSEPROCESS;
        info.lpVerb = u"open";
        info.lpFile = program.c_str();
        info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
        info.nShow = SW_SHOWNORMAL;
        ASSERT_TRUE(ShellExecuteExW(&info)) << "step " << step << ": " << compat::to_utf8(line);
        DWORD first = STILL_ACTIVE;
        EXPECT_TRUE(await(step, "end of the installed uninstaller", [&] {
            return GetExitCodeProcess(info.hProcess, &first) && first != STILL_ACTIVE;
        }));
        CloseHandle(info.hProcess);
        const UINT enter = RegisterWindowMessageW(u"KQUI.Enter");
        ASSERT_TRUE(await(step, "end of every program of the root", [&] {
            // The user's uninstall asks first and says when it is done: the
            // person presses Enter (Uninstall, then Close).
            if (HWND window = quiet ? nullptr : FindWindowW(nullptr, u"Uninstall")) {
                PostMessageW(window, enter, 0, 0);
            }
            for (const compat::RootProcess &p : compat::processes_in_root(root_.path())) {
                if (p.pid != getpid() && !is_service(p.pid)) {
                    return false;
                }
            }
            return true;
        }));
        bool relaunched = false;
        for (const auto &call : root_.calls()) {
            relaunched =
                relaunched ||
                (call.size() == 3 && call[0] == "runas" &&
                 call[1].ends_with("\\KQVelmoraUninstall\\" + kNewVersion + "\\uninstall.exe"));
        }
        EXPECT_TRUE(relaunched) << "step " << step << ": no relaunch from the temporary copy";
        // Every firewall rule the install added is removed by its name and
        // program.
        std::set<std::string> added, removed;
        const auto calls = root_.calls();
        for (size_t i = 0; i < calls.size(); ++i) {
            const auto &call = calls[i];
            if (call.size() >= 4 && call[0] == "stub" && call[1] == "QuillonFW.exe") {
                if (i < calls_before) {
                    added.insert(call[3]);
                } else if (call[3].ends_with(" /u")) {
                    removed.insert(call[3].substr(0, call[3].size() - 3));
                }
            }
        }
        EXPECT_EQ(added.size(), 4u) << "step " << step;
        EXPECT_EQ(removed, added) << "step " << step << ": firewall rules";

        // What is left is what the uninstall keeps by design.
        std::vector<std::string> unexpected;
        std::set<std::string> seen;
        size_t left = 0;
        for (const std::string &file : drive_files(root_.path())) {
            if (before.count(file) != 0) {
                continue;
            }
            const Leftover *row = nullptr;
            for (const Leftover &l : kLeftovers) {
                row = file.rfind(l.prefix, 0) == 0 ? &l : row;
            }
            if (row == nullptr) {
                unexpected.push_back(file);
            } else {
                seen.insert(row->prefix);
                left++;
                if (getenv("ROAD_LIST") != nullptr) {
                    say("left " + file);
                }
            }
        }
        EXPECT_EQ(unexpected, std::vector<std::string>{}) << "step " << step << ": files left";
        for (const Leftover &l : kLeftovers) {
            EXPECT_TRUE(!l.always || seen.count(l.prefix) != 0)
                << "step " << step << ": nothing of " << l.why << " (" << l.prefix << ")";
        }
        EXPECT_FALSE(install_test::exists(kInstallW)) << "step " << step;
        // Registry: the uninstall entry and the installer's Run value are
        // gone; the compatibility and power values stay, and so does the
        // client's own autostart value, which no uninstall table names.
        std::vector<std::string> rows_left;
        for (const std::string &row : registry_lines(root_.path())) {
            if (std::find(registry_before.begin(), registry_before.end(), row) !=
                    registry_before.end() ||
                row.find(" : ") == std::string::npos ||
                row.find("Compatibility Assistant\\Persisted") != std::string::npos ||
                row.find("Session Manager\\Power : AwayModeEnabled") != std::string::npos ||
                row.find("CurrentVersion\\Run : KQVelmora.exe") != std::string::npos) {
                continue;
            }
            rows_left.push_back(row);
        }
        EXPECT_EQ(rows_left, std::vector<std::string>{}) << "step " << step << ": registry left";
        DWORD autorun_type = 0;
        EXPECT_EQ(SHGetValueW(HKEY_LOCAL_MACHINE, kRunKey, u"KQVelmora.exe", &autorun_type, nullptr,
                              nullptr),
                  ERROR_SUCCESS)
            << "step " << step << ": the client's autostart value";
        // The statistics: only the user's uninstall runs the skin that sends them.
        auto statistics_request = [&] {
            std::string last;
            std::istringstream web(read_file(root_.host("web.log")));
            for (std::string l; std::getline(web, l);) {
                last = l.rfind("GET /uninstall?", 0) == 0 ? l : last;
            }
            return last;
        };
        std::string statistics = statistics_request();
        if (!quiet) {
            // The web service writes its record on its own time: the request
            // can be answered and the uninstaller gone before it is written.
            EXPECT_TRUE(await(step, "statistics request in the web service's record",
                              [&] { return !(statistics = statistics_request()).empty(); }));
        }
        if (quiet) {
            EXPECT_EQ(statistics, "") << "step " << step << ": a silent uninstall sent statistics";
        } else {
            // The PC's id, the channel, the uninstaller's own version, the
            // install's finish time and image count.
            char peer[17] = {}, version[32] = {};
            long long setup = 0;
            int images = -1, end = 0;
            EXPECT_EQ(
                std::sscanf(statistics.c_str(),
                            "GET /uninstall?peerid=%16[0-9A-Z]&channel=00000&version=%31[0-9.]"
                            "&setup=%lld&images=%d %n",
                            peer, version, &setup, &images, &end),
                4)
                << "step " << step << ": statistics request: " << statistics;
            EXPECT_EQ(static_cast<size_t>(end), statistics.size()) << "step " << step;
            EXPECT_EQ(std::strlen(peer), 16u) << "step " << step << ": " << statistics;
            EXPECT_EQ(setup, finish_time_) << "step " << step << ": " << statistics;
            EXPECT_EQ(images, 0) << "step " << step;
        }
        say(std::string("uninstall: done (") + (quiet ? "quiet" : "the user's, statistics sent") +
            "), left: " + std::to_string(left) + " files of the node, cache and temporary copies");
    }

    // 7. Nothing of the root runs, no child of the test is left, every
    // socket of the namespace is closed, nothing was written outside the
    // root and the test's temporary folder.
    void nothing_left(const std::string &step) {
        stop_services();
        std::vector<std::string> running;
        for (const compat::RootProcess &p : compat::processes_in_root(root_.path())) {
            if (p.pid != getpid()) {
                running.push_back(compat::to_utf8(p.name) + " " + std::to_string(p.pid));
            }
        }
        EXPECT_EQ(running, std::vector<std::string>{}) << "step " << step;
        // Every descendant was ours to reap (subreaper): what is left alive
        // is a stray.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        std::vector<std::string> strays;
        if (DIR *proc = opendir("/proc")) {
            while (dirent *e = readdir(proc)) {
                const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
                if (pid <= 0) {
                    continue;
                }
                std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
                const size_t close = stat.rfind(')');
                int parent = 0;
                if (close != std::string::npos &&
                    std::sscanf(stat.c_str() + close + 2, "%*c %d", &parent) == 1 &&
                    parent == getpid()) {
                    strays.push_back(stat.substr(0, close + 1));
                }
            }
            closedir(proc);
        }
        EXPECT_EQ(strays, std::vector<std::string>{}) << "step " << step;
        // Sockets of the namespace: none but those ending (TIME_WAIT).
        std::vector<std::string> open;
        for (const char *table : {"tcp", "tcp6", "udp", "udp6"}) {
            std::istringstream in(read_file(std::string("/proc/net/") + table));
            std::string l;
            std::getline(in, l);
            while (std::getline(in, l)) {
                std::istringstream fields(l);
                std::string slot, local, remote, state;
                fields >> slot >> local >> remote >> state;
                if (!(table[0] == 't' && state == "06")) {
                    open.push_back(std::string(table) + " " + local + " " + remote + " " + state);
                }
            }
        }
        EXPECT_EQ(open, std::vector<std::string>{}) << "step " << step;
        // The test's folder holds the root, the programs' temporary folder
        // and an empty home.
        std::set<std::string> outside;
        for (const auto &e : std::filesystem::directory_iterator(work_)) {
            outside.insert(e.path().filename().string());
        }
        EXPECT_EQ(outside, (std::set<std::string>{"home", "tmp"})) << "step " << step;
        EXPECT_TRUE(std::filesystem::is_empty(work_ + "/home")) << "step " << step;
        say("nothing left: no program of the root, no child, no socket open");
    }

    // The node's next gateway login (message 1).
    Json expect_login(const std::string &step) {
        std::string why;
        Json login = net_.expect(1, 60000, &why);
        if (!login) {
            ADD_FAILURE() << "step " << step << ": no gateway login of the node (" << why << ")";
        }
        return login;
    }

    // 3. The gateway assigns content A from the two seed peers: the job is
    // accepted and ends with 2; the downloader fetches A from the node's
    // port, encrypted, every piece equal to the fixture.
    void deploy(const std::string &step) {
        const std::string job = std::to_string(kJob);
        Json sent = net_.command(
            "{\"cmd\":\"gateway_send\",\"id\":18,\"fields\":[{\"tag\":1,\"hex\":\"" + net_.zeph_id +
            "\"},{\"tag\":2,\"u64\":" + job +
            "},{\"tag\":3,\"record\":[{\"tag\":1,\"gcid\":\"A\"},{\"tag\":2,\"u64\":" +
            std::to_string(kContentSize) +
            "},{\"tag\":3,\"cid\":\"A\"},{\"tag\":4,\"u8\":0},{\"tag\":5,\"str\":\"\"}]},"
            "{\"tag\":4,\"blocks\":\"A\"},{\"tag\":5,\"peers\":[\"seed1\",\"seed2\"]},"
            "{\"tag\":6,\"array\":[]}]}");
        ASSERT_TRUE(ok(sent.get()))
            << "step " << step << ": assign_task not sent: " << text(sent.get(), "error");
        std::string why;
        Json accepted = net_.expect(19, 20000, &why);
        ASSERT_TRUE(accepted) << "step " << step << ": no answer to the assignment (" << why << ")";
        EXPECT_EQ(number(field(accepted.get(), 3), "uint"), 0) << "step " << step;
        Json done = net_.expect(17, 120000, &why);
        ASSERT_TRUE(done) << "step " << step << ": no job result (" << why << ")";
        EXPECT_EQ(number(field(done.get(), 2), "uint"), kJob) << "step " << step;
        ASSERT_EQ(number(field(done.get(), 3), "uint"), 2) << "step " << step << ": job result";
        say("deploy: A (" + std::to_string(kContentSize >> 20) +
            " MiB) from seed1 and seed2, job result 2");
        fetch(step);
    }

    // The downloader fetches A from the node inside the client process.
    void fetch(const std::string &step) {
        Json r = net_.command(
            "{\"cmd\":\"fetch\",\"content\":\"A\",\"host\":\"127.0.0.1\","
            "\"port\":" +
                std::to_string(kNodeTcpPort) + ",\"times\":1,\"encrypted\":true}",
            120000);
        ASSERT_TRUE(r) << "step " << step << ": the downloader did not answer";
        const cJSON *run = cJSON_GetArrayItem(item(r.get(), "runs"), 0);
        EXPECT_TRUE(ok(r.get())) << "step " << step << ": fetch: " << text(run, "error");
        EXPECT_EQ(number(r.get(), "matched"), 1) << "step " << step;
        EXPECT_EQ(number(r.get(), "bytes"), static_cast<double>(kContentSize)) << "step " << step;
        EXPECT_EQ(number(run, "encryption"), 1) << "step " << step << ": served in the clear";
        say("downloader: " + std::to_string(kContentSize >> 20) + " MiB from the node's port " +
            std::to_string(kNodeTcpPort) + ", encrypted, " +
            std::to_string((long)number(run, "pieces")) + " pieces, all match");
    }

    // 5. After the restart A is still there: the node lists the whole of it
    // to the gateway and serves it again, without a new assignment.
    void content_survives(const std::string &step) {
        Json sent =
            net_.command("{\"cmd\":\"gateway_send\",\"id\":14,\"fields\":[{\"tag\":1,\"hex\":\"" +
                         net_.zeph_id + "\"},{\"tag\":2,\"gcid\":\"A\"}]}");
        ASSERT_TRUE(ok(sent.get()))
            << "step " << step << ": get_rc_info not sent: " << text(sent.get(), "error");
        std::string why;
        Json info = net_.expect(15, 20000, &why);
        ASSERT_TRUE(info) << "step " << step << ": no get_rc_info answer (" << why << ")";
        const cJSON *ranges = item(field(info.get(), 3), "array");
        ASSERT_EQ(cJSON_GetArraySize(ranges), 1) << "step " << step << ": ranges held of A";
        // A range is a record of two fields: tag 1 the start, tag 2 the end.
        const cJSON *range = item(cJSON_GetArrayItem(ranges, 0), "record");
        auto bound = [&](int tag) {
            const cJSON *f = nullptr;
            cJSON_ArrayForEach(f, range) {
                if (number(f, "tag") == tag) {
                    return number(f, "uint");
                }
            }
            return -1.0;
        };
        EXPECT_EQ(bound(1), 0) << "step " << step;
        EXPECT_EQ(bound(2), static_cast<double>(kContentSize)) << "step " << step;
        fetch(step);
        say("content: get_rc_info A [0, " + std::to_string(kContentSize) +
            "], served again without a new deploy");
    }

    static std::string environment(pid_t pid, const std::string &name) {
        const std::string env = read_file("/proc/" + std::to_string(pid) + "/environ");
        const std::string key = name + "=";
        for (size_t at = 0; at < env.size();) {
            size_t end = env.find('\0', at);
            end = end == std::string::npos ? env.size() : end;
            if (env.compare(at, key.size(), key) == 0) {
                return env.substr(at + key.size(), end - at - key.size());
            }
            at = end + 1;
        }
        return {};
    }

    pid_t client() const { return client_; }
    std::string node_peer_id() const {
        const std::string cfg = read_file(root_.host(std::string(kPublicProfiles) + "/zeph.cfg"));
        const size_t at = cfg.find("peerid=");
        return at == std::string::npos ? "" : cfg.substr(at + 7, cfg.find('\n', at) - at - 7);
    }

  private:
    const SetupRoot &root_;
    std::string work_;
    lifecycle::LocalnetAll net_;
    LocalnetService web_, package_, description_;
    std::string package_url_;
    pid_t client_ = -1;
    long long finish_time_ = 0;
};

// A process that is not root enters a user namespace of its own where it
// is, so that it may make network namespaces (and bind port 80 in them).
// Once per process, before any thread starts; false when the system refuses.
bool may_make_network_namespaces() {
    static const bool allowed = [] {
        if (geteuid() == 0) {
            return true;
        }
        const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
        if (unshare(CLONE_NEWUSER) != 0) {
            return false;
        }
        auto put = [](const char *file, const std::string &text) {
            const int fd = open(file, O_WRONLY | O_CLOEXEC);
            const bool done =
                fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0) {
                close(fd);
            }
            return done;
        };
        return put("/proc/self/setgroups", "deny") &&
               put("/proc/self/uid_map", "0 " + uid + " 1") &&
               put("/proc/self/gid_map", "0 " + gid + " 1");
    }();
    return allowed;
}

class Lifecycle : public ::testing::Test {
  protected:
    void SetUp() override {
        work_ = (std::filesystem::temp_directory_path() /
                 ("lifecycle-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                    .string();
        std::filesystem::remove_all(work_);
        std::filesystem::create_directories(work_ + "/home");
        std::filesystem::create_directories(work_ + "/tmp");
        Road::package_zip();
        write_file(root.host("road.lua"), kScenario);
    }
    void TearDown() override { std::filesystem::remove_all(work_); }

    // Runs the road in a child with its own network namespace; the child
    // reaps every descendant and works from the test's folder.
    void run(const std::function<void(Road &)> &steps) {
        ASSERT_TRUE(may_make_network_namespaces())
            << "this machine lets a user make no user namespace: the road needs a network "
               "namespace of its own (run it as root, or allow user namespaces)";
        const int code = netns::run(
            [&] {
                if (!netns::loopback_up()) {
                    return static_cast<int>(netns::kSkipNoNamespace);
                }
                prctl(PR_SET_CHILD_SUBREAPER, 1);
                if (chdir(work_.c_str()) != 0) {
                    return 3;
                }
                setenv("HOME", (work_ + "/home").c_str(), 1);
                setenv("TMPDIR", (work_ + "/tmp").c_str(), 1);
                setenv("KQ_SKIN_SCENARIO", "road.lua", 1);
                {
                    Road road(root, work_);
                    if (road.start_services()) {
                        steps(road);
                    }
                    road.stop_services();
                }
                std::fflush(stdout);
                return ::testing::Test::HasFailure() ? 1 : 0;
            },
            400);
        ASSERT_NE(code, netns::kSkipNoNamespace)
            << "this machine gives no network namespace (unshare(CLONE_NEWNET) or loopback "
               "refused): the road needs one";
        ASSERT_NE(code, -2) << "the road did not end within 400 s";
        EXPECT_EQ(code, 0) << "the road failed; its child's failures are above";
    }

    SetupRoot root{setup_package::Variant::kInstallerFile};
    compat::testing::RootWaiter waiter{root};
    std::string work_;
};

TEST_F(Lifecycle, InstallRunUpdateUninstall) {
    run([&](Road &road) {
        const std::set<std::string> before = drive_files(root.path());
        const std::vector<std::string> registry_before = registry_lines(root.path());
        ASSERT_NO_FATAL_FAILURE(road.install("1 install"));
        ASSERT_NO_FATAL_FAILURE(road.client_and_node("2 client and node", 0, false));
        ASSERT_NO_FATAL_FAILURE(road.deploy("3 deploy and serve"));
        ASSERT_NO_FATAL_FAILURE(road.update("4 update"));
        ASSERT_NO_FATAL_FAILURE(road.content_survives("5 content survives"));
        ASSERT_NO_FATAL_FAILURE(road.uninstall("6 uninstall", true, before, registry_before));
        road.nothing_left("7 nothing left");
    });
}

// The client killed once its content is saved and the product installed
// again over it: the node's settings and content survive, the road goes on;
// the user's uninstall reports its statistics.
TEST_F(Lifecycle, AKilledClientIsInstalledAgainAndTheRoadGoesOn) {
    run([&](Road &road) {
        const std::set<std::string> before = drive_files(root.path());
        const std::vector<std::string> registry_before = registry_lines(root.path());
        ASSERT_NO_FATAL_FAILURE(road.install("1 install"));
        ASSERT_NO_FATAL_FAILURE(road.client_and_node("2 client and node", 0, false));
        ASSERT_NO_FATAL_FAILURE(road.deploy("3 deploy and serve"));
        const std::string peer_id = road.node_peer_id();
        ASSERT_FALSE(peer_id.empty());
        ASSERT_EQ(kill(road.client(), SIGKILL), 0);
        ASSERT_TRUE(
            await("kill", "end of the killed client", [&] { return road.clients().empty(); }));
        say("client killed");
        const size_t skin_from = road.skin_lines().size();
        ASSERT_NO_FATAL_FAILURE(road.install("1 install again"));
        ASSERT_NO_FATAL_FAILURE(road.client_and_node("2 client and node again", skin_from, true));
        EXPECT_EQ(road.node_peer_id(), peer_id) << "the node's peer id changed";
        ASSERT_NO_FATAL_FAILURE(road.content_survives("5 content survives the kill"));
        ASSERT_NO_FATAL_FAILURE(road.update("4 update"));
        ASSERT_NO_FATAL_FAILURE(road.content_survives("5 content survives the update"));
        ASSERT_NO_FATAL_FAILURE(road.uninstall("6 uninstall", false, before, registry_before));
        road.nothing_left("7 nothing left");
    });
}

}  // namespace
