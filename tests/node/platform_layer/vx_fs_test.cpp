/*
 * Exercises the file layer against real files in a fresh temporary folder per test, using files
 * filled with a known byte pattern and handles opened read-write. Reads and writes carry their own
 * offset, so the tests check that data lands where asked: through a new handle, after a seek, and
 * from two threads sharing one handle. Enlarging must keep existing data, accept an equal size,
 * and refuse shrinking or sizes of 2^32 and above while leaving the caller's size untouched. Other
 * tests cover how each open mode treats missing and existing files, backslash and
 * doubled-separator normalisation, the 1024-character path limit, folder creation and the
 * free-space hook. Results are compared against the layer's numeric codes and named error
 * constants.
 */
#include "platform/vx_fs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/vx_platform_errors.h"
#include "platform/vx_platform_hooks.h"
#include "platform/vx_thread.h"
#include "platform_test_os.h"

namespace {

using namespace vx_test;

// Each test gets its own empty temporary folder in dir, and files made here are deleted with it.
class FsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp stops gtest from running the test body, so no test runs against
        // an empty dir.
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
    }
    // Removes the folder with everything the test made in it, so file names such as "shared" can
    // be reused by different tests.
    void TearDown() override { remove_tree(dir); }
    // A file of size bytes 0, 1, 2, ... (mod 251).
    std::string make_file(const char *name, size_t size) {
        // name may include subfolders, as in "x/plain2/f", but only ones that already exist, since
        // nothing here creates folders.
        std::string path = dir + "/" + name;
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; i++) {
            // For example, a 300-byte file holds 0..250 and then 0..48, so any byte can be checked
            // as i % 251.
            bytes[i] = (uint8_t)(i % 251);
        }
        // A failed write is recorded without stopping the test, and the path is still returned.
        EXPECT_TRUE(write_file(path, bytes.data(), size));
        return path;
    }
    // Mode 0 reads and writes an existing file and does not create a missing one, as the open-mode
    // tests show.
    vx_file_handle open_rw(const std::string &path) {
        vx_file_handle h = VX_INVALID_FILE;
        EXPECT_EQ(vx_fs_open(path.c_str(), &h, 0), 0);
        return h;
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
        // *size comes back as the new size whatever value went in.
        ASSERT_EQ(vx_fs_enlarge(h, c.new_size, &size), 0);
        EXPECT_EQ(size, c.new_size);
        uint64_t real = 0;
        ASSERT_EQ(vx_fs_get_size(&real, h), 0);
        EXPECT_EQ(real, c.new_size);
        // Reads one byte past the old data. For {1000, 300000} that byte exists, so n is 1001. For
        // {1000, 1000} the file ends first, so n is 1000. The min covers both cases.
        std::vector<uint8_t> back(c.size + 1);
        uint32_t n = 0;
        ASSERT_EQ(vx_fs_read_at(&n, h, back.data(), (uint32_t)back.size(), 0), 0);
        ASSERT_EQ(n, std::min<uint64_t>(c.size + 1, c.new_size));
        // Only the old bytes are checked; the value of the byte past them is not asserted.
        for (uint64_t i = 0; i < c.size; i++) {
            ASSERT_EQ(back[i], i % 251) << i;
        }
        vx_fs_close(&h);
        // Closing also resets the caller's handle to VX_INVALID_FILE.
        EXPECT_EQ(h, VX_INVALID_FILE);
    }
}

TEST_F(FsTest, EnlargeDoesNotDependOnTheFilePosition) {
    std::string path = make_file("placed", 1000);
    vx_file_handle h = open_rw(path);
    // Moving the file position to 10 must not change where the enlarged end lands.
    ASSERT_EQ(vx_fs_seek(h, 10), 0);
    uint64_t size = 1000;
    ASSERT_EQ(vx_fs_enlarge(h, 5000, &size), 0);
    uint64_t real = 0;
    ASSERT_EQ(vx_fs_get_size(&real, h), 0);
    EXPECT_EQ(real, 5000u);
    vx_fs_close(&h);
}

TEST_F(FsTest, EnlargeRefusesShrinkingAndSizesBeyond32Bits) {
    std::string path = make_file("fixed", 5000);
    vx_file_handle h = open_rw(path);
    uint64_t size = 5000;
    // One byte smaller than the current 5000 is refused with 3172.
    EXPECT_EQ(vx_fs_enlarge(h, 4999, &size), 3172);
    EXPECT_EQ(vx_fs_enlarge(h, 1ull << 32, &size), 3174);
    // A value 7 above the 32-bit maximum is refused just as 2^32 is, so the check covers all
    // larger values.
    EXPECT_EQ(vx_fs_enlarge(h, 0xFFFFFFFFull + 7, &size), 3174);
    // Every refused call leaves *size and the file's real size at 5000.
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
    // Writing at offset 10 of an empty file leaves a gap at bytes 4..9, which reads back as zeros,
    // and makes the file 14 bytes long.
    ASSERT_EQ(vx_fs_write_at(&n, h, "tail", 4, 10), 0);
    EXPECT_EQ(n, 4u);
    ASSERT_EQ(vx_fs_write_at(&n, h, "head", 4, 0), 0);
    char buf[32] = {};
    ASSERT_EQ(vx_fs_read_at(&n, h, buf, sizeof buf, 0), 0);
    EXPECT_EQ(n, 14u);
    EXPECT_EQ(std::string(buf, 14), std::string("head\0\0\0\0\0\0tail", 14));
    // A read starting past the end succeeds with zero bytes rather than failing.
    ASSERT_EQ(vx_fs_read_at(&n, h, buf, sizeof buf, 100), 0);
    EXPECT_EQ(n, 0u);
    // A null count pointer or null data pointer gives 1624, while an invalid handle has its own
    // code.
    EXPECT_EQ(vx_fs_read_at(nullptr, h, buf, 1, 0), 1624);
    EXPECT_EQ(vx_fs_write_at(&n, h, nullptr, 1, 0), 1624);
    EXPECT_EQ(vx_fs_read_at(&n, VX_INVALID_FILE, buf, 1, 0), kErrBadHandle);
    vx_fs_close(&h);
}

// One thread's work: the shared handle, the byte it writes, and a count of calls that failed or
// wrote short.
struct Writer {
    vx_file_handle handle;
    uint8_t fill;
    int failures;
};

// Writes its byte over its own 64 blocks of 512, one call per block.
uint32_t write_blocks(void *arg) {
    Writer *w = static_cast<Writer *>(arg);
    std::vector<uint8_t> block(512, w->fill);
    for (uint32_t i = 0; i < 64; i++) {
        uint32_t n = 0;
        // 'a' takes the even blocks and 'b' the odd ones. For example, i = 3 for 'b' gives (6 + 1)
        // * 512 = 3584. Together the two threads cover 128 blocks.
        uint64_t at = (uint64_t)(i * 2 + (w->fill == 'b')) * 512;
        if (vx_fs_write_at(&n, w->handle, block.data(), 512, at) != 0 || n != 512) {
            // Failures are counted here and checked by the test after both threads are joined.
            w->failures++;
        }
    }
    return 0;
}

// Two threads writing through one handle each land every block where asked:
// the offset travels with the call, not through a shared file position.
TEST_F(FsTest, ThreadsSharingAHandleWriteWhereTheyAsk) {
    std::string path = make_file("shared", 0);
    vx_file_handle h = open_rw(path);
    // Both writers use the same handle h, so only the offset passed with each call keeps them
    // apart.
    Writer writers[2] = {{h, 'a', 0}, {h, 'b', 0}};
    vx_handle threads[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(vx_thread_create(&threads[i], write_blocks, 0, &writers[i]), 0);
    }
    for (vx_handle &t : threads) {
        ASSERT_EQ(vx_thread_join(&t), 0);
    }
    // Read only after both joins, so neither thread is still changing its count.
    EXPECT_EQ(writers[0].failures + writers[1].failures, 0);
    std::vector<uint8_t> back(128 * 512);
    uint32_t n = 0;
    ASSERT_EQ(vx_fs_read_at(&n, h, back.data(), (uint32_t)back.size(), 0), 0);
    ASSERT_EQ(n, back.size());
    for (size_t i = 0; i < back.size(); i++) {
        // Block i / 512 must hold 'a' when even and 'b' when odd. Any block written at a shared
        // position would break this pattern.
        ASSERT_EQ(back[i], (i / 512) % 2 == 0 ? 'a' : 'b') << i;
    }
    vx_fs_close(&h);
}

TEST_F(FsTest, OpenModesOnAMissingFile) {
    const struct {
        int32_t mode;
        bool created;
    } cases[] = {{2, false}, {0, false}, {4, false}, {1, true}, {3, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        std::string path = dir + "/missing";
        // The delete's result is ignored. It only makes sure each case starts with no file.
        vx_fs_delete(path.c_str());
        // Starts non-invalid, so a failed open is seen resetting h to VX_INVALID_FILE.
        vx_file_handle h = 12345;
        EXPECT_EQ(vx_fs_open(path.c_str(), &h, c.mode), c.created ? 0 : kErrFileNotFound);
        EXPECT_EQ(h != VX_INVALID_FILE, c.created);
        EXPECT_EQ(vx_fs_exists(path.c_str()), c.created);
        vx_fs_close(&h);
    }
}

// Creating never makes folders: a missing one is the system's own error.
TEST_F(FsTest, MissingFolderIsTheSystemError) {
    std::string path = dir + "/no_such_folder/file";
    // Even mode 1, which creates files, gives kErrPathNotFound here rather than a missing-file
    // code.
    for (int32_t mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        vx_file_handle h = VX_INVALID_FILE;
        EXPECT_EQ(vx_fs_open(path.c_str(), &h, mode), kErrPathNotFound);
        EXPECT_EQ(h, VX_INVALID_FILE);
    }
    // No open attempt created the missing folder as a side effect.
    EXPECT_FALSE(vx_fs_exists((dir + "/no_such_folder").c_str()));
    // Deleting under a missing folder gives kErrPathNotFound, unlike the kErrFileNotFound given
    // when the folder exists.
    EXPECT_EQ(vx_fs_delete(path.c_str()), kErrPathNotFound);
}

TEST_F(FsTest, OpenModesOnAnExistingFile) {
    // Mode 2 reads only; every other mode reads and writes; none truncates.
    for (int32_t mode : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(mode);
        // The file is rewritten with 10 fresh bytes for every mode. The size check then shows that
        // opening did not truncate it.
        std::string path = make_file("there", 10);
        vx_file_handle h = VX_INVALID_FILE;
        ASSERT_EQ(vx_fs_open(path.c_str(), &h, mode), 0);
        uint64_t size = 0;
        ASSERT_EQ(vx_fs_get_size(&size, h), 0);
        EXPECT_EQ(size, 10u);
        uint32_t n = 0;
        EXPECT_EQ(vx_fs_write_at(&n, h, "x", 1, 0), mode == 2 ? kErrNotWritable : 0);
        char byte = 0;
        // The 'x' written at offset 0 does not reach offset 3, which still holds 3 from the
        // pattern.
        ASSERT_EQ(vx_fs_read_at(&n, h, &byte, 1, 3), 0);
        EXPECT_EQ(byte, 3);
        vx_fs_close(&h);
    }
}

TEST_F(FsTest, FilesStayOpenForOtherReadersAndWriters) {
    std::string path = make_file("shared", 4);
    vx_file_handle first = open_rw(path);
    vx_file_handle second = VX_INVALID_FILE;
    ASSERT_EQ(vx_fs_open(path.c_str(), &second, 0), 0);
    uint32_t n = 0;
    ASSERT_EQ(vx_fs_write_at(&n, first, "Z", 1, 2), 0);
    char byte = 0;
    // The second handle sees the first handle's write at once. Both opens succeeding shows that
    // neither locks the other out.
    ASSERT_EQ(vx_fs_read_at(&n, second, &byte, 1, 2), 0);
    EXPECT_EQ(byte, 'Z');
    vx_fs_close(&first);
    vx_fs_close(&second);
}

TEST_F(FsTest, ModificationTimeIsInUnixSeconds) {
    std::string path = make_file("stamped", 1);
    vx_file_handle h = open_rw(path);
    uint32_t mtime = 0;
    ASSERT_EQ(vx_fs_get_mtime(h, &mtime), 0);
    int64_t now = (int64_t)time(nullptr);
    // mtime is a 32-bit count of Unix seconds, and it must be within 120 s of the current time()
    // value.
    EXPECT_LE(std::abs(now - (int64_t)mtime), 120) << mtime;
    vx_fs_close(&h);
}

TEST_F(FsTest, PathsAreNormalisedBeforeUse) {
    // Doubled backslashes and a mixed "//\" all reduce to single separators, giving dir/sub/file.
    std::string mixed = dir + "\\\\sub//\\file";
    ASSERT_EQ(vx_fs_make_dirs((dir + "\\sub").c_str()), 0);
    vx_file_handle h = VX_INVALID_FILE;
    ASSERT_EQ(vx_fs_open(mixed.c_str(), &h, 1), 0);
    vx_fs_close(&h);
    EXPECT_TRUE(vx_fs_exists((dir + "/sub/file").c_str()));
    EXPECT_EQ(vx_fs_delete(mixed.c_str()), 0);
    EXPECT_FALSE(vx_fs_exists((dir + "/sub/file").c_str()));
    // The second delete finds the folder but no file, so it gives kErrFileNotFound.
    EXPECT_EQ(vx_fs_delete(mixed.c_str()), kErrFileNotFound);

    EXPECT_EQ(vx_fs_open("", &h, 1), 1624);
    // Opening a folder as a file gives kErrIsFolder.
    EXPECT_EQ(vx_fs_open(dir.c_str(), &h, 0), kErrIsFolder);
}

TEST_F(FsTest, PathsOf1024CharactersOrMoreAreRefused) {
    // A bare name of exactly 1024 characters is already refused, as are longer full paths.
    const std::string cases[] = {
        std::string(1024, 'a'),
        dir + "/" + std::string(1024, 'a'),
        dir + "/" + std::string(3000, 'b'),
    };
    for (const std::string &path : cases) {
        SCOPED_TRACE(path.size());
        vx_file_handle h = VX_INVALID_FILE;
        EXPECT_EQ(vx_fs_open(path.c_str(), &h, 1), 1624);
        EXPECT_EQ(h, VX_INVALID_FILE);
        EXPECT_EQ(vx_fs_make_dirs(path.c_str()), 1624);
        EXPECT_EQ(vx_fs_delete(path.c_str()), 1624);
        // exists reports false instead of returning an error code.
        EXPECT_FALSE(vx_fs_exists(path.c_str()));
        uint64_t space = 0;
        EXPECT_EQ(vx_fs_get_free_space(path.c_str(), &space), 1624);
    }
}

TEST_F(FsTest, MakeDirsCreatesParentsAndRefusesFiles) {
    std::string nested = dir + "/a/b\\c/d";
    // The backslash between b and c counts as a separator, so all four levels are made.
    EXPECT_EQ(vx_fs_make_dirs(nested.c_str()), 0);
    EXPECT_TRUE(is_folder(dir + "/a/b/c/d"));
    // Repeating the call, or adding a trailing slash, succeeds when the folders already exist.
    EXPECT_EQ(vx_fs_make_dirs(nested.c_str()), 0);
    EXPECT_EQ(vx_fs_make_dirs((nested + "/").c_str()), 0);

    std::string file = make_file("plain", 1);
    // A path naming an existing file gives 12294.
    EXPECT_EQ(vx_fs_make_dirs(file.c_str()), 12294);
    EXPECT_EQ(vx_fs_make_dirs((dir + "/x/plain2").c_str()), 0);
    // plain2 is a folder here, so make_file can create file f inside it.
    make_file("x/plain2/f", 1);
    // A path whose parent is the file f gives 12293.
    EXPECT_EQ(vx_fs_make_dirs((dir + "/x/plain2/f/g").c_str()), 12293);  // under a file

    EXPECT_EQ(vx_fs_make_parent_dirs((dir + "/p/q/file.txt").c_str()), 0);
    EXPECT_TRUE(vx_fs_exists((dir + "/p/q").c_str()));
    // Only the folders before the last component are made, and the file itself is not.
    EXPECT_FALSE(vx_fs_exists((dir + "/p/q/file.txt").c_str()));
    // A bare name with no folder part gives 3082.
    EXPECT_EQ(vx_fs_make_parent_dirs("file.txt"), 3082);
}

// Records the path the free-space hook was given, for the test to compare.
std::string g_asked_path;

int fake_free_space(const char *path, uint64_t *out) {
    g_asked_path = path;
    *out = 123456789;
    return 0;
}

TEST_F(FsTest, FreeSpaceAsksTheHookWithTheNormalisedPath) {
    uint64_t space = 0;
    // With no hook set, the real system query answers for dir with trailing doubled backslashes.
    ASSERT_EQ(vx_fs_get_free_space((dir + "\\\\").c_str(), &space), 0);
    EXPECT_GT(space, 0u);

    vx_hook_set_free_space(fake_free_space);
    ASSERT_EQ(vx_fs_get_free_space((dir + "\\x//y").c_str(), &space), 0);
    // Passing nullptr clears the fake hook again.
    vx_hook_set_free_space(nullptr);
    EXPECT_EQ(space, 123456789u);
    std::string expected = dir + "/x/y";
    char native[1024];
    // The hook receives the path after normalisation and after conversion by vx_fs_native_path, so
    // the expected text is built through that same conversion.
    ASSERT_EQ(vx_fs_native_path(native, expected.c_str()), 0);
    EXPECT_EQ(g_asked_path, native);
}

TEST_F(FsTest, FreeSpaceOfAMissingFolderIsTheSystemError) {
    uint64_t space = 0;
    int rc = vx_fs_get_free_space((dir + "/none").c_str(), &space);
    // Either missing-file code is accepted for a folder that does not exist.
    EXPECT_TRUE(rc == kErrFileNotFound || rc == kErrPathNotFound) << rc;
}

TEST_F(FsTest, PathToUtf8KeepsAsciiAndTheBufferBound) {
    char buf[64] = "C:\\Users\\Public\\store\\index.db";
    // A plain ASCII path comes back unchanged.
    ASSERT_EQ(vx_fs_path_to_utf8(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "C:\\Users\\Public\\store\\index.db");
    EXPECT_EQ(vx_fs_path_to_utf8(nullptr, 10), 1624);
    std::string long_path(2000, 'p');
    std::vector<char> big(long_path.begin(), long_path.end());
    big.push_back('\0');
    // A 2000-character path converts when the buffer is exactly its length plus the NUL, so the
    // 1024 limit on opening paths does not apply here.
    ASSERT_EQ(vx_fs_path_to_utf8(big.data(), (uint32_t)big.size()), 0);
    EXPECT_EQ(std::string(big.data()), long_path);
}

}  // namespace
