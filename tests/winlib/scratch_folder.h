// A folder of files for one test, named to the library by its Windows path:
// on Linux C:\ of a fresh machine root, on Windows a fresh folder below the
// system's temporary folder. The test reads and writes its files directly.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kqwin32/text.h"
#include "kqwin32/windows.h"

#ifdef _WIN32
#include <filesystem>
#include <fstream>
#include <iterator>
#else
#include "kqwin32/testing.h"
#endif

namespace winlib_test {

#ifdef _WIN32
class ScratchFolder {
  public:
    ScratchFolder() {
        char16_t temp[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH + 1, temp);
        const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
        base_ = std::u16string(temp) + u"winlib-" + compat::to_utf16(test->test_suite_name()) +
                u"-" + compat::to_utf16(test->name());
        std::error_code ignored;
        std::filesystem::remove_all(host(""), ignored);
        std::filesystem::create_directories(host(""), ignored);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(host(""), ignored);
    }

    // The file's path as the library takes it ("a\b" below the folder).
    std::u16string path(const std::string &relative) const {
        return relative.empty() ? base_ : base_ + u"\\" + compat::to_utf16(relative);
    }
    void write(const std::string &relative, const std::string &bytes) const {
        std::ofstream out(host(relative), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::string read(const std::string &relative) const {
        std::ifstream in(host(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void make_dirs(const std::string &relative) const {
        std::error_code ignored;
        std::filesystem::create_directories(host(relative), ignored);
    }

  private:
    std::filesystem::path host(const std::string &relative) const {
        const std::u16string p = path(relative);
        return std::filesystem::path(std::wstring(p.begin(), p.end()));
    }
    std::u16string base_;
};
#else
class ScratchFolder {
  public:
    std::u16string path(const std::string &relative) const {
        return u"C:\\" + compat::to_utf16(relative);
    }
    void write(const std::string &relative, const std::string &bytes) const {
        compat::testing::write_file(host(relative), bytes);
    }
    std::string read(const std::string &relative) const {
        return compat::testing::read_file(host(relative));
    }
    void make_dirs(const std::string &relative) const {
        compat::testing::make_dirs(host(relative));
    }
    // For what only a machine root can set (its facts).
    compat::testing::ScopedMachineRoot &root() { return root_; }

  private:
    std::string host(const std::string &relative) const {
        return root_.host("drives/c/" + relative);
    }
    compat::testing::ScopedMachineRoot root_;
};
#endif

}  // namespace winlib_test
