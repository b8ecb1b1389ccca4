// The update on Windows: the client's own hand-over (its updater files copied
// into Temp\KQUpdate, KQUpdate started with "runas" and the client's command
// line), KQUpdate's skin driving the download from localnet's web service,
// the running client ended by its process id, the ZIP unpacked into the
// program folder and the client started again from there.
#include <gtest/gtest.h>
#include <windows.h>
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "localnet/lib/operator_web.h"
#include "update_check.h"
#include "windows_programs.h"

namespace {

using namespace std::chrono_literals;
using winclient::wide;

constexpr wchar_t kClientMutex[] = L"VelmoraCustom12321";

struct Entry {
    std::string name;  // ending in "/": a folder
    std::string data;
};

// The archive's bytes, deflated entries written by minizip.
std::string make_zip(const std::vector<Entry> &entries) {
    const std::wstring path = winclient::temp_folder() + L"\\fixture.zip";
    zipFile zf = zipOpen64(winclient::narrow(path).c_str(), APPEND_STATUS_CREATE);
    if (zf == nullptr) {
        return {};
    }
    for (const Entry &e : entries) {
        zip_fileinfo info{};
        zipOpenNewFileInZip(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                            Z_DEFAULT_COMPRESSION);
        if (!e.data.empty()) {
            zipWriteInFileInZip(zf, e.data.data(), static_cast<unsigned>(e.data.size()));
        }
        zipCloseFileInZip(zf);
    }
    zipClose(zf, nullptr);
    std::string bytes = winclient::read_file(path);
    DeleteFileW(path.c_str());
    return bytes;
}

std::u16string u16(const std::wstring &text) {
    return std::u16string(text.begin(), text.end());
}

class UpdaterOnWindows : public ::testing::Test {
  protected:
    void SetUp() override {
        installed_ = winclient::install_product(KQ_PRODUCT_TREE);
        ASSERT_FALSE(installed_.program.empty()) << "the product's files were not copied";
        original_client_ = winclient::read_file(installed_.program);
        ASSERT_FALSE(original_client_.empty());
    }

    void TearDown() override {
        winclient::end_processes(winclient::processes_named(L"KQUpdate.exe"));
        winclient::end_processes(winclient::processes_named(L"KQVelmora.exe"));
        if (web_) {
            web_->stop();
        }
    }

    // localnet's web service serving package for any GET; its URL.
    std::string serve(const std::string &package, const std::string &name) {
        localnet::web::Options options;
        options.description = package;
        web_ = std::make_unique<localnet::web::OperatorWeb>(options);
        std::string error;
        if (!web_->start(&error)) {
            ADD_FAILURE() << "web service: " << error;
            return {};
        }
        return "http://127.0.0.1:" + std::to_string(web_->port()) + "/" + name;
    }

    // The client's hand-over, as "DoUpdate" runs it; then waits for the
    // updater it started to end (bounded).
    bool hand_over(const std::string &url) {
        client::update::UpdateRecord record{};
        std::snprintf(record.update_file_url, sizeof record.update_file_url, "%s", url.c_str());
        std::snprintf(record.type, sizeof record.type, "1");
        if (!client::update::start_updater(record, u16(installed_.program))) {
            ADD_FAILURE() << "the updater was not started";
            return false;
        }
        std::vector<DWORD> updaters;
        if (!winclient::wait_until(
                [&] { return !(updaters = winclient::processes_named(L"KQUpdate.exe")).empty(); },
                20s)) {
            ADD_FAILURE() << "no KQUpdate.exe process";
            return false;
        }
        updater_image_ = winclient::image_path(updaters.front());
        updater_line_ = winclient::command_line(updaters.front());
        if (!winclient::wait_until(
                [] { return winclient::processes_named(L"KQUpdate.exe").empty(); }, 90s)) {
            ADD_FAILURE() << "KQUpdate.exe did not end";
            return false;
        }
        return true;
    }

    winclient::Installed installed_;
    std::string original_client_;
    std::unique_ptr<localnet::web::OperatorWeb> web_;
    std::wstring updater_image_;
    std::wstring updater_line_;
};

TEST_F(UpdaterOnWindows, ReplacesTheRunningClientAndStartsItAgainFromTheProgramFolder) {
    // The new client: the same program with bytes after its image, which
    // Windows ignores, so the replaced file is told apart from the old one.
    const std::string new_client = original_client_ + std::string("\0update 1.2.0.21", 16);
    const std::string url = serve(make_zip({{"KQVelmora.exe", new_client},
                                            {"update.cfg", "url:http://127.0.0.1:8080/v2\r\n"},
                                            {"notes/", ""},
                                            {"notes/1.2.0.21.txt", "what changed"}}),
                                  "kqvelmora_1.2.0.21.zip");
    ASSERT_FALSE(url.empty());

    // The client as a user starts it.
    HANDLE client = winclient::start_as_user(installed_.program);
    ASSERT_NE(client, nullptr) << GetLastError();
    const DWORD old_pid = GetProcessId(client);
    ASSERT_TRUE(winclient::wait_until([] { return winclient::mutex_exists(kClientMutex); }, 30s))
        << "the client did not take its single-instance mutex";

    ASSERT_TRUE(hand_over(url));

    // Started from its copy with the client's command line.
    const std::wstring updater_folder = winclient::temp_folder() + L"\\KQUpdate";
    EXPECT_EQ(lstrcmpiW(updater_image_.c_str(), (updater_folder + L"\\KQUpdate.exe").c_str()), 0)
        << winclient::narrow(updater_image_);
    EXPECT_NE(updater_line_.find(L" -url \"" + wide(url) + L"\" -type \"1\" -exe \"" +
                                 installed_.program + L"\" -skp \"" + updater_folder + L"\""),
              std::wstring::npos)
        << winclient::narrow(updater_line_);

    // The old client ended by its id; the package's files in place.
    EXPECT_EQ(WaitForSingleObject(client, 0), WAIT_OBJECT_0) << "the old client runs on";
    CloseHandle(client);
    EXPECT_TRUE(winclient::read_file(installed_.program) == new_client)
        << "the program file is not the package's";
    EXPECT_EQ(winclient::read_file(installed_.folder + L"update.cfg"),
              "url:http://127.0.0.1:8080/v2\r\n");
    EXPECT_EQ(winclient::read_file(installed_.folder + L"notes\\1.2.0.21.txt"), "what changed");
    EXPECT_FALSE(winclient::exists(winclient::temp_folder() + L"\\kqvelmora_1.2.0.21.zip"))
        << "the package was not deleted";

    // One new client, from the program folder, started by its path alone.
    std::vector<DWORD> clients;
    ASSERT_TRUE(winclient::wait_until(
        [&] { return !(clients = winclient::processes_named(L"KQVelmora.exe")).empty(); }, 20s))
        << "no client after the update";
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_NE(clients.front(), old_pid);
    EXPECT_EQ(lstrcmpiW(winclient::image_path(clients.front()).c_str(), installed_.program.c_str()),
              0)
        << winclient::narrow(winclient::image_path(clients.front()));
    const std::wstring line = winclient::command_line(clients.front());
    // No arguments: the path alone (Windows passes it as given, Wine quotes it).
    EXPECT_TRUE(line == installed_.program || line == L"\"" + installed_.program + L"\"")
        << winclient::narrow(line);
    EXPECT_TRUE(winclient::wait_until([] { return winclient::mutex_exists(kClientMutex); }, 30s))
        << "the restarted client did not take its single-instance mutex";
    ASSERT_TRUE(web_->wait_requests(1, 1s));
    EXPECT_EQ(web_->requests().front().method, "GET");
}

// An entry that leads out of the program folder refuses the whole package
// before anything is written; the client is not started again.
TEST_F(UpdaterOnWindows, APackageWithAnEntryLeavingTheProgramFolderWritesNothing) {
    const std::vector<std::wstring> before = winclient::tree(installed_.root);
    const std::string url = serve(make_zip({{"update.cfg", "url:http://127.0.0.1:8080/v2\r\n"},
                                            {"KQVelmora.exe", "not a program"},
                                            {"../escaped.txt", "outside"}}),
                                  "kqvelmora_1.2.0.21.zip");
    ASSERT_FALSE(url.empty());

    ASSERT_TRUE(hand_over(url));

    EXPECT_EQ(winclient::tree(installed_.root), before);
    EXPECT_TRUE(winclient::read_file(installed_.program) == original_client_)
        << "the program file was replaced";
    EXPECT_FALSE(winclient::exists(installed_.root + L"\\escaped.txt"));
    EXPECT_TRUE(winclient::processes_named(L"KQVelmora.exe").empty());
    // The download itself ran.
    EXPECT_TRUE(web_->wait_requests(1, 1s));
}

}  // namespace
