// System facts as Windows gives them (run under Wine here).
#include "platform/vx_sysinfo.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <regex>
#include <string>

#include "platform/vx_platform_hooks.h"

namespace {

// kernel32's product version: dotted numbers ("6.1.7601.24059" and the like).
TEST(OsVersionTest, IsKernel32sProductVersionCached) {
    // The test requires a second call to return the very same pointer, so the string must be kept
    // between calls; its length must be 1 to 63 characters.
    const char *v = vx_get_os_version();
    ASSERT_NE(v, nullptr);
    EXPECT_GT(strlen(v), 0u);
    EXPECT_LE(strlen(v), 63u);
    EXPECT_TRUE(std::regex_match(v, std::regex("[0-9]+(\\.[0-9]+){1,3}"))) << v;
    EXPECT_EQ(vx_get_os_version(), v);
}

// The list as GetAdaptersInfo reports it; the loopback adapter is not in it.
TEST(MacAddressTest, SystemListIsReadIntoRecords) {
    vx_adapter list[VX_ADAPTER_LIST_MAX];
    // Starts at 99 so that a call which never writes the count fails the range checks below.
    uint32_t count = 99;
    int rc = vx_default_adapters(list, VX_ADAPTER_LIST_MAX, &count);
    // ERROR_NO_DATA is taken to mean the system lists no adapters, and the test is skipped rather
    // than failed.
    if (rc == ERROR_NO_DATA) {
        GTEST_SKIP() << "no adapters in this system";
    }
    ASSERT_EQ(rc, 0);
    ASSERT_GE(count, 1u);
    ASSERT_LE(count, (uint32_t)VX_ADAPTER_LIST_MAX);
    for (uint32_t i = 0; i < count; i++) {
        SCOPED_TRACE(list[i].description);
        // Each description must end with a NUL inside its own fixed field.
        EXPECT_LT(strnlen(list[i].description, sizeof list[i].description),
                  sizeof list[i].description);
        EXPECT_EQ(strstr(list[i].description, "Loopback"), nullptr);
    }
    uint8_t mac[6];
    uint32_t len = 0;
    uint32_t index = 0;
    // The MAC that vx_get_mac_address reports must be the six bytes of whichever entry
    // vx_adapter_pick chooses from this same list; if nothing is picked, the MAC is not checked.
    if (vx_adapter_pick(list, count, &index) == 0) {
        ASSERT_EQ(vx_get_mac_address(&len, mac), 0);
        EXPECT_EQ(len, 6u);
        EXPECT_EQ(memcmp(mac, list[index].mac, 6), 0);
    }
}

TEST(VolumeSerialTest, DefaultIsTheCurrentFoldersVolume) {
    uint32_t serial = 0;
    ASSERT_EQ(vx_default_volume_serial(&serial), 0);
    DWORD expected = 0;
    char root[MAX_PATH] = {};
    // The returned length must be above 2 so that the path holds more than a drive letter and
    // colon before it is cut at index 3.
    ASSERT_GT(GetCurrentDirectoryA(sizeof root, root), 2u);
    root[3] = '\0';  // "C:\"
    ASSERT_TRUE(GetVolumeInformationA(root, NULL, 0, &expected, NULL, NULL, NULL, 0));
    EXPECT_EQ(serial, expected);
}

TEST(PublicFolderTest, IsTheSystemsPublicFolder) {
    char out[MAX_PATH + 1];
    ASSERT_EQ(vx_get_public_folder(out, sizeof out), 0);
    std::string path = out;
    ASSERT_GT(path.size(), 7u);
    EXPECT_EQ(_stricmp(path.substr(path.size() - 7).c_str(), "\\Public"), 0) << path;
    DWORD attrs = GetFileAttributesA(out);
    EXPECT_NE(attrs, INVALID_FILE_ATTRIBUTES);
    // A 4-byte buffer cannot hold the path, and the call must fail with 1424 instead of filling
    // it.
    EXPECT_EQ(vx_get_public_folder(out, 4), 1424);
}

}  // namespace
