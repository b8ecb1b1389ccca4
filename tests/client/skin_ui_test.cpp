// The client's skin as its user works it: the real engine runs MarvaneOrvant
// on this thread, a test types into its controls and presses its buttons with
// the system's messages, the network thread talks to localnet's member and
// web services, and a recorder stands in for the node library.
#include <algorithm>
#include <chrono>
#include <thread>

#include "client_testing.h"
#include "kqui_controls.h"
#include "kqwin32/machine.h"
#include "kqwin32/testing_programs.h"
#include "localnet/lib/operator_web.h"
#include "member_login.h"
#include "network_thread.h"
#include "update_check.h"
#include "web_request.h"

namespace {

using client_test::ClientTest;
using client_test::rec;
using localnet::web::OperatorWeb;

// The recorder's answer to get_clientinfo. Its zeph_id is the one the main window's node_id field
// must show.
constexpr const char *kClientInfo =
    R"({"err_code": 0, "result": {"zeph_id": "590000000000000000000001", "zeph_version": "2.0"}})";

// Fixture that runs the real skin against a local member/web server and a started network thread.
// It keeps the exit code from the message loop in quit_code.
class SkinUiTest : public ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        client_test::create_run_key();
        // A single account, alice with user id 4242, is the one every sign-in test uses. The
        // description is what the server serves for update checks.
        localnet::web::Options options;
        localnet::web::Account alice;
        alice.name = "alice";
        alice.password = "s3cret pass";
        alice.user_id = 4242;
        alice.nick = "Alice";
        options.accounts.push_back(alice);
        options.description =
            "new_version: 99.0.0.1\r\nupdate_file_url: http://h/p.zip\r\n"
            "type: 1\r\nforce_update: 0\r\n";
        server = std::make_unique<OperatorWeb>(options);
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
        // Requests give up after 2000 here. TearDown puts back 30000 and port 80.
        client::web::set_time_limit_ms(2000);
        client::web::set_service_port(server->port());
        client::web::reset_web_state();
        // Member logins go to the same local server as the web requests.
        use_member_port(server->port());
        client::net::install_network_side();
        ASSERT_EQ(client::net::start(&client::shared_record()), 0);
        // The answer is set before load_skin, so any query made while the skin loads gets it.
        rec().clientinfo = kClientInfo;
        load_skin();
    }
    void TearDown() override {
        // settle runs first, because the network thread cannot be stopped while an answer is still
        // waiting for this thread.
        settle();
        client::net::stop_for_tests();
        client::network_side() = client::NetworkSide{};
        // Every global that SetUp changed is put back to its default, and only then does the
        // server stop.
        client::member::set_servers(client::member::default_servers());
        client::web::set_service_port(80);
        client::web::set_time_limit_ms(30000);
        server->stop();
        ClientTest::TearDown();
    }

    // Answers come back by SendMessageW: the network thread can end only
    // once this thread has taken what it is sending.
    void settle() {
        // Pumps messages until the shared record shows no balance answer and no login answer
        // pending.
        pump_until([] {
            return client::shared_record().balance_pending == 0 &&
                   client::shared_record().login_pending == 0;
        });
    }

    void use_member_port(uint16_t port) {
        // Both member server entries, host and port, point at loopback on the given port.
        client::member::set_servers(client::member::Servers{"127.0.0.1", port, "127.0.0.1", port});
    }

    void load_skin() {
        // BasicControls must load before MarvaneOrvant. A failure prints the engine's collected
        // errors.
        ASSERT_EQ(DIDI_LoadSKP("BasicControls"), 0);
        ASSERT_EQ(DIDI_LoadSKP("MarvaneOrvant"), 0) << testing::PrintToString(kqui_test::errors());
    }

    // The program ends and starts again on the same machine: a fresh engine
    // and object, the same files and registry.
    void restart() {
        // The balance answer comes back by SendMessageW: the thread ends
        // only once this thread has taken it.
        settle();
        client::net::stop_for_tests();
        // Machine state and web state are reset, while the files and the registry stay as they
        // were.
        compat::reset_machine_state();
        client::web::reset_web_state();
        ASSERT_EQ(client::net::start(&client::shared_record()), 0);
        ASSERT_NO_FATAL_FAILURE(kqui_test::start_engine());
        // The environment is fetched from the new engine, and the object is registered in it
        // before the skin loads.
        env = KQLRT_GetEnv(0);
        ASSERT_EQ(client::register_script_object(env), 0);
        load_skin();
    }

    // Every helper finds its control by id in the "main" window.
    static HWND control(const char *id) { return KQUI_GetControl("main", id); }
    static std::string text(const char *id) {
        char16_t buffer[512] = {};
        // Reads at most 511 characters plus the terminator. WM_GETTEXT returns the count copied,
        // and that count sizes the string.
        LRESULT n = SendMessageW(control(id), WM_GETTEXT, 512, reinterpret_cast<LPARAM>(buffer));
        return compat::to_utf8(std::u16string(buffer, static_cast<size_t>(n)));
    }
    static void type(const char *id, const std::string &value) {
        std::u16string wide = compat::to_utf16(value);
        SendMessageW(control(id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()));
    }
    // BM_CLICK toggles a checkbox, so calling click on one flips it.
    static void click(const char *id) { SendMessageW(control(id), BM_CLICK, 0, 0); }
    static bool checked(const char *id) {
        return SendMessageW(control(id), BM_GETCHECK, 0, 0) == BST_CHECKED;
    }
    // shown tests bit value 2 and enabled tests bit value 1 of the state KQUI reports.
    static bool shown(const char *id) { return (KQUI_GetControlState(control(id)) & 2) != 0; }
    static bool enabled(const char *id) { return (KQUI_GetControlState(control(id)) & 1) != 0; }

    template <class Done>
    bool pump_until(Done done) {
        // quit_code receives the exit code if the loop quits while pumping, which the tray Exit
        // test checks.
        return client_test::pump_until(done, &quit_code);
    }
    bool pump_until_text(const char *id, const std::string &prefix) {
        // rfind(prefix, 0) == 0 tests whether the text starts with prefix. On timeout the failure
        // prints what the control actually held.
        bool ok = pump_until([&] { return text(id).rfind(prefix, 0) == 0; });
        EXPECT_TRUE(ok) << id << " shows \"" << text(id) << "\", not \"" << prefix << "\"";
        return ok;
    }
    size_t logins() const {
        size_t n = 0;
        for (const auto &p : server->packets()) {
            // Counts the packets with command 1, which the tests count as login attempts.
            n += p.command == 1;
        }
        return n;
    }
    // The node library's calls but the queries a refresh makes.
    static std::vector<std::string> node_calls() {
        std::vector<std::string> out;
        for (const std::string &c : rec().calls) {
            // Drops get_clientinfo, free_clientinfo and any call starting with "get_zephid",
            // leaving only calls that change the node.
            if (c != "get_clientinfo" && c != "free_clientinfo" && c.rfind("get_zephid", 0) != 0) {
                out.push_back(c);
            }
        }
        return out;
    }
    // The node set up in D:\Cache with a quota of 5 GiB.
    bool started_in_d_cache() const {
        return std::any_of(rec().calls.begin(), rec().calls.end(), [&](const std::string &c) {
            // Matches an init call that starts with "init 210 null 0 " plus the host path of
            // D:\Cache and ends with " 5368709120". That number is 5 × 2^30, and 11 is the length
            // of the ending, space included.
            return c.rfind("init 210 null 0 " + root.host("drives/d/Cache") + " ", 0) == 0 &&
                   c.size() > 11 && c.compare(c.size() - 11, 11, " 5368709120") == 0;
        });
    }
    bool recorded(const std::string &call) const {
        return std::find(rec().calls.begin(), rec().calls.end(), call) != rec().calls.end();
    }

    void sign_in(const char *name, const char *password, bool keep) {
        type("account", name);
        type("password", password);
        // Clicks the box only when its state differs from keep, since each click flips it.
        if (checked("remember") != keep) {
            click("remember");
        }
        click("signin");
    }
    void sign_in_alice(bool keep) {
        sign_in("alice", "s3cret pass", keep);
        // Waits for the state text to begin with "Node: Running".
        ASSERT_TRUE(pump_until_text("state", "Node: Running"));
    }

    std::string kept_file() const {
        return compat::testing::read_file(
            root.host("drives/c/Users/test/AppData/Roaming/orvanCofig.ini"));
    }

    std::unique_ptr<OperatorWeb> server;
    // -1 means the message loop has not quit yet.
    int quit_code = -1;
};

TEST_F(SkinUiTest, SignInFailuresAreShownInWordsAndASecondPressStartsNothing) {
    EXPECT_TRUE(shown("signin"));
    EXPECT_FALSE(shown("state"));
    struct Case {
        const char *name;
        const char *password;
        const char *message;
        // The counts add up across cases: the two empty fields are refused before any packet is
        // sent, then bob and the wrong password each cost one login.
        size_t logins;  // login packets the server saw by then
    };
    const Case cases[] = {
        {"", "x", "Enter your account name.", 0},
        {"alice", "", "Enter your password.", 0},
        {"bob", "s3cret pass", "Unknown account name.", 1},
        {"alice", "wrong", "Wrong password.", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + std::string("/") + c.password);
        sign_in(c.name, c.password, false);
        // Only cases that reach the server leave a request in flight, during which the button must
        // be disabled.
        if (c.logins > 0) {
            // Running: the button is disabled, so a second press is nothing.
            EXPECT_FALSE(enabled("signin")) << text("signin_message");
            click("signin");
        }
        ASSERT_TRUE(pump_until_text("signin_message", c.message));
        EXPECT_TRUE(enabled("signin"));
        EXPECT_EQ(logins(), c.logins);
    }
    EXPECT_FALSE(recorded("start"));
    EXPECT_TRUE(shown("signin"));
}

TEST_F(SkinUiTest, AnUnreachableMemberServerIsShownInWords) {
    // This server is started only to obtain a port and is stopped at once, so nothing listens on
    // that port when the member login tries it.
    OperatorWeb closed_probe(localnet::web::Options{});
    std::string error;
    ASSERT_TRUE(closed_probe.start(&error)) << error;
    uint16_t closed = closed_probe.port();
    closed_probe.stop();
    use_member_port(closed);
    sign_in("alice", "s3cret pass", false);
    ASSERT_TRUE(pump_until_text("signin_message", "The member server cannot be reached"));
    EXPECT_FALSE(recorded("start"));
}

TEST_F(SkinUiTest, SignInStartsTheNodeAndTheMainWindowShowsItsState) {
    // Traced through the texts checked below: 5120 B/s reads "5.0 KB/s", 2048 reads "2.0 KB/s", 10
    // << 30 reads "10 GiB" and 300 << 20 reads "300 MiB".
    rec().speeds[0] = 2048;  // deploy
    rec().speeds[1] = 5120;  // upload
    rec().quota = uint64_t{10} << 30;
    rec().used = uint64_t{300} << 20;
    sign_in_alice(false);
    EXPECT_TRUE(recorded("set_user_id 4242"));
    EXPECT_TRUE(recorded("start"));
    EXPECT_TRUE(shown("state"));
    EXPECT_FALSE(shown("signin"));
    EXPECT_EQ(text("user"), "Signed in as alice");
    EXPECT_EQ(text("state"), "Node: Running and connected");
    EXPECT_EQ(text("node_id"), "Node id: 590000000000000000000001");
    EXPECT_EQ(text("version"), std::string("Version: ") + KQVELMORA_TEST_VERSION);
    EXPECT_EQ(text("speeds"), "Upload 5.0 KB/s, deploy 2.0 KB/s");
    EXPECT_EQ(text("space"), "Space used: 300 MiB of 10 GiB");
    // The reward text comes later than the other fields, so the test pumps until it appears.
    ASSERT_TRUE(pump_until_text("reward", "Reward units: today "));
    // Not kept: the file holds no account.
    EXPECT_EQ(kept_file().find("account=\r\n") != std::string::npos, true) << kept_file();
}

// Enter presses each page's default button: Sign in, then Apply from any
// settings field; a node without a quota says so.
TEST_F(SkinUiTest, EnterPressesThePagesDefaultButtonAndNoQuotaReadsSo) {
    rec().quota = 0;
    type("account", "alice");
    type("password", "s3cret pass");
    // Enter in the password field acts as the Sign in button.
    SendMessageW(control("password"), WM_CHAR, VK_RETURN, 0);
    ASSERT_TRUE(pump_until_text("state", "Node: Running"));
    EXPECT_EQ(text("space"), "Space used: 0 MiB (no quota)");
    // Drive D must exist for the cache folder to be accepted.
    root.add_drive('d');
    click("settings");
    type("cache_folder", "D:\\Cache");
    type("quota", "7");
    SendMessageW(control("quota"), WM_CHAR, VK_RETURN, 0);
    EXPECT_EQ(text("settings_message"), "Settings applied.");
    // 7516192768 is 7 × 2^30, the quota of 7 typed in GiB.
    EXPECT_TRUE(std::any_of(rec().calls.begin(), rec().calls.end(), [](const std::string &c) {
        return c.rfind("init ", 0) == 0 && c.size() > 11 &&
               c.compare(c.size() - 11, 11, " 7516192768") == 0;
    })) << testing::PrintToString(rec().calls);
}

TEST_F(SkinUiTest, StartStopAndTheTrayMenu) {
    sign_in_alice(false);
    // Clearing the log makes node_calls show only what the button itself caused.
    rec().calls.clear();
    click("startstop");
    EXPECT_EQ(node_calls(), (std::vector<std::string>{"stop"}));
    EXPECT_EQ(text("state"), "Node: Stopped");
    EXPECT_EQ(text("startstop"), "Start");
    click("startstop");
    EXPECT_TRUE(recorded("start"));
    EXPECT_EQ(text("startstop"), "Stop");
    EXPECT_EQ(text("state").rfind("Node: Running", 0), 0u) << text("state");

    // The right click opens the menu at the cursor; Open shows the window.
    HWND tray = client::tray_window();
    ASSERT_NE(tray, nullptr);
    // 1025 is the tray icon's callback message, and the mouse event travels in lParam.
    SendMessageW(tray, 1025, 0, WM_RBUTTONUP);
    HWND open = KQUI_GetControl("tray_menu", "open");
    ASSERT_NE(open, nullptr);
    // ShowWindow calls on the main window are counted before Open, so exactly one more is expected
    // after it.
    size_t shows = 0;
    for (const auto &f : root.ui()) {
        shows += f[0] == "ShowWindow" && f[2] == "VelmoraCustom";
    }
    SendMessageW(open, BM_CLICK, 0, 0);
    EXPECT_EQ(KQUI_GetControl("tray_menu", "open"), nullptr);  // closed after the choice
    size_t after = 0;
    for (const auto &f : root.ui()) {
        after += f[0] == "ShowWindow" && f[2] == "VelmoraCustom";
    }
    EXPECT_EQ(after, shows + 1);
    // Exit stops the node, shuts it down, hides the icon and ends the loop.
    rec().calls.clear();
    SendMessageW(tray, 1025, 0, WM_RBUTTONUP);
    SendMessageW(KQUI_GetControl("tray_menu", "exit"), BM_CLICK, 0, 0);
    EXPECT_EQ(node_calls(), (std::vector<std::string>{"stop", "uninit"}));
    // Exit ends the message loop, which pump_until sees as quit_code leaving -1.
    ASSERT_TRUE(pump_until([&] { return quit_code != -1; }));
    EXPECT_EQ(quit_code, 0);
}

TEST_F(SkinUiTest, BadSettingsChangeNothingAndGoodOnesAreKeptScrambledAndReadBack) {
    root.add_drive('d');
    // keep is true, so the account is remembered and the restart below can sign in without typing.
    sign_in_alice(true);
    click("settings");
    EXPECT_TRUE(shown("apply"));
    EXPECT_EQ(text("quota"), "10");
    const std::string kept_before = kept_file();
    rec().calls.clear();
    struct Bad {
        const char *cache, *quota, *upload, *deploy, *message;
    };
    // Each row is checked by its message prefix. No row may call the node or change the kept file.
    const Bad bad[] = {
        {"", "5", "", "", "Choose a cache folder."},
        {"D:\\Cache", "five", "", "", "The disk quota must be a whole number"},
        {"D:\\Cache", "5", "fast", "", "The upload limit must be a whole number"},
        {"D:\\Cache", "5", "100", "-1", "The deploy limit must be a whole number"},
        {"Q:\\Nowhere", "5", "", "", "The cache folder cannot be created: Q:\\Nowhere"},
        {"D:\\Cache", "999999999", "", "", "The quota (999999999 GiB) is larger than the disk"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.message);
        type("cache_folder", b.cache);
        type("quota", b.quota);
        type("upload_limit", b.upload);
        type("deploy_limit", b.deploy);
        click("apply");
        EXPECT_EQ(text("settings_message").rfind(b.message, 0), 0u) << text("settings_message");
    }
    EXPECT_EQ(node_calls(), std::vector<std::string>{});  // the node as it was
    EXPECT_EQ(kept_file(), kept_before);

    type("cache_folder", "D:\\Cache");
    type("quota", "5");
    type("upload_limit", "100");
    // An empty deploy limit becomes -1 and an upload limit of 100 becomes 102400, which is 100 ×
    // 1024.
    type("deploy_limit", "");
    // Autostart starts unchecked, so this click turns it on, and Apply writes the Run value
    // checked below.
    click("autostart");
    click("apply");
    EXPECT_EQ(text("settings_message"), "Settings applied.");
    EXPECT_TRUE(started_in_d_cache()) << testing::PrintToString(rec().calls);
    EXPECT_TRUE(recorded("upload_speed 102400"));
    EXPECT_TRUE(recorded("deploy_speed -1"));
    HKEY run = nullptr;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                      KEY_READ, &run),
        ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(run, u"kqvelmora", nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(run);
    // Kept, and nothing of the account or the folder in clear text.
    const std::string kept = kept_file();
    EXPECT_NE(kept.find("quota=5\r\nupload=100\r\n"), std::string::npos) << kept;
    // None of these may appear in the kept file as plain text.
    for (const char *secret : {"s3cret", "alice", "Cache", "73336372"}) {
        EXPECT_EQ(kept.find(secret), std::string::npos) << secret << " in " << kept;
    }

    // The next start signs in with the kept account and the kept settings.
    const size_t logins_before = logins();
    rec().calls.clear();
    // restart keeps the files and the registry, so the kept account and settings are what the new
    // start uses.
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_TRUE(pump_until_text("state", "Node: Running"));
    EXPECT_EQ(logins(), logins_before + 1);
    EXPECT_TRUE(started_in_d_cache()) << testing::PrintToString(rec().calls);
    EXPECT_TRUE(recorded("upload_speed 102400"));
    EXPECT_EQ(text("account"), "alice");
    // After the restart the account name is filled in again, but the password field stays empty.
    EXPECT_EQ(text("password"), "");
    click("settings");
    EXPECT_EQ(text("cache_folder"), "D:\\Cache");
    EXPECT_EQ(text("quota"), "5");
    EXPECT_EQ(text("upload_limit"), "100");
    EXPECT_EQ(text("deploy_limit"), "");
    EXPECT_TRUE(checked("autostart"));
}

TEST_F(SkinUiTest, AnAutostartSignsInWithTheKeptAccountWithoutShowingTheWindow) {
    sign_in_alice(true);
    auto window_shows = [&] {
        size_t n = 0;
        for (const auto &f : root.ui()) {
            // Counts only ShowWindow calls whose fourth field is not "0", so calls that hide the
            // window are not counted.
            n += f[0] == "ShowWindow" && f[2] == "VelmoraCustom" && f[3] != "0";
        }
        return n;
    };
    const size_t shows = window_shows();
    EXPECT_GT(shows, 0u);  // a start by the user shows it
    rec().calls.clear();
    // --autorun is passed through KQ_CMDLINE for the restart only and is removed before pumping.
    setenv("KQ_CMDLINE", "--autorun", 1);
    restart();
    unsetenv("KQ_CMDLINE");
    ASSERT_TRUE(pump_until_text("state", "Node: Running"));
    EXPECT_TRUE(recorded("set_user_id 4242"));
    // The count stays where it was: an autostart signs in without showing the window.
    EXPECT_EQ(window_shows(), shows);
}

TEST_F(SkinUiTest, CheckForUpdatesFindsOneAndStartsTheUpdater) {
    // The check's own road (update.cfg beside the program, the description)
    // is the update tests'; here the network side answers "found" as it
    // would, without a file beside this test program.
    client::network_side().post_update_check = [](client::SharedRecord *shared) {
        shared->update_result = 0;
        std::snprintf(shared->update_version, sizeof shared->update_version, "99.0.0.1");
        std::snprintf(shared->update_force, sizeof shared->update_force, "0");
        if (shared->update_callback != nullptr) {
            shared->update_callback(0, shared->update_version, shared->update_force,
                                    shared->update_user_data);
        }
    };
    const std::u16string updater = u"C:\\Users\\test\\AppData\\Local\\Temp\\KQUpdate\\KQUpdate.exe";
    // Puts a stub at the updater's path under Temp.
    compat::testing::install_stub(updater);
    compat::testing::RootWaiter waiter{root};
    sign_in_alice(false);
    click("update");
    // The click alone produces this text, and the button is left enabled.
    EXPECT_EQ(text("update_message"), "Version 99.0.0.1 found; the updater starts.");
    EXPECT_TRUE(enabled("update"));
    // Handed to the updater, elevated.
    EXPECT_TRUE(pump_until([&] {
        for (const auto &line : root.calls()) {
            // Looks for a "runas" call whose first argument is the updater's path.
            if (line.size() > 1 && line[0] == "runas" && line[1] == compat::to_utf8(updater)) {
                return true;
            }
        }
        return false;
    })) << testing::PrintToString(root.calls());
}

}  // namespace
