// The download: exact bytes on 200; 2 when the server cannot be reached; 5
// for another status, a short body or a name that would leave the temporary
// folder, with nothing left behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "auto_updater.h"
#include "http_server.h"
#include "kqwin32/testing.h"
#include "updater_testing.h"

namespace {

using compat::testing::HttpReply;
using compat::testing::HttpServer;
using compat::testing::ScopedMachineRoot;
using kqupdate::CAutoUpdater;
using updater_test::record_for;

// Each test gets its own machine root and local HTTP server; root is declared before server, so it
// is built first and destroyed last.
class DownloadTest : public ::testing::Test {
  protected:
    // Builds an updater from a type-1 record for the URL and returns the code from download(). The
    // updater is destroyed at return, so a later temp_files() check sees what it left behind.
    int download(const std::string &url) {
        CAutoUpdater updater(record_for(url, 1));
        return updater.download();
    }
    // Names every entry below the temporary folder, recursing into subfolders. The error_code
    // overload makes a missing folder yield an empty list instead of throwing.
    std::vector<std::string> temp_files() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto &e : std::filesystem::recursive_directory_iterator(
                 root.host(updater_test::kTempHost), ec)) {
            out.push_back(e.path().filename().string());
        }
        return out;
    }

    ScopedMachineRoot root;
    HttpServer server;
};

// The 100000-byte body goes out in pieces of 1000 bytes, so the download must join 100 reads. The
// saved file takes its name from the URL's last segment.
TEST_F(DownloadTest, TheBodyLandsInTheTemporaryFolderByteForByte) {
    std::string body = HttpServer::generated(0, 100000);
    HttpReply pieces = updater_test::reply(body);
    pieces.piece_size = 1000;
    server.route("/up/KQVelmora_2.zip", pieces);
    CAutoUpdater updater(record_for(server.url("/up/KQVelmora_2.zip"), 1));
    ASSERT_EQ(updater.download(), kqupdate::kDownloadOk);
    EXPECT_EQ(updater.package_path(), u"C:\\Users\\test\\AppData\\Local\\Temp\\KQVelmora_2.zip");
    EXPECT_EQ(compat::testing::read_file(
                  root.host(std::string(updater_test::kTempHost) + "/KQVelmora_2.zip")),
              body);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("User-Agent"), "AutoUpdateAgent");
    EXPECT_EQ(updater.program_name(), u"KQVelmora.exe");
    EXPECT_EQ(updater.program_folder(), updater_test::kProgramFolder);
}

TEST_F(DownloadTest, FailuresLeaveNothingBehind) {
    server.route("/error.zip", updater_test::reply("x", 500));
    HttpReply short_body = updater_test::reply("only this");
    // The reply declares 5000 bytes but sends only the 9 of "only this", so the body ends short.
    short_body.content_length = 5000;
    server.route("/short.zip", short_body);
    HttpReply reset = updater_test::reply(HttpServer::generated(0, 200000));
    // Sends 200000 of a declared 400000 bytes, then resets the connection mid-body.
    reset.content_length = 400000;
    reset.reset = true;
    server.route("/reset.zip", reset);
    server.set_default(updater_test::reply("no", 404));
    // A loopback port with nothing listening, so the connection itself fails and the expected code
    // is kDownloadCannotOpen rather than kDownloadFailed.
    std::string refused =
        "http://127.0.0.1:" + std::to_string(compat::testing::closed_loopback_port()) + "/p.zip";
    struct Case {
        std::string url;
        int expected;
    } cases[] = {
        {server.url("/missing.zip"), kqupdate::kDownloadFailed},
        {server.url("/error.zip"), kqupdate::kDownloadFailed},
        {server.url("/short.zip"), kqupdate::kDownloadFailed},
        {server.url("/reset.zip"), kqupdate::kDownloadFailed},
        {refused, kqupdate::kDownloadCannotOpen},
        {server.url("/dir/"), kqupdate::kDownloadFailed},
        {server.url("/..%5C..\\x.exe"), kqupdate::kDownloadFailed},
        {server.url("/a:b"), kqupdate::kDownloadFailed},
        {server.url("/.."), kqupdate::kDownloadFailed},
        {server.url("/q.zip?x=1"), kqupdate::kDownloadFailed},
        {"no-slash-name", kqupdate::kDownloadCannotOpen},
    };
    size_t requests_for_bad_names = 0;
    for (const Case &c : cases) {
        size_t before = server.requests().size();
        EXPECT_EQ(download(c.url), c.expected) << c.url;
        EXPECT_TRUE(temp_files().empty()) << c.url;
        // Only URLs with a backslash or "a:b" count here. These name files the updater must
        // refuse, so any request made during these cases adds to the total checked below.
        if (c.url.find('\\') != std::string::npos || c.url.find("a:b") != std::string::npos) {
            requests_for_bad_names += server.requests().size() - before;
        }
    }
    // A refused name is refused before any request is made.
    EXPECT_EQ(requests_for_bad_names, 0u);
    // Walks the whole root, not just the temporary folder, so an x.exe written anywhere by a path
    // escape would show up.
    std::vector<std::string> all = updater_test::tree(root.path());
    for (const std::string &path : all) {
        EXPECT_EQ(path.find("x.exe"), std::string::npos) << path;
    }
}

// Takes the text after the last slash as the package name. It rejects an empty name, dot-only
// names, reserved and control characters, and names over 256 characters: 256 passes, 257 fails.
TEST(PackageNameTest, OnlyPlainNamesAreTaken) {
    std::u16string name;
    EXPECT_TRUE(kqupdate::package_name_from_url(u"http://h/a/b/KQ_1.0.cab", name));
    EXPECT_EQ(name, u"KQ_1.0.cab");
    for (std::u16string_view bad :
         {u"http://h/", u"http://h/a/..", u"http://h/a/.", u"http://h/...", u"http://h/a\\b.zip",
          u"http://h/a:b", u"http://h/a*b", u"http://h/a\"b", u"http://h/a<b", u"http://h/a>b",
          u"http://h/a|b", u"http://h/a?b", u"http://h/a\x01z"}) {
        EXPECT_FALSE(kqupdate::package_name_from_url(bad, name)) << compat::to_utf8(bad);
    }
    EXPECT_TRUE(kqupdate::package_name_from_url(u"http://h/" + std::u16string(256, u'n'), name));
    EXPECT_FALSE(kqupdate::package_name_from_url(u"http://h/" + std::u16string(257, u'n'), name));
}

}  // namespace
