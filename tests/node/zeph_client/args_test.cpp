// Every export's answer to bad input, before and after init.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "zc_fixture.h"

namespace {

// One export call with the return code it must give; call receives the fixture's folder.
struct ArgCase {
    const char *name;
    bool init;  // run after a successful init
    int expected;
    std::function<int(const std::string &dir)> call;
};

// True for any path that stat can see, file or folder.
bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Callbacks that do nothing; they exist so the non-null callback arguments pass the checks that
// the cases do not target.
void ids_cb(void *, void *, int32_t) {}
void info_cb(void *, int32_t, uint64_t, const zeph_deploy_task_info *) {}
void result_cb(void *, int32_t, uint64_t) {}

// g_blocks is zero-initialized as a global, and g_desc points at all three of its blocks.
zeph_deploy_block g_blocks[3];
zeph_deploy_task_desc g_desc = {{1}, {2}, 100, g_blocks, 3};

// Gives init a configuration path under the folder; the expectation checks that a refused init
// does not create it.
int init_path(const std::string &dir, const char *path, int32_t len) {
    std::string cfg = dir + "/cfg_unused";
    int rc = zeph_client_init(210, cfg.c_str(), (int32_t)cfg.size(), path, len, 0);
    EXPECT_FALSE(exists(cfg)) << "configuration folder created";
    return rc;
}

// Sets one known item, runs fn, and checks the table is still that item.
int keeps_upnp(const std::function<int()> &fn) {
    // Stores one known item so any change a failed call makes to the table shows up as a different
    // count or different bytes.
    zeph_upnp_item item = {0, 1000, 2000};
    EXPECT_EQ(zeph_client_set_upnp_items(&item, 1), 0);
    int rc = fn();
    zeph_upnp_item out[2] = {};
    uint32_t n = 0;
    EXPECT_EQ(zc_upnp_copy(out, 2, &n), 0);
    EXPECT_EQ(n, 1u);
    // memcmp compares the item byte for byte, padding included.
    EXPECT_EQ(memcmp(&out[0], &item, sizeof item), 0);
    return rc;
}

// The data path, as init was given it by the fixture.
std::string data_of(const std::string &dir) {
    return dir + "/data";
}

// Calls made before init return 1035; bad arguments, before or after init, return 1624, apart from
// the listed 1424, 14338 and 0 cases.
const ArgCase CASES[] = {
    {"start_before_init", false, 1035, [](auto &) { return zeph_client_start(); }},
    {"stop_before_init", false, 1035, [](auto &) { return zeph_client_stop(); }},
    {"speed_before_init", false, 1035,
     [](auto &) { return zeph_client_get_speed(nullptr, nullptr, nullptr, nullptr); }},
    {"deploy_speed_before_init", false, 1035,
     [](auto &) { return zeph_client_set_deploy_speed(5); }},
    {"upload_speed_before_init", false, 1035,
     [](auto &) { return zeph_client_set_upload_speed(5); }},
    {"space_before_init", false, 1035,
     [](auto &) {
         uint64_t q, u;
         return zeph_client_get_current_space(&q, &u);
     }},
    {"data_path_before_init", false, 1035,
     [](auto &) {
         char buf[64];
         return zeph_client_get_data_path(buf, sizeof buf);
     }},
    {"state_before_init", false, 1035,
     [](auto &) {
         int32_t s, e;
         return zeph_client_get_state(&s, &e);
     }},
    {"zephid_before_init", false, 1035,
     [](auto &) {
         char buf[16];
         return zeph_client_get_zephid(buf, sizeof buf);
     }},
    {"disconnect_before_init", false, 1035,
     [](auto &) {
         int32_t t;
         return zeph_client_get_disconnect_time(&t);
     }},
    {"reconnect_before_init", false, 1035,
     [](auto &) {
         int32_t a, b, c;
         return zeph_client_get_reconnect_times(&a, &b, &c);
     }},
    {"unset_upnp_before_init", false, 1035, [](auto &) { return zeph_client_unset_upnp(); }},
    {"clientinfo_before_init", false, 1035,
     [](auto &) {
         char *p = nullptr;
         return zeph_get_clientinfo(&p);
     }},
    {"task_ids_before_init", false, 1035,
     [](auto &) { return zeph_client_deploy_get_all_task_ids(nullptr, ids_cb); }},
    {"task_info_before_init", false, 1035,
     [](auto &) { return zeph_client_deploy_get_task_info(1, nullptr, info_cb); }},
    {"create_before_init", false, 1035,
     [](auto &) { return zeph_client_deploy_create_task(&g_desc, nullptr, result_cb); }},
    {"delete_before_init", false, 1035,
     [](auto &) { return zeph_client_deploy_delete_task(1, nullptr, result_cb); }},

    {"init_null_path", false, 1624, [](auto &d) { return init_path(d, nullptr, 5); }},
    {"init_length_0", false, 1624,
     [](auto &d) {
         std::string p = data_of(d);
         int rc = init_path(d, p.c_str(), 0);
         EXPECT_FALSE(exists(p));
         return rc;
     }},
    {"init_negative_length", false, 1624,
     [](auto &d) {
         std::string p = data_of(d);
         int rc = init_path(d, p.c_str(), -1);
         EXPECT_FALSE(exists(p));
         return rc;
     }},
    {"init_path_over_1023", false, 1624,
     [](auto &d) {
         // The path is d.size() + 1 + (1100 − d.size()) = 1101 characters long, and not even its
         // first 1023 characters may exist afterwards; this needs the folder to be shorter than
         // 1100.
         std::string p = d + "/" + std::string(1100 - d.size(), 'a');
         int rc = init_path(d, p.c_str(), (int32_t)p.size());
         EXPECT_FALSE(exists(p.substr(0, 1023)));
         return rc;
     }},
    {"init_drive_root", false, 1624,
     [](auto &d) {
         int rc = init_path(d, "C:\\", 3);
         // A folder named so would be new on Linux; on Windows it is the drive.
         EXPECT_FALSE(!zeph_test::kWindows && exists("C:\\"));
         return rc;
     }},
    {"init_root", false, 1624, [](auto &d) { return init_path(d, "/", 1); }},
    {"init_negative_cfg_length", false, 1624,
     [](auto &d) {
         std::string p = data_of(d);
         int rc = zeph_client_init(210, "x", -1, p.c_str(), (int32_t)p.size(), 0);
         EXPECT_FALSE(exists(p));
         return rc;
     }},

    {"data_path_exact", true, 0,
     [](auto &d) {
         std::string p = data_of(d);
         // The buffer is 4 bytes longer than the path and the given length is exactly the path's,
         // so no terminating zero fits and the trailing "XXXX" must stay untouched.
         std::string buf(p.size() + 4, 'X');
         int rc = zeph_client_get_data_path(buf.data(), (int32_t)p.size());
         EXPECT_EQ(buf, p + "XXXX");  // no terminating zero
         return rc;
     }},
    {"data_path_larger", true, 0,
     [](auto &d) {
         std::string p = data_of(d);
         std::string buf(p.size() + 8, 'X');
         // With 6 spare bytes in the given length, those 6 are zero-filled, while the 2 bytes
         // beyond the given length keep their 'X'.
         int rc = zeph_client_get_data_path(buf.data(), (int32_t)p.size() + 6);
         EXPECT_EQ(buf, p + std::string(6, '\0') + "XX");
         return rc;
     }},
    {"data_path_smaller", true, 1624,
     [](auto &d) {
         std::string buf(data_of(d).size(), 'X');
         // One byte short of the path's length is refused.
         return zeph_client_get_data_path(buf.data(), (int32_t)buf.size() - 1);
     }},
    {"data_path_negative", true, 1624,
     [](auto &) {
         char buf[8];
         return zeph_client_get_data_path(buf, -1);
     }},
    {"data_path_null", true, 1624, [](auto &) { return zeph_client_get_data_path(nullptr, 64); }},
    {"zephid_11", true, 1424,
     [](auto &) {
         char buf[11];
         return zeph_client_get_zephid(buf, sizeof buf);
     }},
    {"zephid_16", true, 0,
     [](auto &) {
         char buf[16];
         memset(buf, 'X', sizeof buf);
         int rc = zeph_client_get_zephid(buf, sizeof buf);
         // A 16-byte buffer comes back with bytes 12 to 15 untouched, so at most 12 bytes are
         // written.
         EXPECT_EQ(std::string(buf + 12, 4), "XXXX");
         return rc;
     }},
    {"zephid_null", true, 1624, [](auto &) { return zeph_client_get_zephid(nullptr, 16); }},
    {"state_null", true, 1624,
     [](auto &) {
         int32_t e;
         return zeph_client_get_state(nullptr, &e);
     }},
    {"space_null", true, 1624,
     [](auto &) {
         uint64_t q;
         return zeph_client_get_current_space(&q, nullptr);
     }},
    {"upnp_null_items", true, 1624,
     [](auto &) { return keeps_upnp([] { return zeph_client_set_upnp_items(nullptr, 2); }); }},
    {"upnp_size_overflow", true, 1624,
     [](auto &) {
         // The item is static so the capture-less lambda can use it; the count of 0x40000000 comes
         // with a single real item, and the table must keep its one known entry.
         static const zeph_upnp_item one = {0, 1, 1};
         return keeps_upnp([] { return zeph_client_set_upnp_items(&one, 0x40000000u); });
     }},
    {"create_null_desc", true, 1624,
     [](auto &) { return zeph_client_deploy_create_task(nullptr, nullptr, result_cb); }},
    {"create_null_cb", true, 1624,
     [](auto &) { return zeph_client_deploy_create_task(&g_desc, nullptr, nullptr); }},
    {"create_bcid_25", true, 1624,
     [](auto &) {
         zeph_deploy_block b[3] = {};
         // Only the middle block has a nonzero bcid_len, which is 25.
         b[1].bcid_len = 25;
         zeph_deploy_task_desc d = {{1}, {2}, 100, b, 3};
         return zeph_client_deploy_create_task(&d, nullptr, result_cb);
     }},
    {"create_null_blocks", true, 1624,
     [](auto &) {
         zeph_deploy_task_desc d = {{1}, {2}, 100, nullptr, 3};
         return zeph_client_deploy_create_task(&d, nullptr, result_cb);
     }},
    {"task_ids_null_cb", true, 1624,
     [](auto &) { return zeph_client_deploy_get_all_task_ids(nullptr, nullptr); }},
    {"task_info_null_cb", true, 1624,
     [](auto &) { return zeph_client_deploy_get_task_info(1, nullptr, nullptr); }},
    {"delete_null_cb", true, 1624,
     [](auto &) { return zeph_client_deploy_delete_task(1, nullptr, nullptr); }},
    {"clientinfo_null", true, 1624, [](auto &) { return zeph_get_clientinfo(nullptr); }},
    {"clientinfo_not_logged_in", true, 14338,
     [](auto &) {
         // p starts at a known non-null address, and a failed call must leave it unchanged.
         char *p = (char *)&g_desc;
         int rc = zeph_get_clientinfo(&p);
         EXPECT_EQ(p, (char *)&g_desc);
         return rc;
     }},
    {"free_clientinfo_null", true, 0, [](auto &) { return zeph_free_clientinfo(nullptr); }},
};

// Lets gtest print a case by its name.
void PrintTo(const ArgCase &c, std::ostream *os) {
    *os << c.name;
}

class ArgsTest : public NodeTest, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(ArgsTest, Answers) {
    const ArgCase &c = GetParam();
    // Only cases marked init run after a successful init; the others run on a fresh fixture.
    if (c.init) {
        ASSERT_EQ(init(), 0);
    }
    EXPECT_EQ(c.call(dir), c.expected);
}

// Test names come from the case names, so each case name must be unique and usable as a gtest
// name.
INSTANTIATE_TEST_SUITE_P(Exports, ArgsTest, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
