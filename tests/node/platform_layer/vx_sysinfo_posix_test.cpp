// System facts as Linux gives them: /sys/class/net, uname, the machine root's public folder and
// namespaces without a route.
#include "platform/vx_sysinfo.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../../support/netns_child.h"
#include "platform/vx_platform_errors.h"
#include "platform/vx_platform_hooks.h"

namespace {

// For each adapter in the default list, stripping a leading "Virtual adapter " (16 characters)
// gives the interface name. An interface with a /sys/class/net device entry must be listed
// unmarked, and one without it must carry the prefix.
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
        // desc == name is true only when no prefix was stripped, that is, for adapters listed as
        // having a device.
        EXPECT_EQ(access(device.c_str(), F_OK) == 0, desc == name) << desc;
    }
}

// Child check: a namespace with only loopback has no route to the public address.
int no_route_check() {
    // The child's exit codes 1, 2 and 3 name the step that failed, and 0 is a pass. The address
    // must be 0 both before and after loopback is brought up.
    if (vx_get_local_ip() != 0) {
        return 1;
    }
    if (!netns::loopback_up()) {
        return 2;
    }
    return vx_get_local_ip() == 0 ? 0 : 3;
}

TEST(LocalIpTest, NoRouteGivesZero) {
    // The check runs in a child process. The test is skipped when such a child cannot be made.
    int code = netns::run(no_route_check);
    NETNS_SKIP_IF_UNAVAILABLE(code);
    EXPECT_EQ(code, 0);
}

TEST(OsVersionTest, IsTheKernelReleaseCached) {
    const char *v = vx_get_os_version();
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    // The version must match the uname release cut to 63 characters.
    EXPECT_EQ(std::string(v), std::string(u.release).substr(0, 63));
    // The second call returns the same pointer, which shows the text is cached.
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
    // The 31-character path does not fit in 20 bytes, so the call gives 1424.
    EXPECT_EQ(vx_get_public_folder(out, 20), 1424);

    // Puts back the caller's KQ_MACHINE_ROOT, or removes it if it was unset, so later tests see it
    // unchanged.
    if (saved != nullptr) {
        setenv("KQ_MACHINE_ROOT", keep.c_str(), 1);
    } else {
        unsetenv("KQ_MACHINE_ROOT");
    }
}

}  // namespace
