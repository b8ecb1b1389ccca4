// ZEPH.OBJ's commands through real scripts: result counts and values, local
// files, the registry, folders, and the commands whose network side is
// absent in this build.
#include <sys/stat.h>
#include <unistd.h>

#include "client_testing.h"
#include "client_text.h"
#include "kqwin32/registry_dump.h"
#include "kqwin32/windows.h"
#include "local_commands.h"

namespace {

using client_test::ClientTest;
using compat::testing::read_file;
using compat::testing::write_file;

struct Case {
    const char *call;
    // Each expected line is the count of returned values, then each value, as show() logs them.
    const char *expect;  // "<count> <values...>"
};

TEST_F(ClientTest, CommandTableCountsAndValues) {
    // Misspelt or differently cased names, a number as the name, and a wrong argument type all
    // give a single nil. "0" means the command returned nothing.
    const Case cases[] = {
        {R"(Z:Call("IsNumber", ""))", "1 1"},
        {R"(Z:Call("IsNumber", "007"))", "1 1"},
        {R"(Z:Call("IsNumber", "12a"))", "1 0"},
        {R"(Z:Call("IsNumber", "一"))", "1 0"},
        {R"(Z:Call("IsNumber", "1\0002"))", "1 0"},
        {R"(Z:Call("NoSuchCommand"))", "1 nil"},
        {R"(Z:Call("isnumber", "1"))", "1 nil"},
        {R"(Z:Call("DoStart "))", "1 nil"},
        {R"(Z:Call(12))", "1 nil"},
        {R"(Z:Call("AutoRun", 2))", "1 nil"},
        {R"(Z:Call("GetMetrics"))", "2 1366 768"},
        {R"(Z:Call("CheckUpdate"))", "0"},
        {R"(Z:Call("DoUpdate"))", "0"},
        {R"(Z:Call("DesRun", Z:Call("DesRun", "cache-D:/x", 1), 0))", "1 cache-D:/x"},
        {R"(Z:Call("DesRun", " ", 1) == " " )", "1 false"},
        {R"(Z:Call("DoStop"))", "1 0"},
        {R"(Z:Call("DoLogout"))", "1 0"},
        {R"(Z:Call("DoAnsyLogin"))", "1 -1"},
        {R"(Z:Call("DoAnsyLogin", {userName = "", userPwd = "x"}))", "1 1006"},
        {R"(Z:Call("DoAnsyLogin", {userName = "ann", userPwd = ""}))", "1 1012"},
        {R"(Z:Call("DoAnsyLogin", {userName = "ann", userPwd = "pw"}))", "1 1008"},
        {R"(Z:Call("DoAnsyGetOrvan"))", "1 -1"},
        {R"(Z:Call("GetAutorunState"))", "1 0"},
        {R"(Z:Call("UpLoadInfo", {ZephId = "0"}))", "0"},
        {R"(Z:Call("SetLinkNumber", 1e30))", "0"},
        {R"(Z:Add("text", 41))", "1 42"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(lua1(std::string("show(") + c.call + ")"), c.expect) << c.call;
    }
    // Without a network side nothing was left pending, and nothing was sent.
    EXPECT_EQ(client::shared_record().login_pending, 0);
    EXPECT_EQ(client::shared_record().upload_info[0], '\0');
    // 1e30 reaches the node library clamped to INT32_MAX, as clamp_to_i32 below shows.
    EXPECT_EQ(client_test::rec().calls.back(), "link_number 2147483647");
}

TEST_F(ClientTest, SilentStartIsReportedOnce) {
    client::set_silent_start(true);
    // The first query after set_silent_start(true) reports 1 and the second reports 0, so reading
    // the flag consumes it.
    EXPECT_EQ(lua1(R"(show(Z:Call("GetAutorunState"), Z:Call("GetAutorunState")))"), "2 1 0");
}

TEST_F(ClientTest, UploadInfoFormatsTheBodyUnlessTheNodeIdIsZero) {
    // The fields appear in a fixed order with the exact spacing shown; the earlier ZephId "0" case
    // left upload_info empty.
    lua(R"(Z:Call("UpLoadInfo", {pr_version = "1.2", lib_version = "0.210.2.43041",
           link_number = 30, ZephId = "5900000000000000000001"}))");
    EXPECT_STREQ(client::shared_record().upload_info,
                 "{\"pr_version\": \"1.2\", \"lib_version\":\"0.210.2.43041\", "
                 "\"link_number\":\"30\", \"ZephId\":\"5900000000000000000001\" }");
}

TEST_F(ClientTest, FieldsOverTheirBuffersAreCut) {
    // The test plays the network side: it takes what the command staged.
    client::network_side().stage_login = [](client::SharedRecord *shared) -> int32_t {
        shared->login_pending = 1;
        return 0;
    };
    EXPECT_EQ(
        lua1(R"(show(Z:Call("DoAnsyLogin", {userName = string.rep("u", 100), userPwd = "p"})))"),
        "1 0");
    EXPECT_EQ(std::string(client::shared_record().login_user_name), std::string(63, 'u'));
    EXPECT_STREQ(client::shared_record().login_password, "p");
    // login_pending is still 1 from the first call when this second login returns 1018.
    EXPECT_EQ(lua1(R"(show(Z:Call("DoAnsyLogin", {userName = "a", userPwd = "p"})))"), "1 1018");
    // The default network side is restored so that later cases run without one.
    client::network_side() = client::NetworkSide{};
    // NaN maps to 0, out-of-range values saturate, and fractions truncate toward zero, so -7.9
    // gives -7.
    EXPECT_EQ(client::clamp_to_i32(0.0 / 0.0), 0);
    EXPECT_EQ(client::clamp_to_i32(1e30), INT32_MAX);
    EXPECT_EQ(client::clamp_to_i32(-1e30), INT32_MIN);
    EXPECT_EQ(client::clamp_to_i32(-7.9), -7);
    char buf[4];
    // copy_cut keeps at most size - 1 bytes plus a terminator: 6 bytes into 4 give "abc".
    client::copy_cut(buf, sizeof buf, "abcdef", 6);
    EXPECT_STREQ(buf, "abc");
}

TEST_F(ClientTest, GetConfigPathTakesItsModeSecond) {
    std::string file = root.host("drives/c/Users/test/AppData/Roaming/orvanCofig.ini");
    std::string path = lua1(R"(show(Z:Call("GetConfigPath", "", 0)))");
    EXPECT_EQ(path, "1 C:\\Users\\test\\AppData\\Roaming\\orvanCofig.ini");
    lua(R"(Z:Call("WriteUserInfo", "cache=1"))");
    EXPECT_EQ(read_file(file), "cache=1");
    lua(R"(Z:Call("GetConfigPath", 1))");  // the mode alone is the ignored first argument
    EXPECT_EQ(read_file(file), "cache=1");
    // With a non-empty first argument and mode 1, the file is left at zero length.
    lua(R"(Z:Call("GetConfigPath", "x", 1))");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // No shell ever ran.
    for (const auto &line : root.calls()) {
        EXPECT_NE(line[0], "cmd");
    }
}

TEST_F(ClientTest, AutoRunWritesTheQuotedProgramPath) {
    // Until the Run key exists, query mode 3 returns no value at all.
    EXPECT_EQ(lua1(R"(show(Z:Call("AutoRun", 3)))"), "0") << "no Run key: no result";
    ASSERT_NO_FATAL_FAILURE(client_test::create_run_key());
    // Mode 1 returns nothing, yet afterwards mode 3 reports 1 and the value "kqvelmora" exists.
    EXPECT_EQ(lua1(R"(show(Z:Call("AutoRun", 1)))"), "0");
    EXPECT_EQ(lua1(R"(show(Z:Call("AutoRun", 3)))"), "1 1");
    char16_t program[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::u16string want = u"\"" + std::u16string(program) + u"\" --autorun";
    bool found = false;
    for (const auto &row : compat::testing::registry_dump(root.path())) {
        if (row.name && *row.name == "kqvelmora") {
            found = true;
            EXPECT_EQ(row.type, REG_SZ);
            // The value is compared as UTF-16 bytes including the terminating zero unit, hence
            // (size + 1) * 2.
            EXPECT_EQ(row.data, std::string(reinterpret_cast<const char *>(want.c_str()),
                                            (want.size() + 1) * 2));
        }
    }
    EXPECT_TRUE(found);
    // After mode 0, query mode 3 reports 0.
    EXPECT_EQ(lua1(R"(show(Z:Call("AutoRun", 0)))"), "0");
    EXPECT_EQ(lua1(R"(show(Z:Call("AutoRun", 3)))"), "1 0");
}

TEST_F(ClientTest, ClearDirDeletesInCodeAndRefusesRoots) {
    std::string base = root.host("drives/c/Program Files");
    compat::testing::make_dirs(base + "/a&b c/inner");
    write_file(base + "/a&b c/inner/f.txt", "x");
    compat::testing::make_dirs(base + "/outside");
    write_file(base + "/outside/keep.txt", "k");
    // The link points outside the folder being cleared. Its target must survive, so the deletion
    // must not follow links.
    ASSERT_EQ(symlink((base + "/outside").c_str(), (base + "/a&b c/link").c_str()), 0);
    // C:\Program must survive the clear of C:\Program Files\a&b c, so the space must not split the
    // path.
    compat::testing::make_dirs(root.host("drives/c/Program"));
    write_file(root.host("drives/c/afile.txt"), "f");

    // Empty, drive-only, root and backslash paths and a plain file must all be refused; only the
    // last call removes anything.
    lua(R"(
        Z:Call("ClearDir", "")
        Z:Call("ClearDir", "C:")
        Z:Call("ClearDir", "C:\\")
        Z:Call("ClearDir", "\\")
        Z:Call("ClearDir", "C:\\afile.txt")
        Z:Call("ClearDir", "C:\\Program Files\\a&b c")
    )");
    struct stat st;
    EXPECT_NE(stat((base + "/a&b c").c_str(), &st), 0);
    EXPECT_EQ(read_file(base + "/outside/keep.txt"), "k");
    EXPECT_EQ(stat(root.host("drives/c/Program").c_str(), &st), 0);
    EXPECT_EQ(read_file(root.host("drives/c/afile.txt")), "f");
    for (const auto &line : root.calls()) {
        EXPECT_NE(line[0], "cmd");
    }
}

TEST_F(ClientTest, IsPathExistProbesWithoutOverflow) {
    compat::testing::make_dirs(root.host("drives/c/data"));
    // An existing folder reports 1, and a missing child of an existing folder also reports 1
    // because the probe creates it.
    EXPECT_EQ(lua1(R"(show(Z:Call("IsPathExist", "C:\\data")))"), "1 1");
    EXPECT_EQ(lua1(R"(show(Z:Call("IsPathExist", "C:\\data\\new")))"), "1 1");
    struct stat st;
    EXPECT_EQ(stat(root.host("drives/c/data/new").c_str(), &st), 0) << "the probe made it";
    // A path over 600 characters under a missing folder reports 0 without overrunning any buffer,
    // and so does an empty path.
    EXPECT_EQ(lua1(R"(show(Z:Call("IsPathExist", "C:\\missing\\" .. string.rep("x", 600))))"),
              "1 0");
    EXPECT_EQ(lua1(R"(show(Z:Call("IsPathExist", "")))"), "1 0");
}

TEST_F(ClientTest, AddWritesAnExistingFileOnly) {
    compat::testing::make_dirs(root.host("drives/d"));
    // Add returns its number plus one, here 2, and does not create the file when it is missing.
    EXPECT_EQ(lua1(R"(show(Z:Add("abc", 1)))"), "1 2");
    struct stat st;
    EXPECT_NE(stat(root.host("drives/d/123456.txt").c_str(), &st), 0);
    write_file(root.host("drives/d/123456.txt"), "......");
    lua(R"(Z:Add("abc", 1))");
    // In an existing file, "abc" overwrites the first three bytes and the rest stay in place.
    EXPECT_EQ(read_file(root.host("drives/d/123456.txt")), "abc...");
}

TEST_F(ClientTest, BrowseForFolderAnswersTheChoice) {
    compat::testing::make_dirs(root.host("drives/c/cache"));
    // With no dialog answer set, the result is an empty string.
    EXPECT_EQ(lua1(R"(show(Z:Call("BrowseForFolder")))"), "1 ");
    root.set_fact("dialogs", "browse_folder", "C:\\cache");
    EXPECT_EQ(lua1(R"(show(Z:Call("BrowseForFolder")))"), "1 C:\\cache");
}

TEST_F(ClientTest, WriteTempLogAppends) {
    lua(R"(Z:Call("writetempLog", "a") Z:Call("writetempLog", "b"))");
    // Successive calls append to C:\velmoraLog.txt with no separator.
    EXPECT_EQ(read_file(root.host("drives/c/velmoraLog.txt")), "ab");
}

}  // namespace

namespace {

// With the script heap at its cap every push may raise: the commands must
// unwind without leaving anything behind (LeakSanitizer checks at exit).
class MemoryCapTest : public ClientTest {
  protected:
    void SetUp() override {
        // The limit must be set before ClientTest::SetUp starts the engine, so that the engine
        // sees it.
        setenv("KQ_UI_MEMORY_LIMIT", "3000000", 1);
        ClientTest::SetUp();
    }
    void TearDown() override { unsetenv("KQ_UI_MEMORY_LIMIT"); }
};

TEST_F(MemoryCapTest, CommandsFailingToPushLeakNothing) {
    // The node is marked initialised and the client info answer is set, so the commands below run
    // as they would with a live node.
    client::shared_record().node_initialised = 1;
    client_test::rec().clientinfo = R"({"err_code": 0, "result": {"zeph_id": "AB"}})";
    // Each round fills the heap until allocation raises, frees round % 60 entries, then runs every
    // command under pcall and counts successes and failures.
    std::string line = lua1(R"(
        local hog, failures, done = {}, 0, 0
        local commands = {
            {"DoGetStatus"}, {"DoGetRundata"}, {"DoGetClientInfo"}, {"GetConfigPath", "", 0},
            {"DesRun", string.rep("abc", 300), 1}, {"DoStart", {data_path = "D:\\cache"}},
            {"SetLoginCB", function() end}, {"IsNumber", "123"},
        }
        local calls = {}
        for i, c in ipairs(commands) do
            calls[i] = function() return Z:Call(unpack(c)) end
        end
        local function fill()
            while true do hog[#hog + 1] = string.rep("m", 64) .. #hog end
        end
        -- Nothing below allocates outside a protected call.
        for round = 1, 400 do
            pcall(fill)
            for i = 1, round % 60 do hog[#hog] = nil end
            for _, f in ipairs(calls) do
                if pcall(f) then done = done + 1 else failures = failures + 1 end
            end
        end
        hog = nil
        collectgarbage("collect")
        show(failures > 0, done > 0)
    )");
    // Both counts must be non-zero: some calls hit the cap and some completed.
    EXPECT_EQ(line, "2 true true") << testing::PrintToString(kqui_test::errors());
    // Every client info text handed out must have been given back to free_clientinfo, including
    // when the push failed.
    EXPECT_TRUE(client_test::rec().texts.empty());
}

}  // namespace

namespace {

TEST_F(ClientTest, OpenUrlHandsTheLinkToTheShell) {
    // OpenUrl returns nothing. Some recorded shell call must carry the link unchanged, ampersands
    // included.
    EXPECT_EQ(lua1(R"(show(Z:Call("OpenUrl", "http://127.0.0.1/orvan?a=1&b=2")))"), "0");
    bool opened = false;
    for (const auto &line : root.calls()) {
        for (const std::string &field : line) {
            opened = opened || field == "http://127.0.0.1/orvan?a=1&b=2";
        }
    }
    EXPECT_TRUE(opened) << testing::PrintToString(root.calls());
}

}  // namespace
