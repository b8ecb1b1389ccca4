// The client's sign-in on Windows: kqvelmora.exe started as a user starts
// it, its sign-in window filled and pressed through the controls' own
// messages from this process, the member login against localnet's web
// service on port 80, and the node (the Windows zeph_client.dll inside the
// client) logging in to localnet's gateway with product 210.
#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "localnet/lib/mgr_gateway.h"
#include "localnet/lib/mgr_naming.h"
#include "localnet/lib/operator_web.h"
#include "windows_programs.h"

namespace {

using namespace std::chrono_literals;
namespace mgr = localnet::mgr;

struct Child {
    HWND hwnd;
    std::wstring cls;
    std::wstring text;
    LONG style;
    int id;
};

std::wstring window_text(HWND hwnd) {
    wchar_t buf[512] = {};
    SendMessageTimeoutW(hwnd, WM_GETTEXT, 511, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG,
                        5000, nullptr);
    return buf;
}

BOOL CALLBACK collect(HWND hwnd, LPARAM out) {
    wchar_t cls[64] = {};
    GetClassNameW(hwnd, cls, 63);
    reinterpret_cast<std::vector<Child> *>(out)->push_back(
        {hwnd, cls, window_text(hwnd), GetWindowLongW(hwnd, GWL_STYLE), GetDlgCtrlID(hwnd)});
    return TRUE;
}

std::vector<Child> children(HWND top) {
    std::vector<Child> out;
    EnumChildWindows(top, collect, reinterpret_cast<LPARAM>(&out));
    return out;
}

std::string describe(const std::vector<Child> &all) {
    std::string out;
    for (const Child &c : all) {
        char line[512];
        std::snprintf(line, sizeof line, "  %s id=%d style=%08lx visible=%d \"%s\"\n",
                      winclient::narrow(c.cls).c_str(), c.id, static_cast<unsigned long>(c.style),
                      IsWindowVisible(c.hwnd) ? 1 : 0, winclient::narrow(c.text).c_str());
        out += line;
    }
    return out;
}

// The first visible child whose class is cls and, for a button, whose text
// is text; for an edit, the one with or without ES_PASSWORD.
HWND find_control(const std::vector<Child> &all, const wchar_t *cls, const wchar_t *text,
                  bool password = false) {
    for (const Child &c : all) {
        if (!IsWindowVisible(c.hwnd) || lstrcmpiW(c.cls.c_str(), cls) != 0) {
            continue;
        }
        if (text != nullptr ? c.text == text : ((c.style & ES_PASSWORD) != 0) == password) {
            return c.hwnd;
        }
    }
    return nullptr;
}

std::wstring public_folder() {
    PWSTR folder = nullptr;
    std::wstring out;
    if (SHGetKnownFolderPath(FOLDERID_Public, 0, nullptr, &folder) == S_OK) {
        out = folder;
    }
    CoTaskMemFree(folder);
    return out;
}

constexpr uint8_t kNodeIdFirst = 0x59;  // the gateway's node id: 59 5A 5B ...

std::string node_id_hex() {
    std::string out;
    char two[3];
    for (int i = 0; i < 12; i++) {
        std::snprintf(two, sizeof two, "%02X", kNodeIdFirst + i);
        out += two;
    }
    return out;
}

// The operator's side: naming server and gateway (which answers the node's
// login with its node id and the start flag), the member login on port 80.
class ClientOnWindows : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(gateway_.start(&error)) << error;
        mgr::NamingAnswer answer;
        answer.port = gateway_.port();
        naming_ = std::make_unique<mgr::NamingServer>(answer);
        ASSERT_TRUE(naming_->start(&error)) << error;
        localnet::web::Options options;
        options.port = 80;
        options.accounts.push_back({"alice", "s3cret pass", 4242, "Alice"});
        web_ = std::make_unique<localnet::web::OperatorWeb>(options);
        ASSERT_TRUE(web_->start(&error)) << error;
        ASSERT_EQ(web_->port(), 80) << "port 80 is taken";
        gateway_thread_ = std::thread([this] { serve_gateway(); });

        // The node's settings: the naming server is localnet's.
        const std::wstring profiles =
            public_folder() + L"\\Quillon Network\\ZEPH_KERNEL\\zeph_210\\Profiles";
        cfg_ = profiles + L"\\zeph.cfg";
        ASSERT_TRUE(winclient::write_file(
            cfg_, "[dmgr]\nzeph_dns_server_host=127.0.0.1\nzeph_dns_server_port=" +
                      std::to_string(naming_->port()) + "\n"));
        installed_ = winclient::install_product(KQ_PRODUCT_TREE);
        ASSERT_FALSE(installed_.program.empty()) << "the product's files were not copied";
    }

    void TearDown() override {
        winclient::end_processes(winclient::processes_named(L"KQVelmora.exe"));
        stop_ = true;
        if (gateway_thread_.joinable()) {
            gateway_thread_.join();
        }
        naming_->stop();
        web_->stop();
    }

    void serve_gateway() {
        while (!stop_) {
            std::unique_ptr<mgr::GatewayConnection> c = gateway_.accept(200ms);
            if (!c) {
                continue;
            }
            mgr::Bytes id(12);
            for (size_t i = 0; i < id.size(); i++) {
                id[i] = static_cast<uint8_t>(kNodeIdFirst + i);
            }
            c->send(2,
                    {mgr::bytes(1, id), mgr::u64(2, 0x1122334455667788ull), mgr::u8(3, 1),
                     mgr::u16(4, 0), mgr::bytes(5, mgr::Bytes(16, 0x5A)), mgr::u32(6, 0)},
                    false);
            {
                std::lock_guard<std::mutex> hold(lock_);
                logins_.push_back(c->login());
            }
            // The connection stays while the node pings it.
            while (!stop_ && c->open()) {
                c->next(200ms);
            }
        }
    }

    std::vector<mgr::Message> logins() {
        std::lock_guard<std::mutex> hold(lock_);
        return logins_;
    }

    mgr::Gateway gateway_;
    std::unique_ptr<mgr::NamingServer> naming_;
    std::unique_ptr<localnet::web::OperatorWeb> web_;
    std::thread gateway_thread_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<mgr::Message> logins_;
    std::wstring cfg_;
    winclient::Installed installed_;
};

TEST_F(ClientOnWindows, SignInStartsTheNodeWhichLogsInToTheGatewayWithProduct210) {
    // The client as a user starts it.
    HANDLE client = winclient::start_as_user(installed_.program);
    ASSERT_NE(client, nullptr) << GetLastError();
    HWND top = nullptr;
    ASSERT_TRUE(winclient::wait_until(
        [&] { return (top = FindWindowW(nullptr, L"VelmoraCustom")) != nullptr; }, 30s))
        << "no window titled VelmoraCustom";

    // The sign-in page, filled and pressed as a user would, through the
    // controls' messages.
    HWND account = nullptr, password = nullptr, sign_in = nullptr;
    ASSERT_TRUE(winclient::wait_until(
        [&] {
            std::vector<Child> all = children(top);
            account = find_control(all, L"Edit", nullptr, false);
            password = find_control(all, L"Edit", nullptr, true);
            sign_in = find_control(all, L"Button", L"Sign in");
            return account != nullptr && password != nullptr && sign_in != nullptr;
        },
        30s))
        << describe(children(top));
    SendMessageW(account, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"alice"));
    SendMessageW(password, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"s3cret pass"));
    SendMessageW(sign_in, BM_CLICK, 0, 0);

    // The member login reached the web service with the typed account.
    ASSERT_TRUE(winclient::wait_until([&] { return !web_->packets().empty(); }, 30s))
        << describe(children(top));
    EXPECT_EQ(web_->packets().front().user_name, "alice");
    EXPECT_TRUE(web_->packets().front().credential_ok);

    // The node inside the client logged in: product 210, the member's id.
    ASSERT_TRUE(winclient::wait_until([&] { return !logins().empty(); }, 60s))
        << "no gateway login; the window shows:\n"
        << describe(children(top)) << "naming requests: " << naming_->requests().size();
    const mgr::Message login = logins().front();
    ASSERT_NE(login.find(4), nullptr);
    EXPECT_EQ(mgr::as_uint(*login.find(4)).value_or(0), 210u);
    ASSERT_NE(login.find(2), nullptr);
    EXPECT_EQ(mgr::as_str(*login.find(2)).value_or(""), "4242");

    // The node keeps the gateway's id, and the main page shows it.
    EXPECT_TRUE(winclient::wait_until(
        [&] {
            return winclient::read_file(cfg_).find("zeph_id=" + node_id_hex()) != std::string::npos;
        },
        30s))
        << winclient::read_file(cfg_);
    EXPECT_NE(winclient::read_file(cfg_).find("peerid="), std::string::npos);
    EXPECT_TRUE(winclient::wait_until(
        [&] { return describe(children(top)).find(node_id_hex()) != std::string::npos; }, 30s))
        << describe(children(top));
    EXPECT_EQ(find_control(children(top), L"Button", L"Sign in"), nullptr)
        << "the sign-in page still shows";

    EXPECT_EQ(WaitForSingleObject(client, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the client ended";
    CloseHandle(client);
}

}  // namespace
