#include "platform/vx_sysinfo.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../../support/netns_child.h"
#include "platform/vx_platform_errors.h"
#include "platform/vx_platform_hooks.h"
#include "platform/vx_resolve.h"

namespace {

int g_eai;

int fake_resolver(const char *, uint32_t *addrs, uint32_t capacity, uint32_t *count) {
    *count = 0;
    if (g_eai == EAI_SYSTEM) {
        errno = EMFILE;
    }
    if (g_eai != 0) {
        return g_eai;
    }
    for (uint32_t i = 0; i < capacity && i < 3; i++) {
        addrs[(*count)++] = htonl(0x0A000001 + i);
    }
    return 0;
}

TEST(ResolveTest, ResolverFailuresMapToTheTargetCodes) {
    vx_hook_set_resolver(fake_resolver);
    const struct {
        int eai;
        int expected;
    } cases[] = {
        {EAI_NONAME, 11001}, {EAI_AGAIN, 11002}, {EAI_FAIL, 11003},
        {EAI_NODATA, 11004}, {EAI_MEMORY, 1025}, {EAI_SYSTEM, EMFILE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.eai);
        g_eai = c.eai;
        uint32_t addrs[4];
        uint32_t count = 4;
        EXPECT_EQ(vx_resolve("peer.example", addrs, &count), c.expected);
        EXPECT_EQ(count, 0u);
    }
    vx_hook_set_resolver(nullptr);
}

TEST(ResolveTest, AddressesFillUpToTheCapacity) {
    vx_hook_set_resolver(fake_resolver);
    g_eai = 0;
    uint32_t addrs[2] = {};
    uint32_t count = 2;
    ASSERT_EQ(vx_resolve("peer.example", addrs, &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(addrs[0], htonl(0x0A000001));
    EXPECT_EQ(addrs[1], htonl(0x0A000002));
    count = 0;
    EXPECT_EQ(vx_resolve("peer.example", addrs, &count), 1624);
    count = 2;
    EXPECT_EQ(vx_resolve("", addrs, &count), 1624);
    vx_hook_set_resolver(nullptr);
}

TEST(ResolveTest, DefaultResolverReadsDottedAddresses) {
    uint32_t addr = 0;
    uint32_t count = 1;
    ASSERT_EQ(vx_resolve("127.0.0.1", &addr, &count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
}

vx_adapter adapter(const char *description, uint8_t last) {
    vx_adapter a = {};
    strcpy(a.description, description);
    a.mac[0] = 0x02;
    a.mac[5] = last;
    return a;
}

TEST(AdapterPickTest, FirstCleanAdapterAmongTheFirstEleven) {
    vx_adapter dirty[] = {
        adapter("Virtual Ethernet", 1),
        adapter("WAN Miniport (PPP)", 2),
        adapter("VMare Network", 3),
        adapter("SLIP line", 4),
        adapter("P.P.P link", 5),
        adapter("Hyper-V Virtual", 6),
        adapter("PPPoE", 7),
        adapter("VMare bridge", 8),
        adapter("Virtual", 9),
        adapter("SLIP", 10),
        adapter("P.P.P", 11),
        adapter("Intel PRO/1000", 12),
    };
    uint32_t index = 99;
    EXPECT_EQ(vx_adapter_pick(dirty, 12, &index), -1) << "the twelfth must not be examined";
    EXPECT_EQ(index, 99u);

    dirty[7] = adapter("Realtek PCIe", 13);
    dirty[9] = adapter("Broadcom", 14);
    ASSERT_EQ(vx_adapter_pick(dirty, 12, &index), 0);
    EXPECT_EQ(index, 7u);

    // Matching is by case: lower-case names are not refused.
    vx_adapter lower[] = {adapter("virtual ppp", 1)};
    ASSERT_EQ(vx_adapter_pick(lower, 1, &index), 0);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(vx_adapter_pick(lower, 0, &index), -1);
}

vx_adapter g_adapters[VX_ADAPTER_LIST_MAX];
uint32_t g_adapter_count;
int g_adapter_error;

int fake_adapters(vx_adapter *list, uint32_t capacity, uint32_t *count) {
    *count = 0;
    if (g_adapter_error != 0) {
        return g_adapter_error;
    }
    for (uint32_t i = 0; i < g_adapter_count && i < capacity; i++) {
        list[(*count)++] = g_adapters[i];
    }
    return 0;
}

TEST(MacAddressTest, CopiesThePickedAdaptersAddress) {
    vx_hook_set_adapters(fake_adapters);
    g_adapter_error = 0;
    g_adapters[0] = adapter("Virtual adapter veth0", 1);
    g_adapters[1] = adapter("eth0", 2);
    g_adapter_count = 2;
    uint8_t mac[6] = {};
    uint32_t len = 0;
    ASSERT_EQ(vx_get_mac_address(&len, mac), 0);
    EXPECT_EQ(len, 6u);
    const uint8_t expected[6] = {0x02, 0, 0, 0, 0, 2};
    EXPECT_EQ(memcmp(mac, expected, 6), 0);

    g_adapter_count = 1;
    EXPECT_EQ(vx_get_mac_address(&len, mac), -1);
    g_adapter_error = EACCES;
    EXPECT_EQ(vx_get_mac_address(&len, mac), -1);
    vx_hook_set_adapters(nullptr);
}

TEST(MacAddressTest, SystemListSkipsLoopbackAndMarksSoftwareAdapters) {
    vx_adapter list[VX_ADAPTER_LIST_MAX];
    uint32_t count = 99;
    ASSERT_EQ(vx_default_adapters(list, VX_ADAPTER_LIST_MAX, &count), 0);
    ASSERT_LE(count, (uint32_t)VX_ADAPTER_LIST_MAX);
    for (uint32_t i = 0; i < count; i++) {
        std::string desc = list[i].description;
        EXPECT_NE(desc, "lo");
        const char *name =
            desc.rfind("Virtual adapter ", 0) == 0 ? desc.c_str() + 16 : desc.c_str();
        std::string device = std::string("/sys/class/net/") + name + "/device";
        EXPECT_EQ(access(device.c_str(), F_OK) == 0, desc == name) << desc;
    }
}

int g_serial_error;

int fake_serial(uint32_t *serial) {
    *serial = 0x12345678;
    return g_serial_error;
}

TEST(VolumeSerialTest, FormatsBytesLowestFirstIntoThePeerIdBuffer) {
    vx_hook_set_volume_serial(fake_serial);
    g_serial_error = 0;
    uint32_t len = 0;
    ASSERT_EQ(vx_get_volume_serial(&len), 0);
    EXPECT_EQ(len, 6u);
    EXPECT_STREQ(vx_peer_id_buffer(), "785634120000");

    g_serial_error = EIO;
    EXPECT_EQ(vx_get_volume_serial(&len), EIO);
    EXPECT_STREQ(vx_peer_id_buffer(), "XXXXXXXXXXXX");
    vx_hook_set_volume_serial(nullptr);
}

TEST(VolumeSerialTest, DefaultReadsTheCurrentVolume) {
    uint32_t len = 0;
    ASSERT_EQ(vx_get_volume_serial(&len), 0);
    EXPECT_EQ(strlen(vx_peer_id_buffer()), 12u);
    EXPECT_STREQ(vx_peer_id_buffer() + 8, "0000");
}

TEST(LocalIpTest, HookIsAsked) {
    vx_hook_set_local_ip([]() -> uint32_t { return htonl(0xC0A80105); });
    EXPECT_EQ(vx_get_local_ip(), htonl(0xC0A80105));
    vx_hook_set_local_ip(nullptr);
}

// Child check: a namespace with only loopback has no route to the public address.
int no_route_check() {
    if (vx_get_local_ip() != 0) {
        return 1;
    }
    if (!netns::loopback_up()) {
        return 2;
    }
    return vx_get_local_ip() == 0 ? 0 : 3;
}

TEST(LocalIpTest, NoRouteGivesZero) {
    int code = netns::run(no_route_check);
    NETNS_SKIP_IF_UNAVAILABLE(code);
    EXPECT_EQ(code, 0);
}

TEST(OsVersionTest, IsTheKernelReleaseCached) {
    const char *v = vx_get_os_version();
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(std::string(v), std::string(u.release).substr(0, 63));
    EXPECT_EQ(vx_get_os_version(), v);
}

TEST(PublicFolderTest, LivesUnderTheMachineRoot) {
    const char *saved = getenv("KQ_MACHINE_ROOT");
    std::string keep = saved != nullptr ? saved : "";
    char out[64];

    unsetenv("KQ_MACHINE_ROOT");
    EXPECT_EQ(vx_get_public_folder(out, sizeof out), ENOENT);
    setenv("KQ_MACHINE_ROOT", "/tmp/root", 1);
    ASSERT_EQ(vx_get_public_folder(out, sizeof out), 0);
    EXPECT_STREQ(out, "/tmp/root/drives/c/Users/Public");
    EXPECT_EQ(vx_get_public_folder(out, 20), 1424);

    if (saved != nullptr) {
        setenv("KQ_MACHINE_ROOT", keep.c_str(), 1);
    } else {
        unsetenv("KQ_MACHINE_ROOT");
    }
}

}  // namespace
