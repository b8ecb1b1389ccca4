#include "platform/vx_fs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/vx_platform_errors.h"
#include "platform/vx_platform_hooks.h"

namespace {

class FsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vx_fs_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // A file of size bytes 0, 1, 2, ... (mod 251).
    std::string make_file(const char *name, size_t size) {
        std::string path = dir + "/" + name;
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; i++) {
            bytes[i] = (uint8_t)(i % 251);
        }
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), size), (ssize_t)size);
        close(fd);
        return path;
    }
    vx_file_handle open_rw(const std::string &path) {
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        return fd;
    }
    std::string dir;
};

TEST_F(FsTest, EnlargeThroughAFreshHandleKeepsTheData) {
    const struct {
        uint64_t size;
        uint64_t new_size;
    } cases[] = {{0, 4096}, {1000, 1000}, {1000, 300000}, {70000, 1 << 20}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.new_size);
        std::string path = make_file("grow", c.size);
        vx_file_handle h = open_rw(path);
        uint64_t size = 0;  // the caller's idea of the size does not matter
        ASSERT_EQ(vx_fs_enlarge(h, c.new_size, &size), 0);
        EXPECT_EQ(size, c.new_size);
        uint64_t real = 0;
        ASSERT_EQ(vx_fs_get_size(&real, h), 0);
        EXPECT_EQ(real, c.new_size);
        std::vector<uint8_t> back(c.size + 1);
        uint32_t n = 0;
        ASSERT_EQ(vx_fs_read_at(&n, h, back.data(), (uint32_t)back.size(), 0), 0);
        ASSERT_EQ(n, std::min<uint64_t>(c.size + 1, c.new_size));
        for (uint64_t i = 0; i < c.size; i++) {
            ASSERT_EQ(back[i], i % 251) << i;
        }
        vx_fs_close(&h);
        EXPECT_EQ(h, VX_INVALID_FILE);
    }
}

TEST_F(FsTest, EnlargeRefusesShrinkingAndSizesBeyond32Bits) {
    std::string path = make_file("fixed", 5000);
    vx_file_handle h = open_rw(path);
    uint64_t size = 5000;
    EXPECT_EQ(vx_fs_enlarge(h, 4999, &size), 3172);
    EXPECT_EQ(vx_fs_enlarge(h, 1ull << 32, &size), 3174);
    EXPECT_EQ(vx_fs_enlarge(h, 0xFFFFFFFFull + 7, &size), 3174);
    EXPECT_EQ(size, 5000u);
    uint64_t real = 0;
    ASSERT_EQ(vx_fs_get_size(&real, h), 0);
    EXPECT_EQ(real, 5000u);
    vx_fs_close(&h);
}

TEST_F(FsTest, ReadAndWriteAtOffsets) {
    std::string path = make_file("rw", 0);
    vx_file_handle h = open_rw(path);
    uint32_t n = 0;
    ASSERT_EQ(vx_fs_write_at(&n, h, "tail", 4, 10), 0);
    EXPECT_EQ(n, 4u);
    ASSERT_EQ(vx_fs_write_at(&n, h, "head", 4, 0), 0);
    char buf[32] = {};
    ASSERT_EQ(vx_fs_read_at(&n, h, buf, sizeof buf, 0), 0);
    EXPECT_EQ(n, 14u);
    EXPECT_EQ(std::string(buf, 14), std::string("head\0\0\0\0\0\0tail", 14));
    ASSERT_EQ(vx_fs_read_at(&n, h, buf, sizeof buf, 100), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(vx_fs_read_at(nullptr, h, buf, 1, 0), 1624);
    EXPECT_EQ(vx_fs_write_at(&n, h, nullptr, 1, 0), 1624);
    EXPECT_EQ(vx_fs_read_at(&n, VX_INVALID_FILE, buf, 1, 0), EBADF);
    vx_fs_close(&h);
}

}  // namespace
