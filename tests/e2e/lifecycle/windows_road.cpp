// The product's whole life on Windows, under Wine, driven through its
// windows as a person would: the installer file installs through its skin,
// the client signs in from its window and its node deploys content A from
// the seed peers and serves it to localnet's downloader byte for byte, the
// main window and the settings show the node, the update check starts the
// updater, which replaces and restarts the client, and the uninstaller
// removes the product through its skin. The operator's side is localnet
// (Linux programs) on loopback; the Windows programs run in a Wine prefix of
// the road's own, whose wineserver starts in the road's network namespace.
// kqdrive.exe (one process for the whole road) finds the windows and
// controls by the skins' names, reads their texts and presses their buttons.
// Each screen is saved as a PNG of its window. One "road:" line per step;
// a failed check names its step and what it saw, and ends the road with 1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "localnet_all.h"
#include "localnet_child.h"
#include "loopback.h"

namespace {

using lifecycle::field;
using lifecycle::item;
using lifecycle::Json;
using lifecycle::number;
using lifecycle::ok;
using lifecycle::text;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kAccount[] = "alice";
constexpr char kPassword[] = "secret";
constexpr char kUninstallKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VelmoraCustom";
constexpr char kPublicProfiles[] =
    "drive_c/users/Public/Quillon Network/ZEPH_KERNEL/zeph_210/Profiles";
constexpr int kDescriptionPort = 8080;
constexpr int kNodeTcpPort = 7100;
constexpr uint64_t kContentSize = 16ull << 20;
constexpr uint64_t kJob = 1001;

struct Options {
    std::string localnet, win32, work, images, sevenzip = "7zz", xvfb_state;
    bool lo_up = false;
};

struct RoadFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void say(const std::string &line) {
    std::printf("road: %s\n", line.c_str());
    std::fflush(stdout);
}

[[noreturn]] void fail(const std::string &step, const std::string &why) {
    throw RoadFailure("step " + step + ": " + why);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// A program started with its output appended to log; its pid, or -1.
pid_t start_logged(const std::vector<std::string> &argv, const std::string &log) {
    pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// A program run to its end, its output appended to log; its exit code, or
// -1 when it could not run or outlived limit_s.
int run_to_end(const std::vector<std::string> &argv, const std::string &log, int limit_s = 60) {
    const pid_t pid = start_logged(argv, log);
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    const auto end = Clock::now() + std::chrono::seconds(limit_s);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(20000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A Windows program under Wine, started and left running; its output in log.
pid_t start_wine(const std::vector<std::string> &args, const std::string &log) {
    std::vector<std::string> argv{"wine"};
    argv.insert(argv.end(), args.begin(), args.end());
    return start_logged(argv, log);
}

// Waits for our child pid to end (bounded); its exit code, or -1.
int wait_child(pid_t pid, int limit_s) {
    int status = 0;
    const auto end = Clock::now() + std::chrono::seconds(limit_s);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
            return -1;
        }
        usleep(50000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// kqdrive.exe under Wine, one command at a time.
class Driver {
  public:
    bool start(const std::string &program, const std::string &log) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd >= 0) {
                dup2(fd, 2);
            }
            execlp("wine", "wine", program.c_str(), nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        return pid_ > 0;
    }

    // The command's lines before its last; the last ("ok" or "fail ...")
    // in *last. False when it failed or did not answer within limit_s.
    bool ask(const std::string &command, std::vector<std::string> *lines, std::string *last,
             int limit_s) {
        lines->clear();
        *last = "no answer";
        const std::string sent = command + "\n";
        if (write(to_, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) {
            return false;
        }
        const auto end = Clock::now() + std::chrono::seconds(limit_s);
        for (;;) {
            const size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string l = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                if (!l.empty() && l.back() == '\r') {
                    l.pop_back();
                }
                if (l == "ok" || l.rfind("fail", 0) == 0) {
                    *last = l;
                    return l == "ok";
                }
                lines->push_back(l);
                continue;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd p{from_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
                return false;
            }
            char buf[4096];
            const ssize_t n = read(from_, buf, sizeof buf);
            if (n <= 0) {
                return false;
            }
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

    void stop() {
        if (pid_ > 0) {
            std::vector<std::string> lines;
            std::string last;
            ask("quit", &lines, &last, 10);
            close(to_);
            close(from_);
            if (wait_child(pid_, 10) < 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string pending_;
};

// A control as kqdrive lists it.
struct Shown {
    std::string name, window_class, text;
    bool enabled = false, visible = false;
    int value = -1;
};

Shown parse_control(const std::string &line) {
    Shown c;
    std::istringstream in(line);
    std::string word, enabled, visible;
    in >> word >> c.name >> c.window_class >> enabled >> visible >> c.value;
    c.enabled = enabled == "enabled";
    c.visible = visible == "shown";
    std::getline(in, c.text);
    if (!c.text.empty() && c.text[0] == ' ') {
        c.text.erase(0, 1);
    }
    return c;
}

class Road {
  public:
    explicit Road(const Options &o) : o_(o) {}

    ~Road() { end(); }

    void run() {
        prepare();
        start_services();
        install();
        sign_in();
        deploy();
        main_window();
        settings();
        update();
        uninstall();
        nothing_left();
    }

    // Everything the road started, ended by its own pid; the prefix's
    // programs with their wineserver.
    void end() {
        driver_.stop();
        if (!prefix_.empty()) {
            run_to_end({"wineserver", "-k"}, log("wineserver"), 20);
        }
        for (pid_t *pid : {&setup_, &uninstaller_}) {
            if (*pid > 0) {
                kill(*pid, SIGKILL);
                waitpid(*pid, nullptr, 0);
                *pid = -1;
            }
        }
        description_.stop();
        package_.stop();
        web_.stop();
        net_.stop();
    }

  private:
    std::string log(const std::string &name) const { return o_.work + "/logs/" + name + ".log"; }

    // A Windows path of the prefix as the Linux path below it.
    std::string host(const std::string &windows) const {
        std::string path = windows;
        if (path.size() > 2 && path[1] == ':') {
            path = "drive_" + std::string(1, static_cast<char>(std::tolower(path[0]))) +
                   path.substr(2);
        }
        for (char &c : path) {
            c = c == '\\' ? '/' : c;
        }
        return prefix_ + "/" + path;
    }

    void prepare() {
        const std::string step = "prepare";
        fs::create_directories(o_.work + "/logs");
        if (o_.lo_up) {
            if (!netns::loopback_up()) {
                fail(step, "cannot bring the loopback interface up");
            }
            // The system's InternetGetConnectedState (which the update check
            // asks first) counts an adapter with a default gateway as a
            // connection: a veth pair with both ends in this namespace gives
            // one, and nothing sent there leaves the namespace.
            for (const char *command :
                 {"ip link add kqroad0 type veth peer name kqroad1", "ip link set kqroad1 up",
                  "ip link set kqroad0 up", "ip addr add 10.77.0.1/24 dev kqroad0",
                  "ip route add default via 10.77.0.2 dev kqroad0"}) {
                if (run_to_end({"sh", "-c", command}, log("prepare")) != 0) {
                    fail(step, std::string("the namespace's gateway: ") + command + " failed");
                }
            }
        }
        std::string display;
        {
            std::ifstream state(o_.xvfb_state);
            state >> display;
        }
        if (display.empty()) {
            fail(step, "no Xvfb display in " + o_.xvfb_state + " (scripts/xvfb.sh start)");
        }
        // scripts/road_programs_windows.sh copies the prepared prefix here.
        if (!fs::exists(o_.work + "/prefix/system.reg")) {
            fail(step, "no Wine prefix in " + o_.work + "/prefix (scripts/wine-run.sh --copy-to)");
        }
        prefix_ = o_.work + "/prefix";
        setenv("WINEPREFIX", prefix_.c_str(), 1);
        setenv("WINEARCH", "win32", 1);
        setenv("WINEDEBUG", "-all", 0);  // a WINEDEBUG given to the road holds
        setenv("WINEDLLOVERRIDES", "mscoree,mshtml,winemenubuilder.exe=", 1);
        setenv("DISPLAY", (":" + display).c_str(), 1);
        unsetenv("KQ_SKIN_SCENARIO");
        if (!driver_.start(o_.win32 + "/tools/kqdrive/kqdrive.exe", log("kqdrive"))) {
            fail(step, "kqdrive.exe did not start");
        }
        say("wine: prefix " + prefix_ + ", display :" + display);
    }

    // The operator's services, as on the Linux road.
    void start_services() {
        const std::string step = "services";
        if (!web_.start(o_.localnet,
                        {"web", "--port", "80", "--account",
                         std::string(kAccount) + ":" + kPassword + ":4242:Alice", "--record",
                         o_.work + "/logs/web-record.log"},
                        "web") ||
            web_.port != 80) {
            fail(step, "localnet web did not take port 80");
        }
        if (!net_.start(o_.localnet)) {
            fail(step, "localnet all did not get ready");
        }
        if (net_.ports["keys"] != 12345) {
            fail(step, "the key server is not on 12345, where the node looks");
        }
        Json content = net_.command("{\"cmd\":\"content\",\"name\":\"A\",\"size\":" +
                                    std::to_string(kContentSize) + ",\"seed\":7}");
        if (!ok(content.get())) {
            fail(step, "content A not declared: " + text(content.get(), "error"));
        }
        // The node's settings: localnet's servers and the node's own ports.
        fs::create_directories(prefix_ + "/" + kPublicProfiles);
        auto port = [&](const char *service) { return std::to_string(net_.ports[service]); };
        write_file(
            prefix_ + "/" + kPublicProfiles + "/zeph.cfg",
            "[dmgr]\nzeph_dns_server_host=127.0.0.1\nzeph_dns_server_port=" + port("naming") +
                "\n[deploy]\nphub_server_host=127.0.0.1\nphub_server_port=" + port("hub") +
                "\n[ptl]\nnat_server_addr=127.0.0.1\nnat_server_port=" + port("nat") +
                "\nping_server_addr=127.0.0.1\nping_server_port=" + port("ping") +
                "\nnetcheck_server_addr=127.0.0.1\nnetcheck_server_port=" + port("netcheck") +
                "\ntcp_port=" + std::to_string(kNodeTcpPort) +
                "\nudp_port=" + std::to_string(kNodeTcpPort + 1) + "\n");
        say("services: localnet all (gateway " + port("gateway") + ", hub " + port("hub") +
            ", seeds " + port("seed1") + " " + port("seed2") + ", keys 12345), web 80");
    }

    // ---- kqdrive

    std::vector<std::string> drive(const std::string &step, const std::string &command,
                                   int limit_s = 30) {
        std::vector<std::string> lines;
        std::string last;
        if (!driver_.ask(command, &lines, &last, limit_s)) {
            fail(step, command + ": " + last);
        }
        return lines;
    }

    // Waits until the control is shown and its text holds wanted; gives it.
    Shown wait_text(const std::string &step, const std::string &window, const std::string &name,
                    const std::string &wanted, int limit_s = 60) {
        const auto lines = drive(
            step,
            "wait " + window + " " + name + " " + std::to_string(limit_s * 1000) + " " + wanted,
            limit_s + 30);
        return parse_control(lines.empty() ? "" : lines.back());
    }

    std::vector<Shown> list(const std::string &step, const std::string &window) {
        std::vector<Shown> out;
        for (const std::string &l : drive(step, "list " + window)) {
            out.push_back(parse_control(l));
        }
        return out;
    }

    // The shown controls' texts must be these (name -> text), no more
    // checked than named.
    void expect_texts(const std::string &step, const std::string &window,
                      const std::vector<std::pair<std::string, std::string>> &wanted) {
        const std::vector<Shown> shown = list(step, window);
        for (const auto &[name, want] : wanted) {
            const Shown *found = nullptr;
            for (const Shown &c : shown) {
                found = c.name == name ? &c : found;
            }
            if (found == nullptr || !found->visible) {
                fail(step, window + ": no shown control " + name);
            }
            if (found->text != want) {
                fail(step,
                     window + "." + name + " shows \"" + found->text + "\", not \"" + want + "\"");
            }
        }
    }

    // A PNG of the window's region of the screen, in the work folder (and
    // in the images folder when one is asked for).
    void screenshot(const std::string &step, const std::string &window, const std::string &name) {
        int x = 0, y = 0, w = 0, h = 0;
        for (const std::string &l : drive(step, "rect " + window)) {
            std::sscanf(l.c_str(), "rect %d %d %d %d", &x, &y, &w, &h);
        }
        // The window paints after its last change; a moment for it.
        usleep(400 * 1000);
        const std::string png = o_.work + "/" + name + ".png";
        const std::string crop = std::to_string(w) + "x" + std::to_string(h) + "+" +
                                 std::to_string(x) + "+" + std::to_string(y);
        const std::string command = "xwd -root -display \"$DISPLAY\" | convert xwd:- -crop " +
                                    crop + " +repage '" + png + "'";
        // xwd fails when a window goes away while the screen is read: again.
        bool taken = false;
        for (int attempt = 0; attempt < 3 && !taken && w > 0 && h > 0; ++attempt) {
            taken = run_to_end({"sh", "-c", command}, log("screenshots")) == 0;
        }
        if (!taken) {
            fail(step, "no screenshot of " + window);
        }
        if (!o_.images.empty()) {
            fs::copy_file(png, o_.images + "/" + name + ".png",
                          fs::copy_options::overwrite_existing);
        }
        shots_.push_back(png);
    }

    // ---- the steps

    // 1. The installer file, pressed through as a person would.
    void install() {
        const std::string step = "1 install";
        setup_ = start_wine({o_.win32 + "/dist/KQVelmoraSetup.exe"}, log("setup"));
        drive(step, "window setup 60000", 90);
        const Shown folder = wait_text(step, "setup", "folder", ":\\");
        install_ = folder.text;
        expect_texts(step, "setup",
                     {{"intro", "VelmoraCustom will be installed into this folder:"},
                      {"install", "Install"},
                      {"browse", "Browse..."}});
        wait_text(step, "setup", "space", "Free space on the drive: ");
        screenshot(step, "setup", "installer");
        drive(step, "click setup install");
        // The progress page: the bar follows the engine's progress.
        wait_text(step, "setup", "status", "Installing");
        screenshot(step, "setup", "installer-progress");
        wait_text(step, "setup", "done", "VelmoraCustom is installed.", 120);
        const std::vector<Shown> finish = list(step, "setup");
        for (const Shown &c : finish) {
            if (c.name == "run" && c.value != 1) {
                fail(step, "\"Run VelmoraCustom now\" is not checked");
            }
        }
        screenshot(step, "setup", "installer-finish");
        drive(step, "click setup finish");
        const int code = wait_child(setup_, 60);
        setup_ = -1;
        if (code != 0) {
            fail(step, "the installer program ended with " + std::to_string(code));
        }
        for (const char *file : {"Program/KQVelmora.exe", "Program/KQUpdate.exe",
                                 "Program/zeph_client.dll", "uninstall.exe"}) {
            if (!fs::exists(host(install_) + "/" + file)) {
                fail(step, std::string("no ") + file + " in " + install_);
            }
        }
        say("install: through its window into " + install_ + ", finish page starts the client");
    }

    // 2. The client's window: the account typed, Sign in pressed; the node
    // logs in to the gateway.
    void sign_in() {
        const std::string step = "2 sign in";
        drive(step, "window main 60000", 90);
        wait_text(step, "main", "account", "");
        expect_texts(step, "main",
                     {{"signin_title", "Sign in with your member account"},
                      {"account_label", "Account"},
                      {"password_label", "Password"},
                      {"signin", "Sign in"}});
        drive(step, std::string("set main account ") + kAccount);
        drive(step, std::string("set main password ") + kPassword);
        drive(step, "check main remember 1");
        wait_text(step, "main", "account", kAccount);
        screenshot(step, "main", "signin");
        drive(step, "click main signin");
        const Shown state = wait_text(step, "main", "state", "Node: Running", 60);
        std::string why;
        Json login = net_.expect(1, 60000, &why);
        if (!login) {
            fail(step, "no gateway login of the node (" + why + ")");
        }
        if (number(field(login.get(), 4), "uint") != 210) {
            fail(step, "the node's login names another product");
        }
        wait_text(step, "main", "user", std::string("Signed in as ") + kAccount, 30);
        wait_text(step, "main", "state", "Node: Running and connected", 60);
        wait_text(step, "main", "node_id", "Node id: " + net_.zeph_id, 30);
        say("sign-in: " + std::string(kAccount) + " from the window; node logged in as " +
            net_.zeph_id + ", product 210");
    }

    // 3. The gateway assigns A from the two seed peers; the downloader
    // fetches it from the node inside the client, every piece equal.
    void deploy() {
        const std::string step = "3 deploy and serve";
        Json sent = net_.command(
            "{\"cmd\":\"gateway_send\",\"id\":18,\"fields\":[{\"tag\":1,\"hex\":\"" + net_.zeph_id +
            "\"},{\"tag\":2,\"u64\":" + std::to_string(kJob) +
            "},{\"tag\":3,\"record\":[{\"tag\":1,\"gcid\":\"A\"},{\"tag\":2,\"u64\":" +
            std::to_string(kContentSize) +
            "},{\"tag\":3,\"cid\":\"A\"},{\"tag\":4,\"u8\":0},{\"tag\":5,\"str\":\"\"}]},"
            "{\"tag\":4,\"blocks\":\"A\"},{\"tag\":5,\"peers\":[\"seed1\",\"seed2\"]},"
            "{\"tag\":6,\"array\":[]}]}");
        if (!ok(sent.get())) {
            fail(step, "assign_task not sent: " + text(sent.get(), "error"));
        }
        std::string why;
        Json accepted = net_.expect(19, 20000, &why);
        if (!accepted || number(field(accepted.get(), 3), "uint") != 0) {
            fail(step, "the assignment was not accepted (" + why + ")");
        }
        Json done = net_.expect(17, 120000, &why);
        if (!done || number(field(done.get(), 3), "uint") != 2) {
            fail(step, "no job result 2 (" + why + ")");
        }
        say("deploy: A (" + std::to_string(kContentSize >> 20) +
            " MiB) from seed1 and seed2, job result 2");
        Json r = net_.command(
            "{\"cmd\":\"fetch\",\"content\":\"A\",\"host\":\"127.0.0.1\","
            "\"port\":" +
                std::to_string(kNodeTcpPort) + ",\"times\":1,\"encrypted\":true}",
            120000);
        const cJSON *run = cJSON_GetArrayItem(item(r.get(), "runs"), 0);
        if (!ok(r.get()) || number(r.get(), "matched") != 1 ||
            number(r.get(), "bytes") != static_cast<double>(kContentSize)) {
            fail(step, "the downloader did not get A whole: " + text(run, "error"));
        }
        if (number(run, "encryption") != 1) {
            fail(step, "A was served in the clear");
        }
        say("downloader: " + std::to_string(kContentSize >> 20) + " MiB from the node's port " +
            std::to_string(kNodeTcpPort) + ", encrypted, " +
            std::to_string(static_cast<long>(number(run, "pieces"))) + " pieces, all match");
    }

    // 4. The main window with the node running: state, id, version, speeds,
    // space, reward units.
    void main_window() {
        const std::string step = "4 main window";
        wait_text(step, "main", "reward", "Reward units: ", 30);
        wait_text(step, "main", "space", "Space used: ", 30);
        const Shown speeds = wait_text(step, "main", "speeds", "Upload ", 30);
        const Shown version = wait_text(step, "main", "version", "Version: ", 30);
        version_ = version.text.substr(std::strlen("Version: "));
        expect_texts(step, "main",
                     {{"state", "Node: Running and connected"},
                      {"node_id", "Node id: " + net_.zeph_id},
                      {"startstop", "Stop"},
                      {"settings", "Settings"},
                      {"update", "Check for updates"}});
        screenshot(step, "main", "main");
        say("main window: running and connected, version " + version_ + ", " + speeds.text);
    }

    // 5. Settings: shown with the kept values, an upload limit applied.
    void settings() {
        const std::string step = "5 settings";
        drive(step, "click main settings");
        const Shown cache = wait_text(step, "main", "cache_folder", ":\\");
        expect_texts(step, "main",
                     {{"quota", "10"}, {"autostart", "Start with Windows"}, {"apply", "Apply"}});
        drive(step, "set main upload_limit 4096");
        drive(step, "click main apply");
        wait_text(step, "main", "settings_message", "Settings applied.", 30);
        screenshot(step, "main", "settings");
        drive(step, "click main back");
        wait_text(step, "main", "state", "Node: Running", 30);
        say("settings: cache " + cache.text + ", quota 10 GiB, upload limit 4096 KB/s applied");
    }

    // The update package: the installed client with its version one
    // higher (the fixed version record and the version string patched in
    // place), beside the update.cfg the operator ships.
    std::string make_package(const std::string &step, const std::string &next) {
        const std::string folder = o_.work + "/update-package";
        fs::create_directories(folder);
        std::string exe = read_file(host(install_) + "/Program/KQVelmora.exe");
        const std::string signature("\xBD\x04\xEF\xFE", 4);
        const size_t fixed = exe.find(signature);
        if (fixed == std::string::npos || fixed + 24 > exe.size()) {
            fail(step, "the client has no version record");
        }
        auto patch_least = [&](size_t at) {
            uint32_t least = 0;
            std::memcpy(&least, exe.data() + at, 4);
            least += 1;
            std::memcpy(exe.data() + at, &least, 4);
        };
        patch_least(fixed + 12);  // dwFileVersionLS
        patch_least(fixed + 20);  // dwProductVersionLS
        auto utf16 = [](const std::string &s) {
            std::string out;
            for (char c : s) {
                out += c;
                out += '\0';
            }
            return out;
        };
        if (next.size() == version_.size()) {
            for (size_t at = exe.find(utf16(version_)); at != std::string::npos;
                 at = exe.find(utf16(version_), at + 1)) {
                exe.replace(at, next.size() * 2, utf16(next));
            }
        }
        write_file(folder + "/KQVelmora.exe", exe);
        write_file(folder + "/update.cfg", update_cfg());
        const std::string zip = folder + ".zip";
        fs::remove(zip);
        // Run from the folder, so the ZIP holds the two names alone.
        if (run_to_end({"sh", "-c",
                        "cd \"$1\" && \"$2\" a -tzip -bso0 -bsp0 \"$3\" KQVelmora.exe update.cfg",
                        "sh", folder, o_.sevenzip, zip},
                       log("package")) != 0) {
            fail(step, "7zz made no ZIP");
        }
        return zip;
    }

    static std::string update_cfg() {
        return "url: http://127.0.0.1:" + std::to_string(kDescriptionPort) + "/kq/update.txt\r\n";
    }

    // 6. Check for updates: the updater's window follows the update, the
    // client comes back with the new version and signs in by itself.
    void update() {
        const std::string step = "6 update";
        const size_t dot = version_.rfind('.');
        const std::string next =
            version_.substr(0, dot + 1) + std::to_string(std::stoi(version_.substr(dot + 1)) + 1);
        const std::string zip = make_package(step, next);
        if (!package_.start(o_.localnet, {"web", "--description", zip}, "web")) {
            fail(step, "the package server did not start");
        }
        const std::string url =
            "http://127.0.0.1:" + std::to_string(package_.port) + "/up/KQVelmora_" + next + ".zip";
        write_file(o_.work + "/description.txt", "new_version: " + next + "\r\nupdate_file_url: " +
                                                     url + "\r\ntype: 1\r\nforce_update: 0\r\n");
        if (!description_.start(o_.localnet,
                                {"web", "--port", std::to_string(kDescriptionPort), "--description",
                                 o_.work + "/description.txt"},
                                "web") ||
            description_.port != kDescriptionPort) {
            fail(step, "the update description did not take its port");
        }
        // The operator's update.cfg beside the client, as the package ships it.
        write_file(host(install_) + "/Program/update.cfg", update_cfg());
        drive(step, "click main update");
        drive(step, "window update 60000", 90);
        // The updater holds its window's thread while it updates: kqdrive
        // reads the texts the system keeps for the window then.
        const Shown status = wait_text(step, "update", "status", "update", 30);
        if (status.text != "Downloading and applying the update..." &&
            status.text != "The update is installed. VelmoraCustom starts again.") {
            fail(step, "the updater says \"" + status.text + "\"");
        }
        screenshot(step, "update", "updater");
        // The restarted client signs in with the kept account.
        drive(step, "gone update 120000", 150);
        drive(step, "window main 60000", 90);
        wait_text(step, "main", "version", "Version: " + next, 90);
        if (read_file(host(install_) + "/Program/KQVelmora.exe") !=
            read_file(o_.work + "/update-package/KQVelmora.exe")) {
            fail(step, "the installed client is not the package's");
        }
        std::string why;
        Json login = net_.expect(1, 60000, &why);
        if (!login) {
            fail(step, "the restarted node did not log in (" + why + ")");
        }
        wait_text(step, "main", "state", "Node: Running", 60);
        screenshot(step, "main", "main-updated");
        say("update: " + version_ + " -> " + next + " (the updater showed \"" + status.text +
            "\"), client restarted, signed in by itself");
    }

    // 7. The uninstall entry's command, through the uninstaller's window.
    void uninstall() {
        const std::string step = "7 uninstall";
        std::string command;
        for (const std::string &l :
             drive(step, std::string("reg HKLM UninstallString ") + kUninstallKey)) {
            command = l.rfind("value ", 0) == 0 ? l.substr(6) : command;
        }
        const size_t exe = command.find(".exe");
        if (exe == std::string::npos) {
            fail(step, "no uninstall command: " + command);
        }
        std::string program = command.substr(0, exe + 4);
        if (!program.empty() && program[0] == '"') {
            program.erase(0, 1);
        }
        std::vector<std::string> args{program};
        std::istringstream rest(command.substr(exe + 4 + (command[exe + 4] == '"' ? 1 : 0)));
        for (std::string a; rest >> a;) {
            args.push_back(a);
        }
        uninstaller_ = start_wine(args, log("uninstall"));
        drive(step, "window uninstall 60000", 90);
        wait_text(step, "uninstall", "uninstall", "Uninstall");
        expect_texts(step, "uninstall",
                     {{"question", "Remove VelmoraCustom and its cache from this PC?"},
                      {"cancel", "Cancel"}});
        screenshot(step, "uninstall", "uninstaller");
        drive(step, "click uninstall uninstall");
        wait_text(step, "uninstall", "status", "Removing VelmoraCustom");
        screenshot(step, "uninstall", "uninstaller-progress");
        wait_text(step, "uninstall", "done", "VelmoraCustom was removed from this PC.", 120);
        screenshot(step, "uninstall", "uninstaller-done");
        drive(step, "click uninstall close");
        drive(step, "gone uninstall 60000", 90);
        drive(step, "gone main 30000", 60);
        wait_child(uninstaller_, 30);
        uninstaller_ = -1;
        for (const char *file : {"Program/KQVelmora.exe", "uninstall.exe"}) {
            if (fs::exists(host(install_) + "/" + file)) {
                fail(step, std::string(file) + " is still in " + install_);
            }
        }
        say("uninstall: through its window; the program files are gone");
    }

    // 8. Nothing of the product runs: the prefix's server ends by itself
    // once the road's driver has quit.
    void nothing_left() {
        const std::string step = "8 nothing left";
        driver_.stop();
        if (run_to_end({"wineserver", "-w"}, log("wineserver"), 30) != 0) {
            fail(step, "a Windows program still runs in the prefix 30 s after the uninstall");
        }
        say("nothing left: no Windows program runs; screens: " + std::to_string(shots_.size()) +
            " PNGs in " + o_.work);
    }

    const Options &o_;
    std::string prefix_, install_, version_;
    Driver driver_;
    lifecycle::LocalnetAll net_;
    LocalnetService web_, package_, description_;
    pid_t setup_ = -1, uninstaller_ = -1;
    std::vector<std::string> shots_;
};

int usage() {
    std::fprintf(stderr,
                 "usage: windows_road --localnet PROGRAM --win32 WIN32_BUILD --work FOLDER\n"
                 "                    --xvfb-state FILE [--7zz PROGRAM] [--images FOLDER] "
                 "[--lo-up]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        std::string *value = a == "--localnet"     ? &o.localnet
                             : a == "--win32"      ? &o.win32
                             : a == "--work"       ? &o.work
                             : a == "--images"     ? &o.images
                             : a == "--7zz"        ? &o.sevenzip
                             : a == "--xvfb-state" ? &o.xvfb_state
                                                   : nullptr;
        if (a == "--lo-up") {
            o.lo_up = true;
        } else if (value != nullptr && i + 1 < argc) {
            *value = argv[++i];
        } else {
            return usage();
        }
    }
    if (o.localnet.empty() || o.win32.empty() || o.work.empty() || o.xvfb_state.empty()) {
        return usage();
    }
    signal(SIGPIPE, SIG_IGN);
    Road road(o);  // its destructor ends what it started
    try {
        road.run();
    } catch (const RoadFailure &e) {
        std::fprintf(stderr, "road: FAILED %s\n", e.what());
        return 1;
    }
    return 0;
}
