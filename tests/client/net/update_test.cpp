// The update check against a loopback server and the updater start with
// the recording stub standing in for the updater.
#include <cstring>

#include "command_line.h"
#include "http_server.h"
#include "kqwin32/files.h"
#include "kqwin32/paths.h"
#include "kqwin32/testing_programs.h"
#include "kqwin32/text.h"
#include "kqwin32/wininet.h"
#include "net_testing.h"
#include "update_check.h"

namespace {

using namespace client::update;
using compat::testing::HttpReply;
using compat::testing::HttpServer;

// The fixture gives each test a fresh WinINet session, a zeroed UpdateRecord, the folder
// C:\Program that holds update.cfg, and a loopback HttpServer.
class UpdateCheck : public client_net_test::NetTest {
  protected:
    void SetUp() override {
        NetTest::SetUp();
        session =
            InternetOpenW(u"AutoUpdateAgent", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
        ASSERT_NE(session, nullptr);
        DWORD limit = 500;
        // A 500 ms receive limit keeps the cut-body case from waiting long for bytes that never
        // come.
        InternetSetOptionW(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &limit, sizeof limit);
        std::memset(&record, 0, sizeof record);
        compat::testing::make_dirs(*compat::win32_to_host(u"C:\\Program"));
    }
    void TearDown() override {
        InternetCloseHandle(session);
        NetTest::TearDown();
    }
    void write_config(const std::string &text) {
        compat::testing::write_file(*compat::win32_to_host(u"C:\\Program\\update.cfg"), text);
    }
    int32_t check(const char *version = "1.0.0.9") {
        return check_update(session, version, u"C:\\Program\\", &record);
    }

    HINTERNET session = nullptr;
    UpdateRecord record;
    HttpServer server;
};

TEST_F(UpdateCheck, ResultCodes) {
    HttpReply description;
    description.body =
        "new_version: 1.0.0.10\r\nupdate_file_url: http://h/kq-type-a/p.zip\r\ntype: 1\r\n"
        "force_update: 1\r\n";
    server.route("/desc", description);
    HttpReply huge = description;
    huge.body = "new_version: 1.0.0.99999999999\r\n";
    server.route("/huge", huge);
    HttpReply injected = description;
    injected.body = "new_version: 2.0\r\nupdate_file_url: http://h/\" -exe \"C:\\evil.exe\r\n";
    server.route("/injected", injected);
    HttpReply cut = description;
    cut.content_length = 500;
    server.route("/cut", cut);

    // Only the last url line, /desc, is fetched, so the unrouted /nothing never matters.
    write_config("url: " + server.url("/nothing") + "\nurl: " + server.url("/desc") + "\n");
    EXPECT_EQ(check(), 0);
    EXPECT_STREQ(record.new_version, "1.0.0.10");
    EXPECT_STREQ(record.force_update, "1");
    EXPECT_STREQ(record.update_file_url, "http://h/kq-type-a/p.zip");
    // The fetched description is kept byte for byte in the user's temp folder.
    std::string saved =
        compat::testing::read_file(*compat::win32_to_host(u"C:\\Users\\test\\AppData\\Local\\Temp\\"
                                                          u"kqloader_update.config"));
    EXPECT_EQ(saved, description.body);
    // An equal version gives 7, the same code as any version not newer.
    EXPECT_EQ(check("1.0.0.10"), 7);

    // A 404 and a body shorter than its Content-Length of 500 give 3. An overflowing version part
    // or a quoted URL gives 7, and a closed port gives 2.
    struct Case {
        std::string config;
        int32_t result;
    } cases[] = {
        {"url: " + server.url("/missing"), 3},
        {"url: " + server.url("/cut"), 3},
        {"url: " + server.url("/huge"), 7},
        {"url: " + server.url("/injected"), 7},
        {"url: http://127.0.0.1:" + std::to_string(compat::testing::closed_loopback_port()) + "/",
         2},
    };
    for (const Case &c : cases) {
        write_config(c.config);
        EXPECT_EQ(check(), c.result) << c.config;
    }
    // After the injected case the record's URL is empty, so a rejected description leaves nothing
    // for start_updater to launch.
    EXPECT_STREQ(record.update_file_url, "");  // the injected one was cleared

    // With the network reported down, or with no session at all, the check returns 1.
    root.set_fact("network", "connected", "0");
    write_config("url: " + server.url("/desc"));
    EXPECT_EQ(check(), 1);
    EXPECT_EQ(check_update(nullptr, "1.0", u"C:\\Program\\", &record), 1);
}

// start_updater copies the updater and the neighbour files that exist into temp\KQUpdate, then
// launches it once through runas with quoted switches.
TEST_F(UpdateCheck, TheUpdaterGetsItsFilesAndTheExactParameters) {
    compat::testing::RootWaiter waiter{root};
    compat::testing::install_stub(u"C:\\Product\\Program\\KQUpdate.exe");
    compat::testing::write_file(*compat::win32_to_host(u"C:\\Product\\Program\\minizip.dll"), "mz");
    compat::testing::make_dirs(*compat::win32_to_host(u"C:\\Product\\skp"));
    compat::testing::write_file(*compat::win32_to_host(u"C:\\Product\\skp\\LiveUpdate.skp"),
                                "skin");
    std::strcpy(record.update_file_url, "http://h/kq-type-a/p.zip");
    std::strcpy(record.type, "1");
    const std::u16string program = u"C:\\Product\\Program\\kqvelmora.exe";
    ASSERT_TRUE(start_updater(record, program));

    const std::string temp = "C:\\Users\\test\\AppData\\Local\\Temp";
    // -path is the program path followed by \..\.., two levels above the executable. The line ends
    // with silent "1" and a space.
    const std::string expected =
        " -url \"http://h/kq-type-a/p.zip\" -type \"1\" -exe "
        "\"C:\\Product\\Program\\kqvelmora.exe\" -skp \"" +
        temp +
        "\\KQUpdate\" -path \"C:\\Product\\Program\\kqvelmora.exe"
        "\\..\\..\" silent \"1\" ";
    // Only runas calls count here; other recorded calls are ignored.
    std::vector<std::vector<std::string>> runas;
    for (auto &line : root.calls()) {
        if (!line.empty() && line[0] == "runas") {
            runas.push_back(line);
        }
    }
    ASSERT_EQ(runas.size(), 1u);
    EXPECT_EQ(runas[0][1], temp + "\\KQUpdate\\KQUpdate.exe");
    EXPECT_EQ(runas[0][2], expected);
    // The updater's own rule reads the five values back.
    std::u16string line = compat::to_utf16(expected);
    // switch_value must return each quoted value unchanged, so the writer's quoting and the
    // reader's parsing agree.
    EXPECT_EQ(kqupdate::switch_value(line, u"-url"), u"http://h/kq-type-a/p.zip");
    EXPECT_EQ(kqupdate::switch_value(line, u"-type"), u"1");
    EXPECT_EQ(kqupdate::switch_value(line, u"-exe"), program);
    EXPECT_EQ(kqupdate::switch_value(line, u"-skp"), compat::to_utf16(temp + "\\KQUpdate"));
    EXPECT_EQ(kqupdate::switch_value(line, u"-path"), program + u"\\..\\..");
    // Present files copied, missing ones skipped.
    EXPECT_EQ(compat::testing::read_file(
                  *compat::win32_to_host(compat::to_utf16(temp + "\\KQUpdate\\minizip.dll"))),
              "mz");
    EXPECT_EQ(compat::testing::read_file(
                  *compat::win32_to_host(compat::to_utf16(temp + "\\KQUpdate\\LiveUpdate.skp"))),
              "skin");
    // zlib1.dll, absent from the program folder, is not created in the copy.
    EXPECT_EQ(GetFileAttributesW(compat::to_utf16(temp + "\\KQUpdate\\zlib1.dll").c_str()),
              INVALID_FILE_ATTRIBUTES);

    // A quote in any value starts nothing.
    std::strcpy(record.type, "1\" -silent \"1");
    // A quote in type or in the program path refuses to start, so the runas count stays at the
    // single earlier launch.
    EXPECT_FALSE(start_updater(record, program));
    std::strcpy(record.type, "1");
    EXPECT_FALSE(start_updater(record, u"C:\\Pro\"duct\\kqvelmora.exe"));
    size_t runs = 0;
    for (auto &l : root.calls()) {
        runs += !l.empty() && l[0] == "runas";
    }
    EXPECT_EQ(runs, 1u);
}

}  // namespace
