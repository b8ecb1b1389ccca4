// A full disk, a quota and failing file calls: refused work loses nothing.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "fs/fs_buddy.h"
#include "fs_store_fixture.h"

using namespace fs_test;
using fs_driver::bytes;

namespace {

// One injected fault: calls of kind op fail with answer, after skip calls
// have gone through; index_only limits it to calls that name a file.
struct fault_plan {
    // Which kind of file call to fail, compared with the op the hook receives; -1 matches none.
    int op = -1;
    // The value planned_fault returns for the failed calls: an errno value or VX_FS_FAULT_SHORT.
    int answer = 0;
    // Only calls that pass the op and path filters consume skip, so a skip of 2 fails the third
    // matching call.
    int skip = 0;
    bool index_only = false;
    // Counts the calls that were actually failed, so a test can prove its fault fired.
    int hits = 0;
};
// The hook takes no context argument, so the plan lives in one global that each test resets.
fault_plan g_plan;

// Returning 0 lets the call proceed. Once skip is used up, every later matching call fails with
// answer, not just one.
int planned_fault(int op, const char *path) {
    if (op != g_plan.op || (g_plan.index_only && path == nullptr)) {
        return 0;
    }
    if (g_plan.skip > 0) {
        g_plan.skip--;
        return 0;
    }
    g_plan.hits++;
    return g_plan.answer;
}

class FsFault : public StoreFixture {
  protected:
    // The plan is reset after the base SetUp, so no hit count carries over from an earlier test.
    void SetUp() override {
        StoreFixture::SetUp();
        g_plan = fault_plan();
    }
    // The plan is rebuilt from defaults, so hits and any leftover skip from the previous case are
    // cleared before the hook is installed.
    void plan(int op, int answer, bool index_only = false, int skip = 0) {
        g_plan = fault_plan();
        g_plan.op = op;
        g_plan.answer = answer;
        g_plan.index_only = index_only;
        g_plan.skip = skip;
        vx_hook_set_fs_fault(planned_fault);
    }
    // This only removes the hook; g_plan keeps its hit count for later checks.
    void clear() { vx_hook_set_fs_fault(nullptr); }
    // It skips entries that start with '.', including "." and "..", and sorts the rest, so two
    // listings compare equal regardless of readdir order.
    std::vector<std::string> folder_names() {
        std::vector<std::string> names;
        DIR *d = opendir(store_dir.c_str());
        for (dirent *e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
            if (e->d_name[0] != '.') {
                names.push_back(e->d_name);
            }
        }
        if (d != nullptr) {
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(FsFault, NewDataFileThatCannotBeMadeIsAFullStore) {
    struct {
        int op, answer, result;
    } cases[] = {
        {VX_FS_OP_ENLARGE, ENOSPC, FS_ERR_STORE_FULL},
        {VX_FS_OP_ENLARGE, EDQUOT, FS_ERR_STORE_FULL},
        {VX_FS_OP_ENLARGE, VX_FS_FAULT_SHORT, FS_ERR_STORE_FULL},
        {VX_FS_OP_OPEN, ENOSPC, FS_ERR_STORE_FULL},
        {VX_FS_OP_OPEN, EACCES, EACCES},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.op) + " " + std::to_string(c.answer));
        // Each case starts from an empty store directory, so data file 0 must be created anew and
        // meets the fault.
        fs_store_close();
        std::filesystem::remove_all(store_dir);
        ASSERT_EQ(open(), VX_OK);
        plan(c.op, c.answer);
        bytes gcid = fs_driver::gcid_of(1);
        EXPECT_EQ(fs_driver::store(gcid, 0, fs_driver::prng_block(1, 0, 1000)), c.result);
        // The plan must have fired; otherwise the expected result would prove nothing.
        EXPECT_GT(g_plan.hits, 0);
        clear();
        fs_index_file_row rows[2];
        // The count starts at 9, so reading 0 shows the page call really wrote it.
        uint32_t count = 9;
        // The failed store must leave no file row in the index.
        ASSERT_EQ(fs_index_file_page(0, 2, rows, &count), VX_OK);
        EXPECT_EQ(count, 0u);
        EXPECT_FALSE(exists(datafile(0)));
        // With the hook gone, the same store must succeed, so the failure left no state that
        // blocks it.
        ASSERT_EQ(fs_driver::store(gcid, 0, fs_driver::prng_block(1, 0, 1000)), VX_OK);
        bytes back;
        ASSERT_EQ(fs_driver::read(gcid, 0, 1000, &back), VX_OK);
    }
}

TEST_F(FsFault, FailedBlockWriteReturnsItsRun) {
    struct {
        int op, answer, result;
    } cases[] = {
        {VX_FS_OP_WRITE, ENOSPC, FS_ERR_STORE_FULL},
        {VX_FS_OP_WRITE, EDQUOT, FS_ERR_STORE_FULL},
        {VX_FS_OP_WRITE, VX_FS_FAULT_SHORT, FS_ERR_STORE_FULL},
        {VX_FS_OP_WRITE, EIO, EIO},
        {VX_FS_OP_FSYNC, EIO, EIO},
    };
    ASSERT_EQ(open(), VX_OK);
    bytes gcid = fs_driver::gcid_of(2);
    // The first 1000 bytes are stored unfaulted; they must survive every later failing case, as
    // checked after the loop.
    ASSERT_EQ(fs_driver::store(gcid, 0, fs_driver::prng_block(2, 0, 1000)), VX_OK);
    uint64_t offset = 1000;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.op) + " " + std::to_string(c.answer));
        plan(c.op, c.answer);
        bytes data = fs_driver::prng_block(2, offset, 5000);
        EXPECT_EQ(fs_driver::store(gcid, offset, data), c.result);
        clear();
        bytes back;
        // Not even one byte of the refused run may be readable.
        EXPECT_EQ(fs_driver::read(gcid, offset, 1, &back), FS_ERR_RANGE_NOT_HELD);
        // The run went back at once: the retry lands on the same place.
        ASSERT_EQ(fs_driver::store(gcid, offset, data), VX_OK);
        // The retried run lands at FS_UNIT_SIZE in every case, which shows the failed attempt's
        // space was returned rather than leaked.
        EXPECT_EQ(inode_pos(row_of(gcid, offset)), (uint32_t)FS_UNIT_SIZE);
        ASSERT_EQ(fs_driver::read(gcid, offset, 5000, &back), VX_OK);
        EXPECT_EQ(back, data);
        // Removing the run and saving brings the store back to the same layout, so the next case's
        // run lands at the same place.
        ASSERT_EQ(fs_driver::remove(gcid, offset, 5000), VX_OK);
        ASSERT_EQ(fs_driver::periodic(FS_PERIODIC_SAVE), VX_OK);
        offset += 5000;
    }
    bytes back;
    ASSERT_EQ(fs_driver::read(gcid, 0, 1000, &back), VX_OK);
    EXPECT_EQ(back, fs_driver::prng_block(2, 0, 1000));
}

TEST_F(FsFault, FailedReadsServeNothing) {
    ASSERT_EQ(open(), VX_OK);
    bytes gcid = fs_driver::gcid_of(3);
    ASSERT_EQ(fs_driver::store(gcid, 0, fs_driver::prng_block(3, 0, 40000)), VX_OK);
    // This covers both an outright error and a short read.
    for (int answer : {EIO, (int)VX_FS_FAULT_SHORT}) {
        plan(VX_FS_OP_READ, answer);
        bytes back;
        // A failed read must be reported, not served with a partly filled buffer.
        EXPECT_EQ(fs_driver::read(gcid, 0, 40000, &back), FS_ERR_READ);
        clear();
        ASSERT_EQ(fs_driver::read(gcid, 0, 40000, &back), VX_OK);
        EXPECT_EQ(back, fs_driver::prng_block(3, 0, 40000));
    }
}

TEST_F(FsFault, FailedSaveKeepsTheOldFile) {
    struct {
        int op, answer, skip;
    } cases[] = {
        {VX_FS_OP_WRITE, ENOSPC, 0},
        {VX_FS_OP_WRITE, EDQUOT, 2},
        {VX_FS_OP_WRITE, VX_FS_FAULT_SHORT, 1},
        {VX_FS_OP_FSYNC, EIO, 0},
        {VX_FS_OP_RENAME, ENOSPC, 0},
    };
    ASSERT_EQ(open(), VX_OK);
    bytes gcid = fs_driver::gcid_of(4);
    uint64_t offset = 0;
    // The first save creates the index file, so every case below has an old file to keep.
    ASSERT_EQ(fs_driver::store(gcid, offset, fs_driver::prng_block(4, offset, 100)), VX_OK);
    ASSERT_EQ(fs_driver::periodic(FS_PERIODIC_SAVE), VX_OK);
    // The literal FS_INDEX_FILE_NAME joins the "/" at compile time.
    std::string index = store_dir + "/" FS_INDEX_FILE_NAME;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.op) + " " + std::to_string(c.answer));
        offset += 100;
        // Each case stores a new 100-byte run, so the failed save has something new to lose and
        // the later good save must change the file.
        ASSERT_EQ(fs_driver::store(gcid, offset, fs_driver::prng_block(4, offset, 100)), VX_OK);
        bytes before = read_file(index);
        std::vector<std::string> names = folder_names();
        // index_only limits the fault to calls that name a file.
        plan(c.op, c.answer, true, c.skip);
        EXPECT_NE(fs_driver::periodic(FS_PERIODIC_SAVE), VX_OK);
        clear();
        EXPECT_EQ(read_file(index), before);
        // A failed save must also remove its temporary file.
        EXPECT_EQ(folder_names(), names);  // no temporary file left
        ASSERT_EQ(fs_driver::periodic(FS_PERIODIC_SAVE), VX_OK);
        EXPECT_NE(read_file(index), before);
    }
    // Everything stored is in the saved file.
    fs_store_close();
    ASSERT_EQ(open(), VX_OK);
    bytes back;
    // Six runs of 100 bytes went in (one before the loop, five in it), so offset ends at 500 and
    // all 600 bytes must come back after the reopen.
    ASSERT_EQ(fs_driver::read(gcid, 0, (uint32_t)offset + 100, &back), VX_OK);
}

// A real full disk: a small tmpfs of our own, mounted in the child's own
// user and mount namespace. Exit codes: 0 passed, 77 refused (skip), others
// name the failing step.
int full_tmpfs_child(const std::string &mount_point) {
    // The ids are read before unshare, because inside the new user namespace they show as the
    // overflow id until the maps below are written.
    const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
    // If the kernel or sandbox refuses unprivileged namespaces, the child returns 77, which the
    // parent turns into a skip.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return 77;
    }
    auto write_text = [](const char *path, const std::string &text) {
        int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        bool ok = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
        if (fd >= 0) {
            close(fd);
        }
        return ok;
    };
    // An unprivileged process must deny setgroups before Linux accepts its gid_map. The results of
    // these writes are not checked; a failure shows up as a refused mount below.
    write_text("/proc/self/setgroups", "deny");
    // Maps root in the namespace to the caller's own uid, which gives the mount permission inside
    // it.
    write_text("/proc/self/uid_map", "0 " + uid + " 1");
    write_text("/proc/self/gid_map", "0 " + gid + " 1");
    // Making every mount private first keeps the tmpfs from propagating back to the parent's
    // namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=24m") != 0) {
        return 77;
    }
    std::string store = mount_point + "/store";
    std::string filler = mount_point + "/filler";
    {
        // The filler takes 12 MiB of the 24 MiB tmpfs, so the store fills the disk after roughly a
        // dozen 512 KiB writes.
        std::vector<uint8_t> block(1 << 20, 0x77);
        FILE *f = fopen(filler.c_str(), "wb");
        for (int i = 0; f != nullptr && i < 12; i++) {
            fwrite(block.data(), 1, block.size(), f);
        }
        if (f == nullptr || fclose(f) != 0) {
            return 2;
        }
    }
    // The quota allows a data file; the disk runs out under the writes.
    vx_fs_set_sparse_enlarge(1);
    vx_hook_set_free_space(virtual_free_space);
    // The 10 GiB limit is far above the tmpfs size, so the real disk, not the store's quota, is
    // what runs out.
    if (fs_store_open(store.c_str(), 10ull << 30) != VX_OK) {
        return 3;
    }
    std::vector<uint64_t> acked;
    int last = VX_OK;
    // This allows up to 64 MiB, or 128 runs of 512 KiB, more than the free space, so a refusal
    // must come before the loop ends.
    for (uint64_t offset = 0; offset < (64ull << 20); offset += 512 * 1024) {
        last = fs_driver::store(fs_driver::gcid_of(1), offset,
                                fs_driver::prng_block(1, offset, 512 * 1024));
        if (last != VX_OK) {
            break;
        }
        acked.push_back(offset);
        // Saving every third acknowledged run means some acknowledgements come after the last
        // save; they must still survive the reopen.
        if (acked.size() % 3 == 0) {
            fs_driver::periodic(FS_PERIODIC_SAVE);
        }
    }
    // The loop must end on a full store, not a different error, and only after at least one run
    // was acknowledged.
    if (last != FS_ERR_STORE_FULL || acked.empty()) {
        return 4;
    }
    // Freeing the filler first lets the close save its index on a disk that has room again.
    unlink(filler.c_str());
    if (fs_store_close() != VX_OK || fs_store_open(store.c_str(), 10ull << 30) != VX_OK) {
        return 5;
    }
    // Every acknowledged run must read back byte for byte; anything stored after the last
    // acknowledgement is not checked.
    for (uint64_t offset : acked) {
        bytes back;
        if (fs_driver::read(fs_driver::gcid_of(1), offset, 512 * 1024, &back) != VX_OK ||
            back != fs_driver::prng_block(1, offset, 512 * 1024)) {
            return 6;
        }
    }
    fs_store_close();
    return 0;
}

TEST(FsFullDisk, TmpfsFillsUpAndAcknowledgedBlocksSurvive) {
    TempDir dir;
    std::string mount_point = dir.file("mnt");
    ASSERT_EQ(mkdir(mount_point.c_str(), 0700), 0);
    // The namespace change happens only in a forked child, so the test process keeps its own
    // mounts and ids.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // _exit ends the child without running the test framework's or the C library's exit
        // handlers, which belong to the parent.
        _exit(full_tmpfs_child(mount_point));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit code 77 means the environment refused namespaces; every other nonzero code names the
    // step that failed.
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no user and mount namespace here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
