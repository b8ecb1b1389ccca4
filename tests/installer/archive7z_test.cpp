// The in-memory 7z layer on archives made by 7zz: every coder to the exact
// tree, damaged and hostile archives, slots, output folders and writing.
// Linux runs it over libarchive inside a machine root, Windows over the
// LZMA SDK's decoder on the real file system.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "archive7z.h"
#include "archive_fixture.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "kqwin32/children.h"
#include "kqwin32/testing.h"
#include "kqwin32/windows.h"
#endif

namespace {

using archive_test::Bytes;
using archive_test::u16;
using archive_test::u8;

#ifdef _WIN32
const WCHAR *wide(const std::u16string &text) {
    // The returned pointer lives only as long as text. A call such as wide(std::u16string(folder))
    // relies on the temporary lasting until the end of the full expression.
    return reinterpret_cast<const WCHAR *>(text.c_str());
}
#else
const char16_t *wide(const std::u16string &text) {
    // The emulation's calls take char16_t directly.
    return text.c_str();
}
#endif

// One test's folders: host folders to stage archives in, and the folders
// the layer writes to, by their Windows paths (C:\out in a machine root on
// Linux; a fresh folder below the build tree on Windows).
class Scratch {
  public:
#ifdef _WIN32
    // The base folder is unique per process and per Scratch, for example ".../a7z-1234-0". The "c"
    // subfolder stands for drive C, and any leftover from an earlier run is removed first.
    Scratch() {
        static std::atomic<int> count{0};
        base_ = std::string("Z:") + KQ_SCRATCH_DIR + "/a7z-" +
                std::to_string(GetCurrentProcessId()) + "-" + std::to_string(count++);
        std::filesystem::remove_all(archive_test::fs_path(base_));
        std::filesystem::create_directories(archive_test::fs_path(base_ + "/c"));
    }
    ~Scratch() {
        // Cleanup errors are ignored so a destructor never throws.
        std::error_code ignored;
        // Read-only files would keep their folder.
        for (auto &entry :
             std::filesystem::recursive_directory_iterator(archive_test::fs_path(base_), ignored)) {
            // Adds owner_write back to every entry so remove_all can delete files made read-only,
            // such as c.txt in stage_tree.
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add, ignored);
        }
        std::filesystem::remove_all(archive_test::fs_path(base_), ignored);
    }
    std::string host(const std::string &relative) const {
        return base_ + "/" + relative;
    }
    std::string drive(const std::string &relative) const {
        return base_ + "/c/" + relative;
    }
    std::u16string win(std::u16string_view relative) const {
        std::u16string out = u16(base_ + "/c/");
        // Only the base's slashes become backslashes. relative is appended as given, so
        // win(u"out/") keeps its "/".
        std::replace(out.begin(), out.end(), u'/', u'\\');
        return out + std::u16string(relative);
    }
#else
    Scratch() = default;
    std::string host(const std::string &relative) const {
        // Host paths lie inside the machine root, and drive C maps to its "drives/c" folder.
        return root_.host(relative);
    }
    std::string drive(const std::string &relative) const {
        return root_.host("drives/c/" + relative);
    }
    std::u16string win(std::u16string_view relative) const {
        return u"C:\\" + std::u16string(relative);
    }
    compat::testing::ScopedMachineRoot &root() {
        return root_;
    }

  private:
    compat::testing::ScopedMachineRoot root_;
#endif
#ifdef _WIN32
  private:
    std::string base_;
#endif
    // Not copyable, so only one object owns and removes the folders.
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
};

// Slots are never freed: tests of one process hand theirs back here and the
// next opens again in it with reuse 1, as a long-lived caller would.
std::mutex g_pool_lock;
// Slots handed back by closed Opened objects. The most recently returned slot is reused first.
std::vector<DWORD> g_pool;
// The number of slots this process obtained fresh (reuse 0). The slot test starts from it to know
// which slot numbers are already held.
int g_taken = 0;

class Opened {
  public:
    // bytes_ is a copy owned by this object, so the layer reads memory that outlives every call on
    // the slot. The pool is touched under the lock, but Archive7zOpen runs outside it so threads
    // can open at the same time.
    explicit Opened(const Bytes &bytes) : bytes_(bytes) {
        std::unique_lock<std::mutex> lock(g_pool_lock);
        if (!g_pool.empty()) {
            slot_ = g_pool.back();
            g_pool.pop_back();
            lock.unlock();
            // The last argument 1 reopens in the slot passed in; 0 asks the layer for a fresh
            // slot.
            rc_ = Archive7zOpen(&slot_, bytes_.data(), bytes_.size(), 0, 1);
        } else {
            lock.unlock();
            rc_ = Archive7zOpen(&slot_, bytes_.data(), bytes_.size(), 0, 0);
            std::lock_guard<std::mutex> again(g_pool_lock);
            ++g_taken;
        }
    }
    ~Opened() {
        // Closing must succeed, and the slot then returns to the pool for the next test in this
        // process.
        EXPECT_EQ(Archive7zClose(slot_), 0);
        std::lock_guard<std::mutex> lock(g_pool_lock);
        g_pool.push_back(slot_);
    }
    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;

    DWORD slot() const { return slot_; }
    HRESULT rc() const { return rc_; }

    // Every ExtractNext result until the end (bounded): path -> code.
    std::vector<std::pair<std::u16string, HRESULT>> extract_all(size_t bound = 5000) const {
        std::vector<std::pair<std::u16string, HRESULT>> out;
        for (size_t i = 0; i < bound; ++i) {
            // The path starts non-null, so only a layer that explicitly sets null ends the walk.
            // The end must come with code 0.
            const char16_t *path = u"unset";
            HRESULT rc = Archive7zExtractNext(slot_, &path);
            if (path == nullptr) {
                EXPECT_EQ(rc, 0);
                return out;
            }
            out.emplace_back(path, rc);
        }
        // Reaching the bound counts as a failure, which keeps a walk that never ends from hanging
        // the test.
        ADD_FAILURE() << "no end after " << bound << " entries";
        return out;
    }

    // Callers make the output folder; the layer makes what lies below it.
    void set_folder(std::u16string_view folder) const {
        // The CreateDirectoryW result is ignored, so a folder the test already made is fine. The
        // ASSERT returns only from set_folder.
        CreateDirectoryW(wide(std::u16string(folder)), nullptr);
        // The length is in UTF-16 units, without a terminator.
        ASSERT_EQ(Archive7zSetOutputFolder(slot_, folder.data(), folder.size()), 0);
    }

  private:
    Bytes bytes_;  // the layer reads the caller's bytes until the slot closes
    DWORD slot_ = 0;
    HRESULT rc_ = 0;
};

// The tree every coder packs: nested "/" names, an empty file and folder,
// non-ASCII names, a read-only file, data that compresses and data that
// does not.
void stage_tree(const std::string &stage) {
    archive_test::stage_file(stage, "a/b/c.txt", "hello");
    // With no write bits set, the archive stores c.txt as read-only, and the coder test checks for
    // FILE_ATTRIBUTE_READONLY on it.
    std::filesystem::permissions(archive_test::fs_path(stage + "/a/b/c.txt"),
                                 std::filesystem::perms::owner_read |
                                     std::filesystem::perms::group_read |
                                     std::filesystem::perms::others_read);
    std::filesystem::create_directories(archive_test::fs_path(stage + "/empty"));
    archive_test::stage_file(stage, "zero.bin", "");
    archive_test::stage_file(stage, "noise.bin", archive_test::noise(150'000, 1));
    archive_test::stage_file(stage, "名前/ünï.txt", "non-ascii");
    std::string text;
    for (int i = 0; i < 4000; ++i) {
        text += "line " + std::to_string(i) + " of the installer payload\n";
    }
    archive_test::stage_file(stage, "Program/text.txt", text);
}

std::set<std::u16string> expected_paths(const std::u16string &folder,
                                        const std::map<std::string, std::string> &tree) {
    std::set<std::u16string> out;
    for (const auto &[name, content] : tree) {
        // Each host-tree name, folders included, is appended with its "/" kept. For example,
        // "C:\out\" plus "a/b/c.txt" gives "C:\out\a/b/c.txt".
        out.insert(folder + u16(name));
    }
    return out;
}

TEST(Archive7zTest, EveryCoderSolidAndNotGivesTheExactTree) {
    struct Case {
        const char *name;
        std::vector<std::string> switches;
    };
    // Four coders: BCJ2's three output streams are each bound to their own LZMA coder.
    const std::vector<std::string> bcj2 = {"-m0=BCJ2", "-m1=LZMA", "-m2=LZMA", "-m3=LZMA",
                                           "-mb0:1",   "-mb0s1:2", "-mb0s2:3"};
    // Returns a copy of the switches with one more appended, so one base list serves both the
    // solid and non-solid cases.
    auto with = [](std::vector<std::string> a, const std::string &b) {
        a.push_back(b);
        return a;
    };
    const std::vector<Case> cases = {
        {"LZMA solid", {"-m0=LZMA", "-ms=on"}},
        {"LZMA non-solid", {"-m0=LZMA", "-ms=off"}},
        {"LZMA2 solid", {"-m0=LZMA2", "-ms=on"}},
        {"LZMA2 non-solid", {"-m0=LZMA2", "-ms=off"}},
        {"BCJ+LZMA solid", {"-m0=BCJ", "-m1=LZMA", "-ms=on"}},
        {"BCJ+LZMA non-solid", {"-m0=BCJ", "-m1=LZMA", "-ms=off"}},
        {"BCJ2 solid", with(bcj2, "-ms=on")},
        {"BCJ2 non-solid", with(bcj2, "-ms=off")},
        {"plain headers", {"-m0=LZMA2", "-mhc=off"}},
        {"stored", {"-m0=Copy"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Scratch per case keeps the cases' output folders and slots from colliding.
        Scratch root;
        const std::string stage = root.host("stage");
        stage_tree(stage);
        const auto tree = archive_test::host_tree(stage);
        Opened archive(archive_test::make_7z(stage, c.switches));
        ASSERT_EQ(archive.rc(), 0);
        archive.set_folder(root.win(u"out"));
        std::set<std::u16string> paths;
        for (const auto &[path, rc] : archive.extract_all()) {
            EXPECT_EQ(rc, 0) << u8(path);
            paths.insert(path);
        }
        // The names as stored ("/" inside), after the folder and its "\".
        EXPECT_EQ(paths, expected_paths(root.win(u"out\\"), tree));
        std::u16string error;
        // Entries are only produced by the walk and reach the disk here. On failure, error holds
        // the text.
        ASSERT_EQ(Archive7zWriteAll(archive.slot(), &error), 0) << u8(error);
        EXPECT_EQ(archive_test::host_tree(root.drive("out")), tree);
        // The read-only flag stored for c.txt must be applied, and it must not spread to other
        // files such as zero.bin.
        EXPECT_NE(GetFileAttributesW(wide(root.win(u"out\\a\\b\\c.txt"))) & FILE_ATTRIBUTE_READONLY,
                  0u);
        EXPECT_EQ(GetFileAttributesW(wide(root.win(u"out\\zero.bin"))) & FILE_ATTRIBUTE_READONLY,
                  0u);
    }
}

// In an archive with plain headers, sets the stored attributes of the
// entries with the given indexes (entry order) and mends both header CRCs.
bool set_attributes(Bytes &archive, size_t entries, const std::map<size_t, uint32_t> &values) {
    // In the 32-byte signature header, offset 12 holds the next header's offset counted from the
    // end of that header (hence + 32), and offset 20 holds its size.
    const size_t header = 32 + archive_test::read_u64(archive, 12);
    const size_t header_size = archive_test::read_u64(archive, 20);
    // The attributes property: id, size, all defined, not external, values.
    const Bytes needle = {0x15, static_cast<unsigned char>(2 + 4 * entries), 0x01, 0x00};
    auto begin = archive.begin() + static_cast<std::ptrdiff_t>(header);
    auto end = begin + static_cast<std::ptrdiff_t>(header_size);
    auto at = std::search(begin, end, needle.begin(), needle.end());
    if (at == end) {
        return false;
    }
    // Values start right after the needle, entry i at first + 4 * i.
    const size_t first = static_cast<size_t>(at - archive.begin()) + needle.size();
    for (const auto &[index, value] : values) {
        archive_test::write_u32(archive, first + 4 * index, value);
    }
    // The header CRC at offset 28 is written first because the start-header CRC at offset 8 covers
    // bytes 12 through 31, which include it.
    archive_test::write_u32(archive, 28, archive_test::crc32(archive.data() + header, header_size));
    archive_test::write_u32(archive, 8, archive_test::crc32(archive.data() + 12, 20));
    return true;
}

// Hidden, system and archive as the archive stores them for each file, from
// a plain header and from a compressed one (the same header re-packed by
// 7zz when it adds a file).
TEST(Archive7zTest, StoredHiddenSystemAndArchiveAttributesAreApplied) {
    Scratch root;
    const std::string stage = root.host("stage");
    archive_test::stage_file(stage, "hidden.txt", "h");
    archive_test::stage_file(stage, "system.txt", "s");
    archive_test::stage_file(stage, "windows.txt", "w");
    archive_test::stage_file(stage, "plain.txt", "p");
    Bytes archive = archive_test::make_7z(stage, {"-mhc=off"});
    std::vector<std::u16string> order;
    {
        // The probe only learns the entry order. Its scope returns the slot before the patched
        // archive is opened.
        Opened probe(archive);
        ASSERT_EQ(probe.rc(), 0);
        probe.set_folder(root.win(u"probe"));
        for (const auto &[path, rc] : probe.extract_all()) {
            // Drops the folder prefix, leaving names such as "hidden.txt".
            order.push_back(path.substr(root.win(u"probe\\").size()));
        }
    }
    ASSERT_EQ(order.size(), 4u);
    constexpr uint32_t kUnix644 = 0x81A48000;  // Unix extension and mode 0100644
    const std::map<std::u16string, uint32_t> stored = {
        {u"hidden.txt", kUnix644 | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
        {u"system.txt", kUnix644 | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN},
        {u"windows.txt", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY},
        {u"plain.txt", kUnix644},
    };
    std::map<size_t, uint32_t> values;
    for (size_t i = 0; i < order.size(); ++i) {
        // Indexing by entry order makes each value land on the entry with that name.
        values[i] = stored.at(order[i]);
    }
    ASSERT_TRUE(set_attributes(archive, order.size(), values));
    const std::string patched = root.host("patched");
    std::filesystem::create_directories(archive_test::fs_path(patched));
    archive_test::write_file(patched + "/p.7z", std::string(archive.begin(), archive.end()));
    archive_test::stage_file(patched, "added.txt", "a");
    // Adding a file makes 7zz rewrite the header compressed, carrying the patched attributes into
    // the second case. -bso0 and -bsp0 silence its output.
    ASSERT_EQ(archive_test::run_tool(
                  patched, {KQ_7ZZ, "a", "-t7z", "-mhc=on", "-bso0", "-bsp0", "p.7z", "added.txt"}),
              0);
    const Bytes encoded = archive_test::read_bytes(patched + "/p.7z");

#ifdef _WIN32
    // The system marks each file it writes for archiving, and Wine keeps
    // that mark whatever is set after.
    const DWORD kShown = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
#else
    const DWORD kShown = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                         FILE_ATTRIBUTE_ARCHIVE;
#endif
    const struct {
        const char *name;
        const Bytes &bytes;
    } cases[] = {{"plain header", archive}, {"compressed header", encoded}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Opened opened(c.bytes);
        ASSERT_EQ(opened.rc(), 0);
        const std::u16string out = root.win(u16(c.name));
        opened.set_folder(out);
        for (const auto &[path, rc] : opened.extract_all()) {
            EXPECT_EQ(rc, 0) << u8(path);
        }
        ASSERT_EQ(Archive7zWriteAll(opened.slot(), nullptr), 0);
        for (const auto &[name, value] : stored) {
            // Only the kShown bits are compared. For example, hidden.txt, stored as HIDDEN |
            // ARCHIVE, must show HIDDEN, plus ARCHIVE where kShown includes it.
            EXPECT_EQ(GetFileAttributesW(wide(out + u"\\" + name)) & kShown, value & kShown)
                << u8(name);
        }
    }
}

TEST(Archive7zTest, UnreadableArchivesFailAtOpenAndWalkNothing) {
    Scratch root;
    const std::string stage = root.host("stage");
    stage_tree(stage);
    const Bytes good = archive_test::make_7z(stage, {"-m0=LZMA2"});
    ASSERT_GT(good.size(), 64u);
    // The offset at which the next header starts.
    const size_t end_header = 32 + archive_test::read_u64(good, 12);
    ASSERT_LT(end_header + 2, good.size());

    // A valid archive placed after 100 bytes of 0x41 must still be refused, because the signature
    // has to be at the start.
    Bytes behind(100 + good.size(), 0x41);
    std::copy(good.begin(), good.end(), behind.begin() + 100);
    Bytes damaged_end = good;
    // Flips one bit in the header's second byte, so its stored CRC no longer matches.
    damaged_end[end_header + 1] ^= 0x20;
    Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    Bytes cut_end(good.begin(), good.end() - 3);
    // The 32-byte signature header alone, with nothing it points to.
    Bytes signature_only(good.begin(), good.begin() + 32);
    const std::string text = archive_test::noise(4000, 9);
    Bytes not_7z(text.begin(), text.end());

    const std::vector<std::pair<const char *, Bytes>> cases = {
        {"not 7z", not_7z},
        {"7z behind 100 bytes", behind},
        {"damaged end header", damaged_end},
        {"truncated to half", truncated},
        {"last bytes cut", cut_end},
        {"signature header only", signature_only},
        {"empty", {}},
    };
    for (const auto &[name, bytes] : cases) {
        SCOPED_TRACE(name);
        Opened archive(bytes);
        EXPECT_EQ(archive.rc(), kArchive7zBadArchive);
        // Each case fails at open, and the walk then ends at once with a null path.
        EXPECT_TRUE(archive.extract_all().empty());
    }
}

TEST(Archive7zTest, ACrcErrorInANonSolidEntryFailsThatEntryOnly) {
    Scratch root;
    const std::string stage = root.host("stage");
    const std::string a = archive_test::noise(5000, 21);
    const std::string b = archive_test::noise(5000, 22);
    const std::string c = archive_test::noise(5000, 23);
    archive_test::stage_file(stage, "a.bin", a);
    archive_test::stage_file(stage, "b.bin", b);
    archive_test::stage_file(stage, "c.bin", c);
    // Copy and non-solid store each file raw and separately. That lets flip_in find a 64-byte
    // slice of b verbatim and flip it.
    Bytes bytes = archive_test::make_7z(stage, {"-m0=Copy", "-ms=off"});
    ASSERT_TRUE(archive_test::flip_in(bytes, b.substr(1000, 64)));

    Opened archive(bytes);
    ASSERT_EQ(archive.rc(), 0);
    archive.set_folder(root.win(u"out"));
    std::map<std::u16string, HRESULT> codes;
    for (const auto &[path, rc] : archive.extract_all()) {
        codes[path] = rc;
    }
    // Only b fails; the entries on either side still extract with 0.
    EXPECT_EQ(codes,
              (std::map<std::u16string, HRESULT>{{root.win(u"out\\a.bin"), 0},
                                                 {root.win(u"out\\b.bin"), kArchive7zBadArchive},
                                                 {root.win(u"out\\c.bin"), 0}}));
    ASSERT_EQ(Archive7zWriteAll(archive.slot(), nullptr), 0);
    // The failed entry is not written at all, and the other two files are intact.
    EXPECT_EQ(archive_test::host_tree(root.drive("out")),
              (std::map<std::string, std::string>{{"a.bin", archive_test::shown(a)},
                                                  {"c.bin", archive_test::shown(c)}}));
}

TEST(Archive7zTest, ADamagedSolidStreamEndsTheWalkAndWritesNoDamagedData) {
    Scratch root;
    const std::string stage = root.host("stage");
    std::map<std::string, std::string> files;
    for (int i = 0; i < 6; ++i) {
        // Six files of 40000 noise bytes each, with different seeds so their contents differ.
        files["f" + std::to_string(i) + ".bin"] = archive_test::noise(40'000, 30 + i);
        archive_test::stage_file(stage, "f" + std::to_string(i) + ".bin",
                                 files["f" + std::to_string(i) + ".bin"]);
    }
    Bytes bytes = archive_test::make_7z(stage, {"-m0=LZMA", "-ms=on"});
    // Packed data runs from 32 to the next header, so the flipped 64 bytes sit a third of the way
    // in. For example, packed_end 240032 flips bytes 80032 through 80095.
    const size_t packed_end = 32 + archive_test::read_u64(bytes, 12);
    for (size_t at = 32 + (packed_end - 32) / 3; at < 32 + (packed_end - 32) / 3 + 64; ++at) {
        bytes[at] ^= 0xA5;
    }
    Opened archive(bytes);
    ASSERT_EQ(archive.rc(), 0);
    archive.set_folder(root.win(u"out"));
    // A bound of 20 is ample for six entries and keeps a walk that does not end short.
    auto results = archive.extract_all(20);
    ASSERT_FALSE(results.empty());
    size_t failed = 0;
    for (const auto &[path, rc] : results) {
        failed += rc != 0 ? 1 : 0;
    }
    // The stream fails once; the reader is dead after it, so the walk ends.
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(results.back().second, kArchive7zBadArchive);
    ASSERT_EQ(Archive7zWriteAll(archive.slot(), nullptr), 0);
    // Whatever was written, even before the failure, must match its source exactly.
    for (const auto &[name, content] : archive_test::host_tree(root.drive("out"))) {
        EXPECT_EQ(content, archive_test::shown(files[name])) << name;
    }
}

TEST(Archive7zTest, TwentySlotsThenNoneAndReuseOpensAgainInTheSameSlot) {
    Scratch root;
    const std::string stage = root.host("stage");
    archive_test::stage_file(stage, "one.txt", "first archive");
    const Bytes first = archive_test::make_7z(stage, {});
    std::filesystem::remove(archive_test::fs_path(stage + "/one.txt"));
    archive_test::stage_file(stage, "two.txt", "second archive");
    const Bytes second = archive_test::make_7z(stage, {});
    int taken = 0;
    {
        std::lock_guard<std::mutex> lock(g_pool_lock);
        // Slots other tests in this process have already taken stay taken, so filling starts above
        // them.
        taken = g_taken;
    }
    // Slots stay taken for the process: fill them in a child where there is
    // one.
    auto fill = [&](int) {
        // The first slot not yet taken; every operation on it must report no slot.
        const DWORD untaken = static_cast<DWORD>(taken);
        const char16_t *path = nullptr;
        bool ok = Archive7zExtractNext(untaken, &path) == kArchive7zNoSlot &&
                  Archive7zSetOutputFolder(untaken, u"C:\\x", 4) == kArchive7zNoSlot &&
                  Archive7zWriteAll(untaken, nullptr) == kArchive7zNoSlot &&
                  Archive7zClose(untaken) == kArchive7zNoSlot &&
                  Archive7zExtractNext(20, &path) == kArchive7zNoSlot &&
                  Archive7zExtractNext(0xFFFFFFFFu, &path) == kArchive7zNoSlot;
        DWORD slot = 99;
        // New opens hand out slots in increasing order. With taken 3, slots 3 through 19 come from
        // 17 opens.
        for (int i = taken; i < 20; ++i) {
            ok = ok && Archive7zOpen(&slot, first.data(), first.size(), 0, 0) == 0 &&
                 slot == static_cast<DWORD>(i);
        }
        // A 21st slot is refused, so the layer has 20.
        ok = ok && Archive7zOpen(&slot, first.data(), first.size(), 0, 0) == kArchive7zNoSlot;
        // A closed slot stays taken; reuse opens another archive in it.
        slot = 19;
        // Once closed, slot 19 refuses a fresh open (reuse 0) but reopens with reuse 1. Its folder
        // "C:\x" (length 4) yields "C:\x\two.txt".
        ok = ok && Archive7zClose(19) == 0 &&
             Archive7zOpen(&slot, first.data(), first.size(), 0, 0) == kArchive7zNoSlot &&
             Archive7zOpen(&slot, second.data(), second.size(), 0, 1) == 0 && slot == 19 &&
             Archive7zSetOutputFolder(19, u"C:\\x", 4) == 0 &&
             Archive7zExtractNext(19, &path) == 0 && path != nullptr &&
             std::u16string(path) == u"C:\\x\\two.txt";
        DWORD outside = 20;
        // Reuse applies only to real slots; 20 is out of range.
        ok = ok && Archive7zOpen(&outside, second.data(), second.size(), 0, 1) == kArchive7zNoSlot;
        return ok;
    };
#ifdef _WIN32
    // ctest runs every case in a process of its own.
    EXPECT_TRUE(fill(0));
#else
    // Runs fill in one child process, so the slots it fills stay out of this process.
    ASSERT_TRUE(compat::testing::run_in_children(1, fill));
#endif
}

TEST(Archive7zTest, OutputFolderSeparatorAndLength) {
    Scratch root;
    const std::string stage = root.host("stage");
    archive_test::stage_file(stage, "d/f.txt", "x");
    Opened archive(archive_test::make_7z(stage, {}));
    ASSERT_EQ(archive.rc(), 0);

    // No folder yet (a reopened slot keeps none from its last archive).
    EXPECT_EQ(Archive7zWriteAll(archive.slot(), nullptr), kArchive7zNoSlot);
    // 3 + 2046 gives 2049 units. 2049 is refused whether or not a separator follows, since the
    // length passed cuts the extra "\", while 2047 units plus "\" (2048) is accepted.
    const std::u16string long_folder = u"C:\\" + std::u16string(2046, u'a');
    EXPECT_EQ(Archive7zSetOutputFolder(archive.slot(), long_folder.c_str(), 2049),
              kArchive7zNoSlot);
    EXPECT_EQ(Archive7zSetOutputFolder(archive.slot(), (long_folder + u"\\").c_str(), 2049),
              kArchive7zNoSlot);
    EXPECT_EQ(Archive7zSetOutputFolder(archive.slot(),
                                       (long_folder.substr(0, 2047) + u"\\").c_str(), 2048),
              0);

    // A folder ending in "/" is kept as given, with no "\" added, so entries come out as
    // "...out/d".
    archive.set_folder(root.win(u"out/"));
    std::set<std::u16string> paths;
    for (const auto &[path, rc] : archive.extract_all()) {
        EXPECT_EQ(rc, 0);
        paths.insert(path);
    }
    EXPECT_EQ(paths, (std::set<std::u16string>{root.win(u"out/d"), root.win(u"out/d/f.txt")}));
    ASSERT_EQ(Archive7zWriteAll(archive.slot(), nullptr), 0);
    EXPECT_EQ(archive_test::host_tree(root.drive("out")),
              (std::map<std::string, std::string>{{"d", "/"}, {"d/f.txt", "x"}}));
}

TEST(Archive7zTest, NamesThatLeaveTheFolderFailTheirEntryAndChangeNothingOutside) {
    // Parent references, rooted, drive-relative and drive paths, a stream name, a doubled
    // separator, a lone surrogate and "..." must each fail their own entry.
    const std::vector<std::u16string> names = {
        u"..",   u"../zz",        u"..\\zz",    u"/zzz",    u"\\zzz", u"C:zz",     u"C:\\zz",
        u"zz:s", u"a\\..\\..\\b", u"a/../../b", u"x/. ./y", u"a//b",  u"a\xD800z", u"..."};
    for (const std::u16string &bad : names) {
        SCOPED_TRACE(u8(bad));
        Scratch root;
        const std::string stage = root.host("stage");
        // The placeholder has the same length as the bad name, so replace_name can swap the name
        // in place without shifting the header.
        const std::string placeholder(bad.size(), 'q');
        archive_test::stage_file(stage, placeholder, "escaped");
        archive_test::stage_file(stage, "ok.txt", "kept");
        Bytes bytes = archive_test::make_7z(stage, {"-m0=Copy", "-mhc=off"});
        ASSERT_TRUE(archive_test::replace_name(bytes, u16(placeholder), bad));
        std::filesystem::create_directories(archive_test::fs_path(root.drive("out")));
        // A snapshot of all of drive C, so a write anywhere outside out would show up.
        const auto before = archive_test::host_tree(root.drive(""));

        Opened archive(bytes);
        ASSERT_EQ(archive.rc(), 0);
        archive.set_folder(root.win(u"out"));
        size_t bad_entries = 0;
        for (const auto &[path, rc] : archive.extract_all()) {
            if (path == root.win(u"out\\ok.txt")) {
                EXPECT_EQ(rc, 0);
            } else {
                EXPECT_EQ(rc, kArchive7zBadArchive);
                ++bad_entries;
            }
        }
        EXPECT_EQ(bad_entries, 1u);
        ASSERT_EQ(Archive7zWriteAll(archive.slot(), nullptr), 0);
        auto after = archive_test::host_tree(root.drive(""));
        // ok.txt must be the only thing added anywhere on the drive.
        EXPECT_EQ(after.erase("out/ok.txt"), 1u);
        EXPECT_EQ(after, before);
    }
}

// Three entries written into C:\out, one target arranged by the case.
struct WriteCase {
    Scratch root;
    std::u16string error;
    HRESULT rc = 0;

    // Stages three files, walks them into C:\out and keeps the WriteAll code and error text for
    // the test to check.
    void run() {
        const std::string stage = root.host("stage");
        for (const char *name : {"a.txt", "b.txt", "c.txt"}) {
            archive_test::stage_file(stage, name, std::string("content of ") + name);
        }
        Opened archive(archive_test::make_7z(stage, {}));
        ASSERT_EQ(archive.rc(), 0);
        archive.set_folder(root.win(u"out"));
        for (const auto &entry : archive.extract_all()) {
            EXPECT_EQ(entry.second, 0);
        }
        rc = Archive7zWriteAll(archive.slot(), &error);
    }

    // A target the layer cannot open for writing: read-only; under Wine,
    // whose root user writes read-only files, one held open unshared.
    void make_unwritable(const std::u16string &path) {
        // CREATE_ALWAYS leaves an empty file. On Windows the handle stays open with no sharing,
        // which blocks the layer's open.
        HANDLE file = CreateFileW(wide(path), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
#ifdef _WIN32
        held.push_back(file);
#else
        CloseHandle(file);
        ASSERT_TRUE(SetFileAttributesW(wide(path), FILE_ATTRIBUTE_READONLY));
#endif
    }
    ~WriteCase() {
        // Held handles are closed only after run, so the layer meets them during WriteAll.
        for (HANDLE file : held) {
            CloseHandle(file);
        }
    }
    std::vector<HANDLE> held;

    std::string content(const char *name) const {
        return archive_test::read_file(root.drive(std::string("out/") + name));
    }
};

TEST(Archive7zTest, UnwritableTargetsFailToOpenAfterOneWaitWhileTheOthersAreWritten) {
    WriteCase c;
    // out is created here so make_unwritable can place files in it. set_folder's own
    // CreateDirectoryW then fails quietly.
    ASSERT_TRUE(CreateDirectoryW(wide(c.root.win(u"out")), nullptr));
    c.make_unwritable(c.root.win(u"out\\a.txt"));
    c.make_unwritable(c.root.win(u"out\\c.txt"));
    c.run();
    // Failures in a.txt and c.txt do not stop b.txt from being written.
    EXPECT_EQ(c.rc, kArchive7zWriteError);
    // The last failure's text; one wait in the whole call.
    EXPECT_EQ(c.error, c.root.win(u"out\\c.txt-Open"));
#ifndef _WIN32
    // The emulation records the sleeps requested. Two failed targets must cost exactly one 1000 ms
    // wait.
    EXPECT_EQ(compat::nominal_sleeps(), std::vector<DWORD>{1000});
#endif
    EXPECT_EQ(c.content("b.txt"), "content of b.txt");
    // a.txt stays the empty file make_unwritable created.
    EXPECT_EQ(c.content("a.txt"), "");
}

#ifndef _WIN32  // the short write comes from the emulation's fault table
TEST(Archive7zTest, AWriteOfNoBytesFailsTheEntry) {
    WriteCase c;
    // The emulation's fault table makes writes to this path report zero bytes.
    c.root.root().set_fact("write_faults", "C:\\out\\b.txt", "zero");
    c.run();
    EXPECT_EQ(c.rc, kArchive7zWriteError);
    EXPECT_EQ(c.error, c.root.win(u"out\\b.txt-Write"));
    EXPECT_EQ(c.content("a.txt"), "content of a.txt");
    EXPECT_EQ(c.content("c.txt"), "content of c.txt");
    // The file is closed: nothing keeps it locked.
    EXPECT_TRUE(DeleteFileW(wide(c.root.win(u"out\\b.txt"))));
}
#endif

TEST(Archive7zTest, UnpackedBytesAboveTheCapFailWithoutHoldingThem) {
    Scratch root;
    const std::string stage = root.host("stage");
    archive_test::stage_file(stage, "small.txt", "small");
    archive_test::stage_file(stage, "zeros.bin", std::string(3'000'000, '\0'));
    Opened archive(archive_test::make_7z(stage, {"-m0=LZMA2"}));
    ASSERT_EQ(archive.rc(), 0);
    archive.set_folder(root.win(u"out"));
    // A cap of 1,000,000 bytes sits below the 3,000,000 zero bytes. It is restored to 1 GiB before
    // any expectation so a failure cannot leave it in force for later tests.
    kqsetup::set_archive7z_unpack_cap(1'000'000);
    auto results = archive.extract_all();
    kqsetup::set_archive7z_unpack_cap(uint64_t{1} << 30);
    std::map<std::u16string, HRESULT> codes(results.begin(), results.end());
    // small.txt fits under the cap, while zeros.bin fails with a write error.
    EXPECT_EQ(codes, (std::map<std::u16string, HRESULT>{
                         {root.win(u"out\\small.txt"), 0},
                         {root.win(u"out\\zeros.bin"), kArchive7zWriteError}}));
}

TEST(Archive7zTest, AnEncodedHeaderClaimingMoreThanTheCapIsRefusedAtOpen) {
    Scratch root;
    const std::string stage = root.host("stage");
    for (int i = 0; i < 40; ++i) {
        archive_test::stage_file(stage, "file" + std::to_string(i) + ".txt", "x");
    }
    const Bytes encoded = archive_test::make_7z(stage, {"-mhc=on"});
    const Bytes plain = archive_test::make_7z(stage, {"-mhc=off"});
    // The encoded header unpacks to some hundreds of bytes.
    kqsetup::set_archive7z_unpack_cap(200);
    // Each temporary Opened closes at the end of its statement, returning its slot. A plain header
    // needs no unpacking at open, so the cap does not apply to it.
    HRESULT encoded_rc = Opened(encoded).rc();
    HRESULT plain_rc = Opened(plain).rc();
    kqsetup::set_archive7z_unpack_cap(uint64_t{1} << 30);
    EXPECT_EQ(encoded_rc, kArchive7zBadArchive);
    EXPECT_EQ(plain_rc, 0);
    // Under the restored cap, the same encoded archive opens.
    EXPECT_EQ(Opened(encoded).rc(), 0);
}

TEST(Archive7zTest, MoreEntriesThanTheOldTableAreAllWritten) {
    Scratch root;
    const std::string stage = root.host("stage");
    // 1100 files spread over seven folders, d0 through d6.
    for (int i = 0; i < 1100; ++i) {
        archive_test::stage_file(stage, "d" + std::to_string(i % 7) + "/f" + std::to_string(i),
                                 std::to_string(i));
    }
    Opened archive(archive_test::make_7z(stage, {}));
    ASSERT_EQ(archive.rc(), 0);
    archive.set_folder(root.win(u"out"));
    // 1100 files plus 7 folders give 1107 entries.
    EXPECT_EQ(archive.extract_all().size(), 1107u);
    ASSERT_EQ(Archive7zWriteAll(archive.slot(), nullptr), 0);
    EXPECT_EQ(archive_test::host_tree(root.drive("out")), archive_test::host_tree(stage));
}

TEST(Archive7zTest, TwoThreadsUnpackTwoArchivesAtOnce) {
    Scratch root;
    std::vector<Bytes> archives;
    std::vector<std::string> stages;
    for (int i = 0; i < 2; ++i) {
        stages.push_back(root.host("stage" + std::to_string(i)));
        stage_tree(stages.back());
        archive_test::stage_file(stages.back(), "own.bin", archive_test::noise(300'000, 50 + i));
        archives.push_back(archive_test::make_7z(stages.back(), {"-m0=LZMA2", "-ms=on"}));
    }
    // -1 marks a thread that never reached WriteAll.
    HRESULT results[2] = {-1, -1};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        // Each thread has its own Opened and slot, and its own output folder.
        threads.emplace_back([&, i] {
            Opened archive(archives[i]);
            if (archive.rc() != 0) {
                return;
            }
            const std::u16string folder = i == 0 ? root.win(u"one") : root.win(u"two");
            archive.set_folder(folder);
            archive.extract_all();
            results[i] = Archive7zWriteAll(archive.slot(), nullptr);
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(archive_test::host_tree(root.drive("one")), archive_test::host_tree(stages[0]));
    EXPECT_EQ(archive_test::host_tree(root.drive("two")), archive_test::host_tree(stages[1]));
}

}  // namespace
