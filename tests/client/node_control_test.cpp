// Node control through ZEPH.OBJ against the recorder: the start sequence and
// its failures, the derived state, limits and autostart, client info, run
// data and the node's settings file.
#include <sys/stat.h>

#include "client_testing.h"
#include "kqwin32/registry_dump.h"
#include "kqwin32/windows.h"
#include "node_control.h"

namespace {

using client_test::ClientTest;
using client_test::rec;

// Converts a Windows path to the host path, as the recorder writes it into the init call.
std::string host_of(const ClientTest &, const std::string &win) {
    return *compat::win32_to_host_utf8(win);
}

class NodeControlTest : public ClientTest {
  protected:
    // Runs DoStart with the given table and returns what show prints, such as "1 0" on success.
    std::string start(const std::string &table) {
        return lua1("show(Z:Call(\"DoStart\", " + table + "))");
    }
    // The user id goes into the shared record, from which DoStart passes it to set_user_id.
    void login_as(uint64_t id) { client::shared_record().user_id = id; }
    // Writes the node's settings file below a base folder (host path).
    static std::string node_cfg(const std::string &base, const std::string &text) {
        // The file sits below the given base, so a test can place it under Public or under the
        // common app data folder.
        std::string file = base + "/Quillon Network/ZEPH_KERNEL/zeph_210/Profiles/zeph.cfg";
        compat::testing::make_dirs(file.substr(0, file.rfind('/')));
        compat::testing::write_file(file, text);
        return file;
    }
};

TEST_F(NodeControlTest, SuccessfulStartCallsInOrder) {
    login_as(4242);
    rec().calls.clear();
    // 20 GiB becomes 20 << 30 = 21474836480 bytes in the init call, after the host path and its
    // byte length.
    EXPECT_EQ(start(R"({data_path = "D:\\cache", space_limit_str = "20", productId = "210",
                        userId = "9", autoStart = "1"})"),
              "1 0");
    std::string host = host_of(*this, "D:\\cache");
    // The order is fixed: set_user_id before and after init, then start, both speed limits at 0,
    // then get_zephid.
    std::vector<std::string> want = {
        "set_user_id 4242",
        "init 210 null 0 " + host + " " + std::to_string(host.size()) + " 21474836480",
        "set_user_id 4242",
        "start",
        "upload_speed 0",
        "deploy_speed 0",
        "get_zephid 32",
    };
    EXPECT_EQ(rec().calls, want);
    EXPECT_EQ(client::shared_record().node_state, client::kNodeRunning);
    EXPECT_STREQ(client::shared_record().data_path, "D:\\cache");
    // The id from get_zephid lands in node_id, whose first byte is 0x59 here.
    EXPECT_EQ(client::shared_record().node_id[0], 0x59);

    // A second start re-initialises: uninit first, and an empty path reuses
    // the last one; "0" GiB is no quota.
    rec().calls.clear();
    EXPECT_EQ(start(R"({space_limit_str = "0"})"), "1 0");
    ASSERT_GE(rec().calls.size(), 3u);
    EXPECT_EQ(rec().calls[0], "uninit");
    // 0 GiB maps to UINT64_MAX, 18446744073709551615.
    EXPECT_EQ(rec().calls[2], "init 210 null 0 " + host + " " + std::to_string(host.size()) +
                                  " 18446744073709551615");
}

// Each row maps a recorder answer to a code. Init answers 12312 (giving 1015) and 1624 (giving
// 1002) leave the node uninitialised. No user id, 0xFFFFFFFF, a refused user id (1001) or a
// refused start (1035, giving 1003) leave it initialised.
TEST_F(NodeControlTest, FailuresGiveTheirCodesAndClearTheStartingFlag) {
    struct Failure {
        const char *name;
        uint64_t user_id;
        int init, user_id_answer, start;
        const char *expect;
        bool initialised;
    };
    const Failure failures[] = {
        {"init busy", 4242, 12312, 0, 0, "1 1015", false},
        {"init bad argument", 4242, 1624, 0, 0, "1 1002", false},
        {"no login yet", 0, 0, 0, 0, "1 1001", true},
        {"user id all ones", 0xFFFFFFFFull, 0, 0, 0, "1 1001", true},
        {"user id refused", 4242, 0, 1624, 0, "1 1001", true},
        {"start refused", 4242, 0, 0, 1035, "1 1003", true},
    };
    for (const Failure &f : failures) {
        // Logging out first gives every row the same starting state.
        client::do_logout();
        login_as(f.user_id);
        rec().init_answer = f.init;
        rec().user_id_answer = f.user_id_answer;
        rec().start_answer = f.start;
        rec().calls.clear();
        EXPECT_EQ(start(R"({data_path = "D:\\cache", space_limit_str = "1"})"), f.expect) << f.name;
        EXPECT_EQ(client::shared_record().node_initialised, f.initialised ? 1 : 0) << f.name;
        bool started = false;
        for (const std::string &c : rec().calls) {
            started = started || c == "start";
        }
        EXPECT_EQ(started, f.start != 0) << f.name;
        EXPECT_EQ(client::shared_record().starting, 0) << f.name;
        // The next start is not refused as pending.
        rec().init_answer = rec().user_id_answer = rec().start_answer = 0;
        login_as(4242);
        EXPECT_EQ(start(R"({data_path = "D:\\cache", space_limit_str = "1"})"), "1 0") << f.name;
    }
}

TEST_F(NodeControlTest, BadArgumentsChangeNothing) {
    login_as(4242);
    ASSERT_EQ(start(R"({data_path = "D:\\cache", space_limit_str = "1"})"), "1 0");
    // Every table here returns 1001 before any call to the node: no table, two odd byte sequences
    // in the path, a 256-byte path, a bare root or drive, and a negative quota. It also covers
    // quotas whose bytes pass 64 bits (17179869184 GiB is 2^34 × 2^30).
    const char *bad[] = {
        "nil",  // no table
        R"({space_limit_str = "1", data_path = "D:\\\231\188"})",
        R"({space_limit_str = "1", data_path = "D:\\\240\159\152\128"})",
        R"({space_limit_str = "1", data_path = string.rep("a", 256)})",
        R"({space_limit_str = "1", data_path = "D:\\"})",
        R"({space_limit_str = "1", data_path = "D:"})",
        R"({space_limit_str = "-1", data_path = "D:\\cache"})",
        R"({space_limit_str = "17179869184", data_path = "D:\\cache"})",
        R"({space_limit_str = "99999999999999999999999", data_path = "D:\\cache"})",
    };
    for (const char *table : bad) {
        rec().calls.clear();
        EXPECT_EQ(start(table), "1 1001") << table;
        // Neither a call nor a path change happens, so a rejected start leaves the running node as
        // it was.
        EXPECT_TRUE(rec().calls.empty()) << table;
        EXPECT_EQ(client::shared_record().node_initialised, 1);
        EXPECT_STREQ(client::shared_record().data_path, "D:\\cache");
    }
    // Text that is no number is no quota.
    rec().calls.clear();
    EXPECT_EQ(start(R"({space_limit_str = "abc"})"), "1 0");
    // Call index 2 is init, after uninit and set_user_id.
    EXPECT_NE(rec().calls.at(2).find(" 18446744073709551615"), std::string::npos);
}

// With no earlier path stored, a start without data_path has nothing to fall back on.
TEST_F(NodeControlTest, NoPathEverGivesBadArgument) {
    login_as(4242);
    EXPECT_EQ(start(R"({space_limit_str = "1"})"), "1 1001");
    EXPECT_TRUE(rec().calls.empty());
}

// Each row gives the stored state, the recorder's running flag, state and error, then the state
// and OutLimitDevice expected after. For example {2,1,1,0} gives 3 and {2,1,2,0} gives 4, while
// stored 0 and 1 stay as they are; state 3 with error 4 gives 2 and OutLimitDevice 1.
TEST_F(NodeControlTest, StatusDerivesTheNodeState) {
    struct Row {
        int32_t before;
        int running;
        int32_t state, error;
        int32_t after;
        int out_limit;
    };
    const Row rows[] = {
        {2, 1, 1, 0, 3, 0}, {2, 1, 2, 0, 4, 0}, {2, 0, 2, 0, 2, 0}, {2, 1, 0, 0, 2, 0},
        {3, 0, 2, 0, 2, 0}, {3, 1, 0, 0, 3, 0}, {4, 1, 1, 0, 3, 0}, {3, 1, 2, 0, 4, 0},
        {4, 1, 3, 4, 2, 1}, {4, 1, 3, 1, 2, 0}, {1, 1, 2, 0, 1, 0}, {0, 1, 2, 0, 0, 0},
    };
    // userId shows 7, the low 32 bits of 0x100000007.
    client::shared_record().user_id = 0x100000007ull;
    std::memcpy(client::shared_record().user_nick, "nick", 5);
    root.set_fact("os", "computer_name", "TESTPC");
    for (const Row &r : rows) {
        client::shared_record().node_state = r.before;
        rec().status_answer = r.running;
        rec().state = r.state;
        rec().error = r.error;
        std::string line = lua1(R"(show(Z:Call("DoGetStatus")))");
        EXPECT_EQ(client::shared_record().node_state, r.after) << r.before << r.running << r.state;
        EXPECT_EQ(line,
                  "2 {OutLimitDevice=" + std::to_string(r.out_limit) +
                      ",hostname=TESTPC,nErrorCode=" + std::to_string(r.error) +
                      ",product_id=210,userId=7,user_nick=nick,version=" KQVELMORA_TEST_VERSION
                      "} 0")
            << line;
    }
    // A failing state query reads as (0, 0).
    rec().state_answer = 1035;
    rec().state = 3;
    rec().error = 4;
    client::shared_record().node_state = 4;
    // With the state read as (0, 0), a running node at 4 drops to 3, and OutLimitDevice is 0
    // despite error 4.
    EXPECT_NE(lua1(R"(show(Z:Call("DoGetStatus")))").find("OutLimitDevice=0"), std::string::npos);
    EXPECT_EQ(client::shared_record().node_state, 3);
}

// A login that lands (2) while a status query runs is kept whatever the
// query derived; the next query moves on from it.
TEST_F(NodeControlTest, StatusKeepsALoginThatLandsDuringIt) {
    struct Row {
        int32_t before;
        int running;
        int32_t state;
        int32_t next;  // derived by the following query
    };
    const Row rows[] = {
        {1, 0, 0, 2},  // logged out, the query would keep 1
        {3, 1, 2, 4},  // the query would derive 4
        {4, 0, 0, 2},  // the query would derive 2 itself
        {0, 1, 1, 3},
    };
    // Each row first holds the node at 2 during the query, then runs a clean query that must move
    // from 2 to next.
    for (const Row &r : rows) {
        client::shared_record().node_state = r.before;
        rec().status_answer = r.running;
        rec().state = r.state;
        // The recorder writes kNodeStopped into the shared record mid-query, and the query must
        // not overwrite it with its own result.
        rec().node_state_during_query = client::kNodeStopped;
        lua1(R"(show(Z:Call("DoGetStatus")))");
        EXPECT_EQ(client::shared_record().node_state, client::kNodeStopped) << r.before;
        rec().node_state_during_query = 0;
        rec().status_answer = 1;
        lua1(R"(show(Z:Call("DoGetStatus")))");
        EXPECT_EQ(client::shared_record().node_state, r.next) << r.before;
    }
}

// Without a table DoSetConfig gives 1001 and sets no limits.
TEST_F(NodeControlTest, SetConfigPassesLimitsAndWritesTheRunValue) {
    EXPECT_EQ(lua1(R"(show(Z:Call("DoSetConfig")))"), "1 1001");
    ASSERT_NO_FATAL_FAILURE(client_test::create_run_key());
    rec().calls.clear();
    EXPECT_EQ(lua1(R"(show(Z:Call("DoSetConfig", {upload_speed_limit = -5, deploy_speed_limit = 0,
                                                 auto_run = 1})))"),
              "1 0");
    // A negative upload limit is passed as -1, and 0 passes unchanged.
    EXPECT_EQ(rec().calls, (std::vector<std::string>{"upload_speed -1", "deploy_speed 0"}));
    char16_t program[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    // The run value is the quoted program path followed by --autorun.
    std::u16string want = u"\"" + std::u16string(program) + u"\" --autorun";
    std::string name = compat::to_utf8(PathFindFileNameW(program));
    // Finds the registry value named after the program's file name and returns its raw data.
    auto run_value = [&]() -> std::optional<std::string> {
        for (const auto &row : compat::testing::registry_dump(root.path())) {
            if (row.name && *row.name == name) {
                return row.data;
            }
        }
        return std::nullopt;
    };
    // The data is UTF-16 including its terminating NUL, so (size + 1) × 2 bytes.
    EXPECT_EQ(run_value(),
              std::string(reinterpret_cast<const char *>(want.c_str()), (want.size() + 1) * 2));
    EXPECT_EQ(lua1(R"(show(Z:Call("DoSetConfig", {upload_speed_limit = 100, auto_run = 0})))"),
              "1 0");
    // auto_run 0 deletes the value.
    EXPECT_EQ(run_value(), std::nullopt);
    // A refused limit call (1035) gives 1004.
    rec().limit_answer = 1035;
    EXPECT_EQ(lua1(R"(show(Z:Call("DoSetConfig", {upload_speed_limit = 1})))"), "1 1004");
}

// The document has nested objects, a port of 70000, and a store_dir value that contains a key name
// as text.
constexpr const char *kClientInfo = R"({"err_code": 0, "result": {
  "now_time": "2026-01-01 00:00:00", "peerid": "0A1B2C3D4E5FXYZW", "os_platform": "6.1",
  "zeph_version": "0.210.2.43041", "nat_type": 3, "init_cnt": 1, "uninit_cnt": 0,
  "zeph_run_start_time": "2026-01-01 00:00:00", "online_time_sec": 61,
  "zeph_id": "590000000000000000000001", "user_id": "4242", "zeph_product_id": 210,
  "is_zeph_start": 1, "deploy_info": {}, "upload_info": {"upload_cur_pipes": 7,
  "upload_upper_pipes": 50}, "fs_info": {"store_dir": "D:\\err_code"},
  "ptl_info": {"sn_ip": "127.0.0.1", "sn_port": 70000}}, "name": "client_info"})";

TEST_F(NodeControlTest, ClientInfoReadsTheDocument) {
    // This table is shown when nothing is read: every member is zero or empty except
    // zeph_version_pr.
    std::string empty_table =
        "{nat_type=0,online_time_sec=0,sn_ip=,sn_port=0,upload_upper_pipes=0,"
        "user_id=,zeph_id=,zeph_product_id=0,zeph_run_start_time=,"
        "zeph_version=,zeph_version_pr=" KQVELMORA_TEST_VERSION "}";
    // Without an initialised node the call gives 1011 and never asks the node.
    EXPECT_EQ(lua1(R"(show(Z:Call("DoGetClientInfo")))"), "2 " + empty_table + " 1011");
    EXPECT_TRUE(rec().calls.empty());

    client::shared_record().node_initialised = 1;
    rec().clientinfo_answer = 14338;
    // A nonzero answer from the node is passed through as the code.
    EXPECT_EQ(lua1(R"(show(Z:Call("DoGetClientInfo")))"), "2 " + empty_table + " 14338");

    rec().clientinfo_answer = 0;
    rec().clientinfo = kClientInfo;
    // sn_port 70000 shows as 4464, which is 70000 − 65536, so the port is kept in 16 bits.
    EXPECT_EQ(lua1(R"(show(Z:Call("DoGetClientInfo")))"),
              "2 {nat_type=3,online_time_sec=61,sn_ip=127.0.0.1,sn_port=4464,upload_upper_pipes=7,"
              "user_id=4242,zeph_id=590000000000000000000001,zeph_product_id=210,"
              "zeph_run_start_time=2026-01-01 00:00:00,zeph_version=0.210.2.43041,"
              "zeph_version_pr=" KQVELMORA_TEST_VERSION "} 0");

    // Missing members read empty, never another member's value.
    rec().clientinfo = R"({"err_code": 0, "result": {"zeph_id": "AB", "nat_type": 2}})";
    EXPECT_EQ(lua1(R"(show(Z:Call("DoGetClientInfo")))"),
              "2 {nat_type=2,online_time_sec=0,sn_ip=,sn_port=0,upload_upper_pipes=0,user_id=,"
              "zeph_id=AB,zeph_product_id=0,zeph_run_start_time=,zeph_version=,"
              "zeph_version_pr=" KQVELMORA_TEST_VERSION "} 0");

    // An unterminated document gives -1 along with the table.
    rec().clientinfo = R"({"err_code": 0, "result": {)";
    EXPECT_NE(lua1(R"(show(Z:Call("DoGetClientInfo")))").find("} -1"), std::string::npos);
    EXPECT_TRUE(rec().texts.empty()) << "every text handed out was freed";
    // No free was made of a text the node did not hand out.
    EXPECT_EQ(rec().foreign_frees, 0);
}

// data_path is shown with each backslash doubled: D:\a\b appears as D:\\a\\b.
TEST_F(NodeControlTest, RundataDoublesTheDataPath) {
    login_as(4242);
    ASSERT_EQ(start(R"({data_path = "D:\\a\\b", space_limit_str = "1"})"), "1 0");
    // The four recorder speeds appear as deploy, upload, max upload and max download, in that
    // order.
    rec().speeds[0] = 11;
    rec().speeds[1] = 22;
    rec().speeds[2] = 33;
    rec().speeds[3] = 44;
    // Quota 5 << 30 shows as 5 and used 3 << 20 shows as 3, so the quota is reported in GiB and
    // the used size in MiB.
    rec().quota = 5ull << 30;
    rec().used = 3ull << 20;
    EXPECT_EQ(lua1(R"(show(Z:Call("DoGetRundata")))"),
              "2 {code=0,data_path=D:\\\\a\\\\b,deploy_speed=11,max_download_speed=44,"
              "max_space_size_limit=5,max_upload_speed=33,ret=0,upload_speed=22,used_size=3} 0");
    // A failing space query (15361) reports the limit as 0.
    rec().space_answer = 15361;
    EXPECT_NE(lua1(R"(show(Z:Call("DoGetRundata")))").find("max_space_size_limit=0"),
              std::string::npos);
}

// ClearProfile truncates the settings file under Public to zero bytes; the file stays in place.
TEST_F(NodeControlTest, ClearProfileEmptiesTheNodesSettingsFile) {
    std::string file = node_cfg(root.host("drives/c/Users/Public"), "[env]\npeerid=X\n");
    lua(R"(Z:Call("ClearProfile"))");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(NodeControlTest, ClearProfileOnXpUsesCommonAppData) {
    // On version 5.1 the file under the common app data folder is emptied and the one under Public
    // keeps its text.
    root.set_fact("os", "version", "5.1");
    char16_t common[MAX_PATH] = {};
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, common), S_OK);
    std::string base = *compat::win32_to_host(common);
    std::string file = node_cfg(base, "x");
    std::string public_file = node_cfg(root.host("drives/c/Users/Public"), "y");
    lua(R"(Z:Call("ClearProfile"))");
    EXPECT_EQ(compat::testing::read_file(file), "");
    EXPECT_EQ(compat::testing::read_file(public_file), "y");
}

TEST_F(NodeControlTest, ClearProfileWithTooLongAFolderDeletesNothing) {
    // 3 + 120 + 1 + 120 = 244 characters plus the 55-character settings suffix gives 299, past
    // MAX_PATH (260). So nothing is emptied, and no file appears at the long path.
    std::string deep = "C:\\" + std::string(120, 'p') + "\\" + std::string(120, 'q');
    root.set_fact("folders", "public", deep);
    std::string file = node_cfg(root.host("drives/c/Users/Public"), "kept");
    lua(R"(Z:Call("ClearProfile"))");
    EXPECT_EQ(compat::testing::read_file(file), "kept");
    std::string long_file = *compat::win32_to_host_utf8(
        deep + "\\Quillon Network\\ZEPH_KERNEL\\zeph_210\\Profiles\\zeph.cfg");
    struct stat st;
    EXPECT_NE(stat(long_file.c_str(), &st), 0);
}

// GiB text becomes bytes by << 30, and "0" means no quota (UINT64_MAX). 17179869183 is the largest
// count whose bytes fit in 64 bits.
TEST(QuotaText, GiBToBytes) {
    uint64_t q = 0;
    EXPECT_TRUE(client::quota_from_text("0", &q));
    EXPECT_EQ(q, UINT64_MAX);
    EXPECT_TRUE(client::quota_from_text("20", &q));
    EXPECT_EQ(q, 21474836480ull);
    EXPECT_TRUE(client::quota_from_text("17179869183", &q));
    EXPECT_EQ(q, 17179869183ull << 30);
    EXPECT_FALSE(client::quota_from_text("17179869184", &q));
    EXPECT_FALSE(client::quota_from_text("-1", &q));
}

}  // namespace
