/*
 * Tests name resolution, adapter picking, the MAC address, the volume serial and the local IP.
 * Each is driven through a hook that is set to a fake here and cleared with nullptr afterwards,
 * and the default behaviour is checked as well. Each fake reads globals that the test fills just
 * before the call, so the order in a test is: set the hook, set the globals, call, clear the hook.
 * The adapter pick is tested on its own as a pure function over adapter records.
 */
#include "platform/vx_sysinfo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/str_util.h"
#include "platform/vx_platform_errors.h"
#include "platform/vx_platform_hooks.h"
#include "platform/vx_resolve.h"
#include "platform/vx_socket.h"
#include "platform_test_os.h"

namespace {

uint32_t ip(const char *text) {
    uint32_t out = 0;
    vx_inet_addr(text, &out);
    return out;
}

// The fake resets *count, then writes as many of its three fixed addresses as the capacity allows.
int three_addresses(const char *, uint32_t *addrs, uint32_t capacity, uint32_t *count) {
    *count = 0;
    const char *const texts[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    for (uint32_t i = 0; i < capacity && i < 3; i++) {
        addrs[(*count)++] = ip(texts[i]);
    }
    return 0;
}

TEST(ResolveTest, AddressesFillUpToTheCapacity) {
    vx_hook_set_resolver(three_addresses);
    uint32_t addrs[2] = {};
    // count goes in as the capacity of addrs and comes back as the number filled. With capacity 2,
    // only the first two of the three addresses arrive.
    uint32_t count = 2;
    ASSERT_EQ(vx_resolve("peer.example", addrs, &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(addrs[0], ip("10.0.0.1"));
    EXPECT_EQ(addrs[1], ip("10.0.0.2"));
    count = 0;
    // A capacity of 0 or an empty name gives 1624.
    EXPECT_EQ(vx_resolve("peer.example", addrs, &count), 1624);
    count = 2;
    EXPECT_EQ(vx_resolve("", addrs, &count), 1624);
    vx_hook_set_resolver(nullptr);
}

TEST(ResolveTest, DefaultResolverReadsDottedAddresses) {
    uint32_t addr = 0;
    uint32_t count = 1;
    // A dotted address is resolved without any fake and comes back as the same address.
    ASSERT_EQ(vx_resolve("127.0.0.1", &addr, &count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(addr, ip("127.0.0.1"));
}

// The case that failing_resolver plays back: its return code and its errno.
vx_test::resolver_case g_case;

int failing_resolver(const char *, uint32_t *, uint32_t, uint32_t *count) {
    *count = 0;
    // Both errno and the return code come from the case, so the mapping sees the same pair a real
    // failure would give.
    errno = g_case.saved_errno;
    return g_case.code;
}

// The system resolver's failure codes become the target's (11001 not found
// and on), as the system at hand numbers them.
TEST(ResolveTest, ResolverFailuresMapToTheTargetCodes) {
    vx_hook_set_resolver(failing_resolver);
    for (const vx_test::resolver_case &c : vx_test::resolver_failure_cases()) {
        SCOPED_TRACE(c.code);
        g_case = c;
        uint32_t addrs[4];
        uint32_t count = 4;
        EXPECT_EQ(vx_resolve("peer.example", addrs, &count), c.expected);
        // A failed resolve leaves count at 0.
        EXPECT_EQ(count, 0u);
    }
    vx_hook_set_resolver(nullptr);
}

// Builds an adapter with MAC 02:00:00:00:00:last. The description must fit in the field, since
// strcpy is used.
vx_adapter adapter(const char *description, uint8_t last) {
    vx_adapter a = {};
    strcpy(a.description, description);
    a.mac[0] = 0x02;
    a.mac[5] = last;
    return a;
}

// The pick over adapter records: the first of at most 11 whose description
// holds none of "PPP", "VMare", "Virtual", "SLIP", "P.P.P" (matched by case).
TEST(AdapterPickTest, FirstCleanAdapterAmongTheFirstEleven) {
    const std::vector<std::string> refused = {
        "Virtual Ethernet",
        "WAN Miniport (PPP)",
        "VMare Network",
        "SLIP line",
        "P.P.P link",
        "Hyper-V Virtual",
        "PPPoE",
        "VMare bridge",
        "Virtual",
        "SLIP",
        "P.P.P",
    };
    struct Case {
        const char *name;
        std::vector<std::string> descriptions;
        int expected;  // index, or -1
    };
    // Eleven refused descriptions and then a clean twelfth. The pick must fail, because it stops
    // after eleven.
    std::vector<std::string> twelfth_clean = refused;
    twelfth_clean.push_back("Intel PRO/1000");
    std::vector<std::string> two_clean = twelfth_clean;
    // Indexes 7 and 9 are clean, and the earlier one, 7, is picked.
    two_clean[7] = "Realtek PCIe";
    two_clean[9] = "Broadcom";
    std::vector<std::string> eleventh_clean = refused;
    // The clean description sits at index 10, the last one examined, so it is found.
    eleventh_clean[10] = "Intel PRO/1000";
    const Case cases[] = {
        {"every refused word", refused, -1},
        {"the twelfth is never examined", twelfth_clean, -1},
        {"the first clean one wins", two_clean, 7},
        {"the eleventh is examined", eleventh_clean, 10},
        {"lower case is not refused", {"virtual ppp"}, 0},
        {"a word inside a longer one", {"MyVirtualNIC", "xSLIPx", "Gigabit"}, 2},
        {"a partial word passes", {"PPP0", "P.P", "VMar", "Virtua", "SLI", "PP"}, 1},
        {"no adapters", {}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<vx_adapter> list;
        for (size_t i = 0; i < c.descriptions.size(); i++) {
            list.push_back(adapter(c.descriptions[i].c_str(), (uint8_t)i));
        }
        uint32_t index = 99;
        int rc = vx_adapter_pick(list.data(), (uint32_t)list.size(), &index);
        if (c.expected < 0) {
            EXPECT_EQ(rc, -1);
            // When no adapter is picked, the output index is left untouched.
            EXPECT_EQ(index, 99u);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(index, (uint32_t)c.expected);
        }
    }
}

TEST(AdapterPickTest, ADescriptionFillingItsFieldIsReadWithinIt) {
    vx_adapter full;
    memset(full.description, 'A', sizeof full.description);
    // The description fills the whole field with no NUL and ends in "PPP". The pick still sees the
    // word inside the field and refuses it.
    memcpy(full.description + sizeof full.description - 3, "PPP", 3);  // no NUL
    uint32_t index = 99;
    EXPECT_EQ(vx_adapter_pick(&full, 1, &index), -1);
}

// The adapter list, its length and an error code, all of which fake_adapters reads.
vx_adapter g_adapters[VX_ADAPTER_LIST_MAX];
uint32_t g_adapter_count;
int g_adapter_error;

int fake_adapters(vx_adapter *list, uint32_t capacity, uint32_t *count) {
    *count = 0;
    // Mimics a failing listing: the count stays 0 and the error is returned.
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
    // The "Virtual" description is refused, so eth0 is picked, and its MAC ends in 2.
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
    // With only the virtual adapter listed, nothing can be picked, and the result is -1.
    EXPECT_EQ(vx_get_mac_address(&len, mac), -1);
    g_adapter_error = vx_test::kErrNoAccess;
    // A listing error also gives -1, not the error code itself.
    EXPECT_EQ(vx_get_mac_address(&len, mac), -1);
    vx_hook_set_adapters(nullptr);
}

int g_serial_error;

// The fake writes its serial even when it then returns an error.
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
    // The serial bytes, lowest first, are 78 56 34 12. They are padded with "0000" to twelve
    // characters, and len reports 6.
    EXPECT_STREQ(vx_peer_id_buffer(), "785634120000");

    g_serial_error = vx_test::kErrNoAccess;
    EXPECT_EQ(vx_get_volume_serial(&len), vx_test::kErrNoAccess);
    // On error the code is passed back, and the buffer is filled with twelve X characters.
    EXPECT_STREQ(vx_peer_id_buffer(), "XXXXXXXXXXXX");
    vx_hook_set_volume_serial(nullptr);
}

TEST(VolumeSerialTest, DefaultReadsTheCurrentVolume) {
    uint32_t len = 0;
    ASSERT_EQ(vx_get_volume_serial(&len), 0);
    EXPECT_EQ(len, 6u);
    const std::string id = vx_peer_id_buffer();
    ASSERT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    // The real serial is written in the same form: twelve uppercase hex characters ending in
    // "0000".
    EXPECT_EQ(id.substr(8), "0000");
}

TEST(LocalIpTest, HookIsAsked) {
    // The lambda has no captures, so it converts to a plain function pointer for the hook.
    vx_hook_set_local_ip([]() -> uint32_t { return ip("192.168.1.5"); });
    EXPECT_EQ(vx_get_local_ip(), ip("192.168.1.5"));
    vx_hook_set_local_ip(nullptr);
}

// The routing query names the address a datagram socket connected to the
// same public address is given.
TEST(LocalIpTest, DefaultIsTheRoutedSourceAddress) {
    vx_socket s = VX_INVALID_SOCKET;
    ASSERT_EQ(vx_socket_create(VX_SOCK_DGRAM, &s), 0);
    // Connecting a datagram socket sends nothing. It only makes the system choose a route and a
    // source address.
    vx_sockaddr target = {VX_AF_INET, vx_htons(80), ip("192.0.2.1")};
    vx_sockaddr local = {0, 0, 0};
    if (vx_socket_connect(s, &target) != 0 || vx_socket_get_name(s, &local) != 0) {
        // Without a route the expected address is 0, which matches what NoRouteGivesZero requires.
        local.ip = 0;
    }
    vx_socket_close(&s);
    EXPECT_EQ(vx_get_local_ip(), local.ip);
}

}  // namespace
