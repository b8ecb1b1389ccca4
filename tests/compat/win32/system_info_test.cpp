/*
 * Checks the machine facts served from the root: version records sized by dwOSVersionInfoSize, the
 * computer name, screen metrics and cursor, adapters built from adapterN sections, and the first
 * physical disk answering SMART and storage property queries. Each test sets facts, calls the
 * Win32 entry point, and checks the answer and, where one is logged, the ui record. Too small a
 * buffer fails, reports the size it needs where the API does, and the call can then be repeated.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kqwin32/testing.h"
#include "kqwin32/windows.h"

namespace {

using compat::testing::ScopedMachineRoot;

TEST(SystemInfoTest, VersionRecordsBySize) {
    ScopedMachineRoot root;
    root.set_fact("os", "version", "5.1");
    root.set_fact("os", "platform", "1");
    OSVERSIONINFOEXW ex{};
    ex.dwOSVersionInfoSize = sizeof ex;
    // Version 5.1 yields major 5, minor 1 and build 2600, and platform fact 1 gives
    // VER_PLATFORM_WIN32_WINDOWS.
    ASSERT_TRUE(GetVersionExW(&ex));
    EXPECT_EQ(ex.dwMajorVersion, 5u);
    EXPECT_EQ(ex.dwMinorVersion, 1u);
    EXPECT_EQ(ex.dwBuildNumber, 2600u);
    EXPECT_EQ(ex.dwPlatformId, VER_PLATFORM_WIN32_WINDOWS);
    OSVERSIONINFOA a{};
    a.dwOSVersionInfoSize = sizeof a;
    ASSERT_TRUE(GetVersionExA(&a));
    EXPECT_EQ(a.dwPlatformId, 1u);
    // A size one byte short of OSVERSIONINFOA is refused with ERROR_INSUFFICIENT_BUFFER.
    a.dwOSVersionInfoSize = sizeof a - 1;
    EXPECT_FALSE(GetVersionExA(&a));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(SystemInfoTest, ComputerNameAndScreen) {
    ScopedMachineRoot root;
    WCHAR name[MAX_COMPUTERNAME_LENGTH + 1];
    // With room for 3 characters the call fails and asks for 11, the 10 characters of KQ-TEST-PC
    // plus the terminator; the retry reports 10, without the terminator.
    DWORD size = 3;
    EXPECT_FALSE(GetComputerNameW(name, &size));
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, 11u);
    ASSERT_TRUE(GetComputerNameW(name, &size));
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(std::u16string(name), u"KQ-TEST-PC");
    // Only width and cursor x are set, so height falls back to 768 and y to 0.
    root.set_fact("screen", "width", "1920");
    root.set_fact("cursor", "x", "15");
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 768);
    POINT p{};
    EXPECT_TRUE(GetCursorPos(&p));
    EXPECT_EQ(p.x, 15);
    EXPECT_EQ(p.y, 0);
    auto ui = root.ui();
    // There are three ui entries, one for each metric query and one for the cursor read; index 0
    // is SM_CXSCREEN.
    ASSERT_EQ(ui.size(), 3u);
    EXPECT_EQ(ui[0], (std::vector<std::string>{"GetSystemMetrics", "0", "1920"}));
    EXPECT_EQ(ui[2], (std::vector<std::string>{"GetCursorPos", "15", "0"}));
}

TEST(SystemInfoTest, AdaptersFromMachineIni) {
    ScopedMachineRoot root;
    ULONG size = 0;
    // With no adapter sections, the answer is ERROR_NO_DATA.
    EXPECT_EQ(GetAdaptersInfo(nullptr, &size), ERROR_NO_DATA);
    root.set_fact("adapter0", "address", "00-1A-2B-3C-4D-5E");
    root.set_fact("adapter0", "description", "Realtek PCIe GBE");
    // adapter1's address does not parse and is dropped, while adapter3 counts despite the gap, so
    // two records result; dashed and plain hex addresses both parse.
    root.set_fact("adapter1", "address", "not an address");
    root.set_fact("adapter3", "address", "a0b1c2d3e4f5");
    EXPECT_EQ(GetAdaptersInfo(nullptr, &size), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, 2 * sizeof(IP_ADAPTER_INFO));
    std::vector<IP_ADAPTER_INFO> list(2);
    // One byte short still overflows, and the full size needed is written back.
    ULONG short_size = size - 1;
    EXPECT_EQ(GetAdaptersInfo(list.data(), &short_size), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(short_size, size);
    ASSERT_EQ(GetAdaptersInfo(list.data(), &size), ERROR_SUCCESS);
    // Records are chained through Next inside the caller's buffer, and the last Next is null.
    EXPECT_EQ(list[0].Next, &list[1]);
    EXPECT_EQ(list[1].Next, nullptr);
    EXPECT_STREQ(list[0].Description, "Realtek PCIe GBE");
    EXPECT_EQ(list[0].AddressLength, 6u);
    const BYTE first[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    const BYTE second[6] = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};
    EXPECT_EQ(std::memcmp(list[0].Address, first, 6), 0);
    EXPECT_EQ(std::memcmp(list[1].Address, second, 6), 0);
    EXPECT_EQ(GetAdaptersInfo(list.data(), nullptr), ERROR_INVALID_PARAMETER);
}

// The serial as the peer id reads it: identify words 10-19, high byte first.
std::string identify_serial(const uint8_t *identify) {
    std::string text;
    // Each identify word is stored low byte first, so the odd byte is emitted first; ten words
    // give 20 characters, WD-WX31A4 padded with 11 spaces.
    for (int word = 10; word < 20; ++word) {
        text.push_back(static_cast<char>(identify[2 * word + 1]));
        text.push_back(static_cast<char>(identify[2 * word]));
    }
    return text;
}

TEST(SystemInfoTest, FirstDiskAnswersWithItsSerial) {
    ScopedMachineRoot root;
    const DWORD rw = GENERIC_READ | GENERIC_WRITE;
    // With no disk serial fact, PhysicalDrive0 does not exist.
    EXPECT_EQ(CreateFileW(u"\\\\.\\PhysicalDrive0", rw, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    root.set_fact("disk", "serial", "WD-WX31A4");
    HANDLE disk = CreateFileW(u"\\\\.\\PhysicalDrive0", rw, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    uint8_t version[24] = {};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(disk, SMART_GET_VERSION, nullptr, 0, version, sizeof version,
                                &returned, nullptr));
    EXPECT_EQ(returned, 24u);
    EXPECT_NE(version[3], 0);  // a device map
    uint8_t in[32] = {};
    // Offset 10 of SENDCMDINPARAMS is the command register, and the 528-byte output is a 16-byte
    // header followed by the 512-byte identify block, hence out + 16.
    in[10] = ID_CMD;
    uint8_t out[528] = {};
    ASSERT_TRUE(DeviceIoControl(disk, SMART_RCV_DRIVE_DATA, in, sizeof in, out, sizeof out,
                                &returned, nullptr));
    EXPECT_EQ(returned, 528u);
    EXPECT_EQ(identify_serial(out + 16), "WD-WX31A4           ");
    // The one-buffer form: command in, identify out.
    uint8_t both[545] = {};
    both[10] = ID_CMD;
    ASSERT_TRUE(DeviceIoControl(disk, SMART_RCV_DRIVE_DATA, both, sizeof both, both, sizeof both,
                                &returned, nullptr));
    EXPECT_EQ(identify_serial(both + 16), "WD-WX31A4           ");
    // ATAPI_ID_CMD is refused, and a 100-byte output fails with ERROR_INSUFFICIENT_BUFFER.
    in[10] = ATAPI_ID_CMD;
    EXPECT_FALSE(DeviceIoControl(disk, SMART_RCV_DRIVE_DATA, in, sizeof in, out, sizeof out,
                                 &returned, nullptr));
    EXPECT_FALSE(
        DeviceIoControl(disk, SMART_RCV_DRIVE_DATA, in, sizeof in, out, 100, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(CloseHandle(disk));
    // Once closed, the handle is rejected with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(DeviceIoControl(disk, SMART_GET_VERSION, nullptr, 0, version, sizeof version,
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // Query-only handle: the property query, not SMART.
    HANDLE query = CreateFileW(u"\\\\.\\PhysicalDrive0", 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(query, INVALID_HANDLE_VALUE);
    // A handle opened with no access gets ERROR_ACCESS_DENIED for SMART.
    EXPECT_FALSE(DeviceIoControl(query, SMART_GET_VERSION, nullptr, 0, version, sizeof version,
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // A zeroed query asks for the standard device property, and the descriptor's serial number
    // offset sits at byte 24.
    uint8_t property[12] = {};
    std::vector<uint8_t> descriptor(10000);
    ASSERT_TRUE(DeviceIoControl(query, IOCTL_STORAGE_QUERY_PROPERTY, property, sizeof property,
                                descriptor.data(), 10000, &returned, nullptr));
    uint32_t serial_offset;
    std::memcpy(&serial_offset, &descriptor[24], 4);
    ASSERT_LT(serial_offset, returned);
    // Hex of the identify field's bytes, pairs swapped as the drivers give it.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&descriptor[serial_offset])).substr(0, 8),
              "4457572d");
    CloseHandle(query);

    // Other device names are not served and fail with ERROR_FILE_NOT_FOUND.
    for (const char16_t *other :
         {u"\\\\.\\Scsi0:", u"\\\\.\\IDE21201.VXD", u"\\\\.\\PhysicalDrive1"}) {
        EXPECT_EQ(CreateFileW(other, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
}

}  // namespace
