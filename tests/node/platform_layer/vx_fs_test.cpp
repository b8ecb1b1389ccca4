#include "platform/vx_fs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

TEST_F(FsTest, OpenModesOnAMissingFile) {
    const struct {
        int32_t mode;
        int expected;
        bool created;
    } cases[] = {{2, ENOENT, false}, {0, ENOENT, false}, {4, ENOENT, false}, {1, 0, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        std::string path = dir + "/missing";
        unlink(path.c_str());
        vx_file_handle h = 12345;
        EXPECT_EQ(vx_fs_open(path.c_str(), &h, c.mode), c.expected);
        EXPECT_EQ(h >= 0, c.expected == 0);
        EXPECT_EQ(vx_fs_exists(path.c_str()), c.created);
        vx_fs_close(&h);
    }
}

TEST_F(FsTest, ReadOnlyModeRefusesWrites) {
    std::string path = make_file("ro", 10);
    vx_file_handle h = VX_INVALID_FILE;
    ASSERT_EQ(vx_fs_open(path.c_str(), &h, 2), 0);
    uint32_t n = 0;
    EXPECT_EQ(vx_fs_write_at(&n, h, "x", 1, 0), EBADF);
    char byte = 0;
    ASSERT_EQ(vx_fs_read_at(&n, h, &byte, 1, 3), 0);
    EXPECT_EQ(byte, 3);
    vx_fs_close(&h);
    ASSERT_EQ(vx_fs_open(path.c_str(), &h, 0), 0);
    EXPECT_EQ(vx_fs_write_at(&n, h, "x", 1, 0), 0);
    vx_fs_close(&h);
}

TEST_F(FsTest, PathsAreNormalisedBeforeUse) {
    std::string mixed = dir + "\\\\sub//\\file";
    ASSERT_EQ(vx_fs_make_dirs((dir + "\\sub").c_str()), 0);
    vx_file_handle h = VX_INVALID_FILE;
    ASSERT_EQ(vx_fs_open(mixed.c_str(), &h, 1), 0);
    vx_fs_close(&h);
    EXPECT_TRUE(vx_fs_exists((dir + "/sub/file").c_str()));
    EXPECT_EQ(vx_fs_delete(mixed.c_str()), 0);
    EXPECT_FALSE(vx_fs_exists((dir + "/sub/file").c_str()));
    EXPECT_EQ(vx_fs_delete(mixed.c_str()), ENOENT);

    std::string too_long = dir + "/" + std::string(1024, 'a');
    EXPECT_EQ(vx_fs_open(too_long.c_str(), &h, 1), 1624);
    EXPECT_EQ(vx_fs_open("", &h, 1), 1624);
    EXPECT_EQ(vx_fs_make_dirs(too_long.c_str()), 1624);
    EXPECT_FALSE(vx_fs_exists(too_long.c_str()));
    EXPECT_EQ(vx_fs_open(dir.c_str(), &h, 0), EISDIR);
}

TEST_F(FsTest, MakeDirsCreatesParentsAndRefusesFiles) {
    std::string nested = dir + "/a/b\\c/d";
    EXPECT_EQ(vx_fs_make_dirs(nested.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat((dir + "/a/b/c/d").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(vx_fs_make_dirs(nested.c_str()), 0);
    EXPECT_EQ(vx_fs_make_dirs((nested + "/").c_str()), 0);

    std::string file = make_file("plain", 1);
    EXPECT_EQ(vx_fs_make_dirs(file.c_str()), 12294);
    EXPECT_EQ(vx_fs_make_dirs((dir + "/x/plain2").c_str()), 0);
    make_file("x/plain2/f", 1);
    EXPECT_EQ(vx_fs_make_dirs((dir + "/x/plain2/f/g").c_str()), 12293);  // under a file

    EXPECT_EQ(vx_fs_make_parent_dirs((dir + "/p/q/file.txt").c_str()), 0);
    EXPECT_TRUE(vx_fs_exists((dir + "/p/q").c_str()));
    EXPECT_FALSE(vx_fs_exists((dir + "/p/q/file.txt").c_str()));
    EXPECT_EQ(vx_fs_make_parent_dirs("file.txt"), 3082);
}

TEST_F(FsTest, MakeDirsWithoutAnyExistingParentGives3082) {
    // A relative path whose every folder is missing, current folder included.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string gone = dir + "/gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    ASSERT_EQ(chdir(gone.c_str()), 0);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    int rc = vx_fs_make_dirs("x/y");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(rc, 3082);
}

std::string g_asked_path;

int fake_free_space(const char *path, uint64_t *out) {
    g_asked_path = path;
    *out = 123456789;
    return 0;
}

TEST_F(FsTest, FreeSpaceAsksTheHookWithTheNormalisedPath) {
    uint64_t space = 0;
    ASSERT_EQ(vx_fs_get_free_space((dir + "\\\\").c_str(), &space), 0);
    EXPECT_GT(space, 0u);
    struct statvfs sv;
    ASSERT_EQ(statvfs(dir.c_str(), &sv), 0);
    EXPECT_EQ(space % sv.f_frsize, 0u);

    vx_hook_set_free_space(fake_free_space);
    ASSERT_EQ(vx_fs_get_free_space((dir + "\\x//y").c_str(), &space), 0);
    vx_hook_set_free_space(nullptr);
    EXPECT_EQ(space, 123456789u);
    EXPECT_EQ(g_asked_path, dir + "/x/y");
    EXPECT_EQ(vx_fs_get_free_space((dir + "/none").c_str(), &space), ENOENT);
}

}  // namespace
