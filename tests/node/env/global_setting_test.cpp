/*
 * Tests the node environment: settings loaded from zeph.cfg under a per-instance Profiles folder,
 * a peer id built from an adapter's MAC, the volume serial or a fallback, the local address with
 * its private-range check, and the module start table. Platform hooks and the random source are
 * replaced by fakes driven by globals that SetUp resets and TearDown unhooks, and each EnvTest
 * ends with global_setting_uninit and logger_uninit so state from init does not carry into the
 * next test. The start table is filled with template fakes that log each start and stop into
 * g_calls, whose order the tests compare.
 */
#include "env/global_setting.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/vx_errors.h"
#include "log/logger.h"
#include "platform/vx_platform_hooks.h"
#include "temp_dir.h"

namespace {

// What the fakes answer; each test sets its own.
bool g_has_mac;
// Return code of the fake volume serial query; the EIO case in PeerIds expects the X-filled id.
int g_serial_rc;
uint32_t g_local_ip;
// Handed out in turn by fake_random; SetUp uses 0, 10 and 35, which the expected ids show as '0',
// 'A' and 'Z'.
std::vector<uint32_t> g_random_values;
size_t g_random_next;

// Reports one adapter with a fixed MAC when g_has_mac is set and there is room, otherwise none; it
// always returns 0, so the no-MAC path is reached through an empty list rather than an error.
int fake_adapters(vx_adapter *list, uint32_t capacity, uint32_t *count) {
    *count = 0;
    if (g_has_mac && capacity > 0) {
        snprintf(list[0].description, sizeof list[0].description, "Ethernet adapter");
        const uint8_t mac[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
        memcpy(list[0].mac, mac, 6);
        *count = 1;
    }
    return 0;
}

// The serial is written even when an error is returned, so the EIO case shows the code goes by the
// return value, not the written serial.
int fake_serial(uint32_t *serial) {
    *serial = 0x12345678;
    return g_serial_rc;
}

uint32_t fake_local_ip() {
    return g_local_ip;
}

uint32_t fake_random() {
    // Indexing modulo the size makes repeated calls cycle; g_random_values must not be empty.
    uint32_t v = g_random_values[g_random_next % g_random_values.size()];
    g_random_next++;
    return v;
}

// 12 upper-case hex digits, 3 of [0-9A-Z], then 'W'.
bool peer_id_shape(const std::string &id) {
    if (id.size() != 16 || id[15] != 'W') {
        return false;
    }
    for (size_t i = 0; i < 15; i++) {
        char c = id[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        if (!(hex || (i >= 12 && c >= 'G' && c <= 'Z'))) {
            return false;
        }
    }
    return true;
}

// inet_addr gives network byte order, the same form the fake local-IP hook returns and
// env_get_local_ip is compared against.
uint32_t ip(const char *text) {
    return inet_addr(text);
}

class EnvTest : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        g_has_mac = true;
        g_serial_rc = 0;
        g_local_ip = 0;
        g_random_values = {0, 10, 35};
        g_random_next = 0;
        vx_hook_set_adapters(fake_adapters);
        vx_hook_set_volume_serial(fake_serial);
        vx_hook_set_local_ip(fake_local_ip);
        env_set_peerid_random(fake_random);
    }
    void TearDown() override {
        global_setting_uninit();
        logger_uninit();
        vx_hook_set_adapters(nullptr);
        vx_hook_set_volume_serial(nullptr);
        vx_hook_set_local_ip(nullptr);
        env_set_peerid_random(nullptr);
        TempDirTest::TearDown();
    }
    std::string profiles(int instance = 3) const {
        return dir + "/zeph_" + std::to_string(instance) + "/Profiles";
    }
    // Instance 3 by default, so settings live in dir/zeph_3/Profiles/zeph.cfg; the folder length
    // is passed explicitly.
    int init(int instance = 3) {
        return global_setting_init(dir.c_str(), (int32_t)dir.size(), instance);
    }
    void write_cfg(const std::string &text, int instance = 3) {
        ASSERT_TRUE(zeph_test::make_dirs(profiles(instance)));
        write_file(profiles(instance) + "/zeph.cfg", text);
    }
    std::string cfg_file() const { return read_file(profiles() + "/zeph.cfg"); }
    std::string peer_id() {
        // One byte larger than the id and zeroed, since env_get_peerid adds no NUL
        // (PeerIdCopiesAtMostSixteen finds '#' right after the id).
        char buf[ENV_PEER_ID_LEN + 1] = {};
        EXPECT_EQ(env_get_peerid(buf, ENV_PEER_ID_LEN), 0);
        return buf;
    }
};

// A folder ending in a backslash still yields '/'-joined paths with no doubled separator; init
// creates Profiles and log.config, and the online time counts from init, so it is at most a couple
// of seconds here.
TEST_F(EnvTest, FolderWithTrailingBackslashIsCreated) {
    std::string folder = dir + "\\";
    ASSERT_EQ(global_setting_init(folder.c_str(), (int32_t)folder.size(), 3), 0);
    EXPECT_TRUE(std::filesystem::is_directory(profiles()));
    char cfg[ENV_CFG_PATH_SIZE];
    char log_cfg[ENV_LOG_CFG_PATH_SIZE];
    ASSERT_EQ(env_get_cfg_path(cfg), 0);
    ASSERT_EQ(env_get_log_cfg_path(log_cfg), 0);
    EXPECT_EQ(std::string(cfg), profiles() + "/zeph.cfg");
    EXPECT_EQ(std::string(log_cfg), profiles() + "/log.config");
    EXPECT_EQ(access(log_cfg, F_OK), 0);
    EXPECT_STREQ(env_get_version_str(), "0.3.2.43041");
    EXPECT_GE(env_get_online_time_sec(), 0);
    EXPECT_LE(env_get_online_time_sec(), 2);
}

// The 600-character name does not fit the path buffers, so init fails and leaves no settings
// loaded, which save then reports.
TEST_F(EnvTest, LongFolderDoesNotFit) {
    std::string folder = dir + "/" + std::string(600, 'f');
    EXPECT_EQ(global_setting_init(folder.c_str(), (int32_t)folder.size(), 1),
              VX_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(global_setting_save(), ENV_ERR_NO_SETTINGS);
}

// Before init, reads give the default and writes fail. Values are parsed leniently: leading spaces
// and '+' are accepted and a trailing 'x' ignored, so "+4000000000x" reads as 4000000000, and
// values above 2^32 survive through get_int64.
TEST_F(EnvTest, SettingsThroughTheEnvironment) {
    EXPECT_EQ(global_setting_get_int("a", "b", 7), 7);
    EXPECT_EQ(global_setting_set_string("a", "b", "1"), ENV_ERR_NO_SETTINGS);
    write_cfg(
        "[k]\nu= +4000000000x\nbig=12884901888\n[zeph_kernel]\ndefault_fs_space=5368709120\n");
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(global_setting_get_uint("k", "u", 9), 4000000000u);
    EXPECT_EQ(global_setting_get_int64("k", "big", 0), 12884901888ll);
    uint64_t space = 0;
    ASSERT_EQ(global_setting_get_default_fs_space(&space), 0);
    EXPECT_EQ(space, 5368709120ull);
    ASSERT_EQ(global_setting_set_int("neg", "k", -1), 0);
    // A negative int is stored as its unsigned 32-bit text, so -1 reads back as "4294967295".
    EXPECT_STREQ(global_setting_get_string("k", "neg", ""), "4294967295");
    ASSERT_EQ(global_setting_save(), 0);
    // Uninit saves and forgets; a second init reads what the first left.
    ASSERT_EQ(global_setting_uninit(), 0);
    // A second uninit with nothing loaded still returns 0, and reads fall back to defaults until
    // init loads the saved file again.
    ASSERT_EQ(global_setting_uninit(), 0);
    EXPECT_EQ(global_setting_get_int("k", "u", 1), 1);
    ASSERT_EQ(init(), 0);
    EXPECT_STREQ(global_setting_get_string("k", "neg", ""), "4294967295");
}

TEST_F(EnvTest, DefaultStoreSpaceIsTenGiB) {
    ASSERT_EQ(init(), 0);
    uint64_t space = 0;
    ASSERT_EQ(global_setting_get_default_fs_space(&space), 0);
    // Without a default_fs_space entry the space is 10 * 2^30 = 10737418240 bytes.
    EXPECT_EQ(space, 10737418240ull);
}

TEST_F(EnvTest, UserIdText) {
    // Before any id is set the text is empty; afterwards the return is the count copied, cut to
    // the buffer size with no NUL, as the 3-byte call shows. The id is reset to 0 because TearDown
    // does not clear it.
    char buf[32];
    EXPECT_EQ(env_get_user_id_str(buf, sizeof buf), 0);
    env_set_user_id(1234567);
    EXPECT_EQ(env_get_user_id_str(buf, sizeof buf), 7);
    EXPECT_EQ(std::string(buf, 7), "1234567");
    EXPECT_EQ(env_get_user_id_str(buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "123");
    env_set_user_id(0);
}

// With the fake MAC the first 12 characters are 0A1B2C3D4E5F, then random values 0, 10, 35 give
// '0', 'A', 'Z' and the id ends in 'W'. Without an adapter the serial 0x12345678 appears lowest
// byte first as 78563412, padded with 0000; if the serial fails too, the first twelve are 'X'. A
// stored id is kept only with peerid_version=1 and the exact upper-case shape.
TEST_F(EnvTest, PeerIds) {
    struct Case {
        const char *name;
        std::string stored;  // zeph.cfg before init
        bool has_mac;
        int serial_rc;
        const char *want;  // NULL: a new id is made
    } cases[] = {
        {"valid version 1 id is reused", "[env]\npeerid=ABCDEF0123456XYW\npeerid_version=1\n", true,
         0, "ABCDEF0123456XYW"},
        {"other version is replaced", "[env]\npeerid=ABCDEF0123456XYW\npeerid_version=2\n", true, 0,
         "0A1B2C3D4E5F0AZW"},
        {"malformed id is replaced", "[env]\npeerid=ABC\npeerid_version=1\n", true, 0,
         "0A1B2C3D4E5F0AZW"},
        {"lower case id is replaced", "[env]\npeerid=abcdef0123456xyw\npeerid_version=1\n", true, 0,
         "0A1B2C3D4E5F0AZW"},
        {"no adapter: volume serial", "", false, 0, "7856341200000AZW"},
        {"no identity at all", "", false, EIO, "XXXXXXXXXXXX0AZW"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Uninit drops the id from the previous case, so init works it out again.
        global_setting_uninit();
        g_has_mac = c.has_mac;
        g_serial_rc = c.serial_rc;
        // Restarting the random sequence makes every new id end in 0AZW.
        g_random_next = 0;
        write_cfg(c.stored);
        ASSERT_EQ(init(), 0);
        std::string id = peer_id();
        EXPECT_EQ(id, c.want);
        // The X-filled fallback is not hex, so the shape check applies only when the serial
        // succeeded.
        if (c.serial_rc == 0) {
            EXPECT_TRUE(peer_id_shape(id)) << id;
        }
        if (id != "ABCDEF0123456XYW") {
            // Stored and saved at once.
            std::string file = cfg_file();
            EXPECT_NE(file.find("peerid=" + id + "\n"), std::string::npos) << file;
            EXPECT_NE(file.find("peerid_version=1\n"), std::string::npos) << file;
            EXPECT_NE(file.find("peerid_last_generate_time="), std::string::npos) << file;
        } else {
            // A reused id leaves the file byte for byte as written: nothing is saved.
            EXPECT_EQ(cfg_file(), c.stored);
        }
        // Computed once: a changed source does not change it.
        g_has_mac = !g_has_mac;
        EXPECT_EQ(peer_id(), id);
    }
}

// At most n bytes and no NUL are copied: n 4 leaves '#' at index 4, and n 20 copies the
// 16-character id and leaves index 16 untouched.
TEST_F(EnvTest, PeerIdCopiesAtMostSixteen) {
    ASSERT_EQ(init(), 0);
    char buf[20];
    memset(buf, '#', sizeof buf);
    ASSERT_EQ(env_get_peerid(buf, 4), 0);
    EXPECT_EQ(std::string(buf, 5), "0A1B#");
    memset(buf, '#', sizeof buf);
    ASSERT_EQ(env_get_peerid(buf, 20), 0);
    EXPECT_EQ(std::string(buf, 17), "0A1B2C3D4E5F0AZW#");
}

// The private ranges are 10/8, 172.16/12 and 192.168/16, with 172 checked just outside both ends;
// the capability differs only in its lowest bit, 0x6b when private and 0x6a when public.
TEST_F(EnvTest, PrivateAddressAndCapability) {
    struct Case {
        const char *addr;
        int32_t is_private, capability;
    } cases[] = {
        {"10.1.2.3", 1, 0x6b},    {"172.16.0.1", 1, 0x6b},     {"172.31.0.1", 1, 0x6b},
        {"172.32.0.1", 0, 0x6a},  {"172.15.255.255", 0, 0x6a}, {"192.168.9.9", 1, 0x6b},
        {"192.169.0.1", 0, 0x6a}, {"8.8.8.8", 0, 0x6a},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr);
        // Uninit drops the cached address so each case asks the hook again.
        global_setting_uninit();
        g_local_ip = ip(c.addr);
        EXPECT_EQ(env_get_local_ip(), ip(c.addr));
        EXPECT_EQ(env_is_private_address(), c.is_private);
        EXPECT_EQ(env_get_peer_capability(), c.capability);
    }
}

TEST_F(EnvTest, AddressIsKeptOnceKnown) {
    // An address of 0 counts as unknown and private, and the hook is asked again on the next call;
    // the first non-zero answer is kept until uninit.
    g_local_ip = 0;
    EXPECT_EQ(env_get_local_ip(), 0u);
    EXPECT_EQ(env_is_private_address(), 1);
    EXPECT_EQ(env_get_peer_capability(), 0x6b);
    // Not fixed while no address is known.
    g_local_ip = ip("8.8.4.4");
    EXPECT_EQ(env_get_peer_capability(), 0x6a);
    EXPECT_EQ(env_is_private_address(), 0);
    // Kept: a later answer changes neither the address nor the capability.
    g_local_ip = ip("10.0.0.1");
    EXPECT_EQ(env_get_local_ip(), ip("8.8.4.4"));
    EXPECT_EQ(env_get_peer_capability(), 0x6a);
}

// The start table's fakes record their calls.
std::vector<std::string> g_calls;
// Slot whose fake start fails, returning 1000 plus the slot so the test sees which code came back;
// -1 means none fails.
int g_fail_at = -1;
// Names in slot order, which is also the start order.
const char *const kNames[ENV_MODULE_COUNT] = {"sw", "cs", "ptl", "mgr", "mon", "space"};

template <int I>
int fake_start() {
    g_calls.push_back(std::string("start ") + kNames[I]);
    return I == g_fail_at ? 1000 + I : 0;
}
template <int I>
int fake_stop() {
    g_calls.push_back(std::string("stop ") + kNames[I]);
    return 0;
}
template <int I>
void register_fake() {
    // The row lives only for this call, yet later starts and stops still reach the fakes.
    env_module row = {kNames[I], fake_start<I>, fake_stop<I>};
    ASSERT_EQ(env_set_module(I, &row), 0);
}

class StartTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        register_fake<0>();
        register_fake<1>();
        register_fake<2>();
        register_fake<3>();
        register_fake<4>();
        register_fake<5>();
        g_calls.clear();
    }
    void TearDown() override {
        // Clears every slot so later tests start from an empty table.
        for (uint32_t i = 0; i < ENV_MODULE_COUNT; i++) {
            env_set_module(i, nullptr);
        }
        g_fail_at = -1;
    }
};

// A failure stops the remaining starts and stops only modules already started, never the failing
// one, and in the listed order: failing at mgr stops cs, ptl, then sw. A failing mon or space
// start is ignored and env_user_init still returns 0.
TEST_F(StartTableTest, EachFailureUndoesExactly) {
    struct Case {
        int fail_at;
        int want_rc;
        std::vector<std::string> calls;
    } cases[] = {
        {-1, 0, {"start sw", "start cs", "start ptl", "start mgr", "start mon", "start space"}},
        {0, 1000, {"start sw"}},
        {1, 1001, {"start sw", "start cs", "stop sw"}},
        {2, 1002, {"start sw", "start cs", "start ptl", "stop cs", "stop sw"}},
        {3,
         1003,
         {"start sw", "start cs", "start ptl", "start mgr", "stop cs", "stop ptl", "stop sw"}},
        // The monitor and the space query may fail: the node runs without them.
        {4, 0, {"start sw", "start cs", "start ptl", "start mgr", "start mon", "start space"}},
        {5, 0, {"start sw", "start cs", "start ptl", "start mgr", "start mon", "start space"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fail_at);
        g_calls.clear();
        g_fail_at = c.fail_at;
        EXPECT_EQ(env_user_init(), c.want_rc);
        EXPECT_EQ(g_calls, c.calls);
    }
}

TEST_F(StartTableTest, UninitStopsAllButTheCacheStore) {
    // Modules are stopped in reverse slot order, except slot 1 ("cs"), which is not stopped.
    ASSERT_EQ(env_user_uninit(), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"stop space", "stop mon", "stop mgr", "stop ptl",
                                                 "stop sw"}));
}

TEST_F(StartTableTest, AbsentModulesStartAndStop) {
    // Empty slots are skipped on start and stop, so only the manager runs; its failure returns its
    // own code with nothing to undo.
    for (uint32_t i = 0; i < ENV_MODULE_COUNT; i++) {
        if (i != ENV_MODULE_MANAGER) {
            env_set_module(i, nullptr);
        }
    }
    g_fail_at = ENV_MODULE_MANAGER;
    EXPECT_EQ(env_user_init(), 1000 + ENV_MODULE_MANAGER);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"start mgr"}));
    env_module row = {"x", nullptr, nullptr};
    // ENV_MODULE_COUNT is one past the last slot, so it is rejected.
    EXPECT_EQ(env_set_module(ENV_MODULE_COUNT, &row), VX_ERR_BAD_ARGUMENT);
}

}  // namespace

namespace {

// The host's read of the peer id before any init: the public folder's
// settings of the instance, the same rule, saved with the other sections kept,
// no logger and nothing left open.
TEST_F(EnvTest, PeerIdReadBeforeInit) {
    // Captured before use_public_folder and put back at the end, so later tests see the value it
    // had before.
    std::string saved_root = getenv("KQ_MACHINE_ROOT") != nullptr ? getenv("KQ_MACHINE_ROOT") : "";
    const std::string public_folder = zeph_test::use_public_folder(dir);
    ASSERT_FALSE(public_folder.empty());
    // The instance's own folder, gone again at the end (on Windows it is the
    // system's public folder).
    const std::string instance = public_folder + "/Quillon Network/ZEPH_KERNEL/zeph_210";
    // Removes the instance folder when the test returns, including after a failed ASSERT.
    struct Remove {
        const std::string &path;
        ~Remove() { zeph_test::remove_tree(path); }
    } remove{instance};
    std::string folder = instance + "/Profiles";
    ASSERT_TRUE(zeph_test::make_dirs(folder));
    write_file(folder + "/zeph.cfg", "[dmgr]\nzeph_gateway_server_port=4000\n");

    char id[ENV_PEER_ID_LEN + 1] = {};
    // Works without init: it reads instance 210's zeph.cfg, makes the id from the fake MAC and
    // random values and saves it with the [dmgr] section kept, while the global settings stay
    // unloaded, as the "none" default below shows.
    ASSERT_EQ(env_read_peer_id(210, id, ENV_PEER_ID_LEN), 0);
    EXPECT_STREQ(id, "0A1B2C3D4E5F0AZW");
    std::string file = read_file(folder + "/zeph.cfg");
    EXPECT_NE(file.find("[dmgr]\nzeph_gateway_server_port=4000\n"), std::string::npos) << file;
    EXPECT_NE(file.find("peerid=0A1B2C3D4E5F0AZW\n"), std::string::npos) << file;
    EXPECT_FALSE(std::filesystem::exists(folder + "/log.config")) << "no logger was started";
    EXPECT_EQ(global_setting_get_string("env", "peerid", "none"), std::string("none"));

    // Read back, not made again, even from a changed source.
    g_has_mac = false;
    char again[ENV_PEER_ID_LEN + 1] = {};
    ASSERT_EQ(env_read_peer_id(210, again, ENV_PEER_ID_LEN), 0);
    EXPECT_STREQ(again, id);
    EXPECT_EQ(env_read_peer_id(210, nullptr, 0), 1624);
    // An empty earlier value is treated as unset.
    if (saved_root.empty()) {
        zeph_test::unset_env("KQ_MACHINE_ROOT");
    } else {
        zeph_test::set_env("KQ_MACHINE_ROOT", saved_root.c_str());
    }
}

}  // namespace
