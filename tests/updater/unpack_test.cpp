// The unpacker: ZIP entries written below the target folder with their exact
// sizes, or a failure without a write outside it, a crash or a large
// allocation.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "kqwin32/testing.h"
#include "updater_testing.h"
#include "zip_unpack.h"

namespace {

using compat::testing::read_file;
using compat::testing::ScopedMachineRoot;
using compat::testing::write_file;
using kqupdate::unzip_package;
using updater_test::make_zip;
using updater_test::tree;
using updater_test::ZipEntry;

// Each test gets its own machine root whose C:\Prog holds an empty folder old and keep.txt, so a
// test can see whether existing content is replaced or left alone.
class UnpackTest : public ::testing::Test {
  protected:
    UnpackTest() {
        compat::testing::make_dirs(root.host("drives/c/Prog/old"));
        write_file(root.host("drives/c/Prog/keep.txt"), "kept");
    }
    int unpack(const std::string &zip_bytes) {
        write_file(root.host("drives/c/pkg.zip"), zip_bytes);
        return unzip_package("C:\\pkg.zip", "C:\\Prog\\");
    }
    std::string prog(const std::string &rel) const {
        return read_file(root.host("drives/c/Prog/" + rel));
    }

    ScopedMachineRoot root;
};

TEST_F(UnpackTest, EntriesLandWithTheirExactBytes) {
    // 300000 bytes that vary with their position, so a dropped, repeated or shifted chunk shows as
    // a mismatch.
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>((i * 7919) >> 3);
    }
    // A folder entry, a file whose folders have no entries, an empty file, an overwrite of
    // keep.txt and a backslash that must come out as a subfolder.
    ASSERT_EQ(unpack(make_zip({{"sub/", ""},
                               {"a.txt", "alpha"},
                               {"deep/er/b.bin", big},  // no folder entries
                               {"empty.dat", ""},
                               {"keep.txt", "replaced"},
                               {"back\\slash.txt", "bs"}})),
              0);
    EXPECT_TRUE(std::filesystem::is_directory(root.host("drives/c/Prog/sub")));
    EXPECT_EQ(prog("a.txt"), "alpha");
    EXPECT_EQ(prog("deep/er/b.bin"), big);
    EXPECT_TRUE(std::filesystem::is_regular_file(root.host("drives/c/Prog/empty.dat")));
    EXPECT_EQ(std::filesystem::file_size(root.host("drives/c/Prog/empty.dat")), 0u);
    EXPECT_EQ(prog("keep.txt"), "replaced");
    EXPECT_EQ(prog("back/slash.txt"), "bs");
}

TEST_F(UnpackTest, MissingArchiveFolderOrNotAZipGiveMinusOne) {
    EXPECT_EQ(unzip_package("C:\\none.zip", "C:\\Prog\\"), -1);
    write_file(root.host("drives/c/pkg.zip"), make_zip({{"a.txt", "a"}}));
    EXPECT_EQ(unzip_package("C:\\pkg.zip", "C:\\Missing\\"), -1);
    // C:\Prog exists but is a folder, so opening it as an archive fails as well.
    EXPECT_EQ(unzip_package("C:\\Prog", "C:\\Prog\\"), -1);  // a folder, not an archive
    EXPECT_EQ(unpack("this is not a zip archive at all"), -1);
    // None of the failures, the valid archive aimed at a missing folder included, wrote into
    // C:\Prog.
    EXPECT_FALSE(std::filesystem::exists(root.host("drives/c/Prog/a.txt")));
}

TEST_F(UnpackTest, EscapingOrBadNamesRefuseTheWholeArchive) {
    const std::vector<std::string> before = tree(root.path());
    // Each name climbs out, is absolute or drive-relative, has a segment of dots only, a control
    // or wildcard character, or is longer than 260 characters, the length the accepted list below
    // still allows.
    const std::string names[] = {"../x",
                                 "..\\x",
                                 "/abs",
                                 "\\abs",
                                 "C:/x",
                                 "C:x",
                                 "a/../../x",
                                 "a\\..\\..\\x",
                                 "..",
                                 "a/...",
                                 "a\x01z",
                                 "a*b",
                                 "a|b",
                                 "q?.txt",
                                 std::string(261, 'n'),
                                 std::string(300, 'n')};
    for (const std::string &bad : names) {
        // The good entry comes first: nothing at all may be written.
        EXPECT_EQ(unpack(make_zip({{"good.txt", "g"}, {bad, "evil"}})), kqupdate::kUnzipFailed)
            << bad;
        EXPECT_FALSE(kqupdate::safe_entry_name(bad)) << bad;
        EXPECT_FALSE(std::filesystem::exists(root.host("drives/c/Prog/good.txt"))) << bad;
    }
    std::vector<std::string> after = tree(root.path());
    // pkg.zip is the one file the unpack calls create; with it removed the tree must equal the
    // snapshot.
    std::erase(after, "drives/c/pkg.zip");
    EXPECT_EQ(after, before);
    EXPECT_EQ(prog("keep.txt"), "kept");
    // Dots inside a name, a single-dot segment, mixed separators and exactly 260 characters are
    // accepted.
    for (const std::string &fine : std::vector<std::string>{
             "a", "a/b", "a\\b/c", ".hidden", "a/./b", "x..y", std::string(260, 'n')}) {
        EXPECT_TRUE(kqupdate::safe_entry_name(fine)) << fine;
    }
}

TEST_F(UnpackTest, DamagedEntriesFail) {
    const std::string data = "the new program bytes";
    // The correct CRC of data, so flipping its low bit gives a wrong but well-formed value.
    uint32_t good_crc = static_cast<uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
    struct Case {
        const char *what;
        std::string zip;
    } cases[] = {
        {"crc flipped", make_zip({{"a.bin", data, good_crc ^ 1u, std::nullopt}})},
        {"size larger", make_zip({{"a.bin", data, std::nullopt, data.size() + 1}})},
        {"size smaller", make_zip({{"a.bin", data, std::nullopt, data.size() - 1}})},
        {"size 4 GiB - 1", make_zip({{"a.bin", data, std::nullopt, 0xFFFFFFFFull}})},
        {"size 4 GiB", make_zip({{"a.bin", data, std::nullopt, 0x100000000ull}})},
        {"encrypted", updater_test::mark_encrypted(make_zip({{"a.bin", data}}))},
    };
    for (const Case &c : cases) {
        int result = unpack(c.zip);
        // Only a nonzero result is required; the code for each kind of damage is not pinned.
        EXPECT_NE(result, 0) << c.what;
    }
    // A damaged central directory: the last bytes cut or overwritten.
    std::string whole = make_zip({{"a.bin", data}, {"b.bin", data}});
    EXPECT_NE(unpack(whole.substr(0, whole.size() - 10)), 0);
    std::string scrambled = whole;
    // With no archive comment the end-of-central-directory record is the last 22 bytes, so this
    // overwrites the 18 bytes just before it, the tail of the central directory, while the end
    // record stays intact.
    for (size_t i = scrambled.size() - 40; i < scrambled.size() - 22; ++i) {
        scrambled[i] = '\xEE';
    }
    EXPECT_NE(unpack(scrambled), 0);
    // An empty archive has no first entry: minizip's code, not success.
    EXPECT_NE(unpack(make_zip({})), 0);
}

}  // namespace
