// Shared pieces of the download tests: the fixture with its folder, a
// file's write time as a system time, existence.
#pragma once

#include <string>

#include "kqwin32/windows.h"
#include "net/http_date.h"
#include "net_fixture.h"

namespace kq::testing {

inline bool write_time_of(const std::u16string &path, kq::win32::net::system_time *out) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    FILETIME written{};
    bool ok = GetFileTime(file, nullptr, nullptr, &written) != FALSE;
    CloseHandle(file);
    return ok && kq::win32::net::file_time_to_system_time(written, out);
}

inline bool file_exists(const std::u16string &path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A network test with the download folder C:\dl.
class DownloadTest : public NetTest {
  protected:
    void SetUp() override {
        NetTest::SetUp();
        ASSERT_TRUE(CreateDirectoryW(u"C:\\dl", nullptr));
    }
};

}  // namespace kq::testing
