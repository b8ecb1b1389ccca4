/*
 * Checks the kqres tool and the resource trailer it appends after a program's bytes. The tool is
 * run as a child process inside a ScopedMachineRoot, and the output of its list command and the
 * parsed trailer are compared with what the add and version commands should have written. Other
 * tests build trailers directly to show that truncation, extra bytes or flipped table bytes all
 * make parse_resource_trailer return nothing. A probe helper reads resources from its own
 * executable, and the Win32 version API reads back what kqres version stored.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "child_process.h"
#include "kqwin32/testing.h"
#include "kqwin32/windows.h"

namespace {

using compat::testing::read_file;
using compat::testing::run_child;
using compat::testing::ScopedMachineRoot;
using compat::testing::write_file;

// Puts the tool path in front as argv[0], so callers pass only the subcommand and its operands.
int kqres(std::vector<std::string> args) {
    args.insert(args.begin(), KQ_TOOL_kqres);
    return run_child(args).exit_code;
}

std::string kqres_list(const std::string &file) {
    return run_child({KQ_TOOL_kqres, "list", file}).out;
}

// The trailer is parsed from the whole file image, so the caller must pass every byte up to the
// end of file.
std::optional<compat::ResourceTrailer> trailer_of(const std::string &bytes) {
    return compat::parse_resource_trailer(reinterpret_cast<const uint8_t *>(bytes.data()),
                                          bytes.size());
}

TEST(KqresTest, AddVariantsReplaceTheTrailer) {
    ScopedMachineRoot root;
    std::string file = root.host("drives/c/prog.exe");
    write_file(file, "MZ program bytes");
    ::chmod(file.c_str(), 0755);
    write_file(root.host("a.bin"), "alpha");
    write_file(root.host("b.bin"), "bravo!");
    write_file(root.host("c.bin"), "");

    EXPECT_EQ(kqres({"add", file, "INSTALLUI", "202", root.host("a.bin")}), 0);
    EXPECT_EQ(kqres({"add", file, "10", "#7", root.host("b.bin"), "2052"}), 0);
    EXPECT_EQ(kqres({"add", file, "ZIP", "skin", root.host("c.bin")}), 0);
    // The same type and name (any case) and language: replaced, not added.
    EXPECT_EQ(kqres({"add", file, "installui", "202", root.host("b.bin")}), 0);
    // List columns are type, name, language and byte count: INSTALLUI now holds the 6 bytes of
    // b.bin, "#7" lists as 7, "skin" is upper-cased, and empty c.bin gives 0.
    EXPECT_EQ(kqres_list(file), "INSTALLUI\t202\t0\t6\n10\t7\t2052\t6\nZIP\tSKIN\t0\t0\n");
    std::string bytes = read_file(file);
    EXPECT_EQ(bytes.rfind("MZ program bytes", 0), 0u);
    auto trailer = trailer_of(bytes);
    ASSERT_TRUE(trailer);
    // "MZ program bytes" is 16 characters, so start equal to 16 shows that the four adds did not
    // stack trailers on top of each other.
    EXPECT_EQ(trailer->start, 16u);  // one trailer: the program's own bytes end here
    EXPECT_EQ(bytes.substr(trailer->entries[0].offset, 6), "bravo!");
    struct stat st;
    ::stat(file.c_str(), &st);
    // Rewriting the file keeps its 0755 permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // Refused arguments leave the file alone.
    EXPECT_EQ(kqres({"add", file, "#0", "1", root.host("a.bin")}), 1);
    EXPECT_EQ(kqres({"add", file, "X", "70000", root.host("a.bin")}), 1);
    EXPECT_EQ(kqres({"add", file, "X", "1", root.host("missing.bin")}), 2);
    EXPECT_EQ(kqres({"version", file, "1.2.3"}), 1);
    EXPECT_EQ(kqres({"frobnicate", file}), 1);
    EXPECT_EQ(read_file(file), bytes);
}

TEST(ResourceTrailerTest, AnyDamageMeansNoResources) {
    std::vector<compat::ResourceBlob> blobs(2);
    blobs[0].type.id = 10;
    blobs[0].name.id = 1;
    blobs[0].bytes = "payload";
    blobs[1].type = *compat::ResourceKey::from_text(u"INSTALL7Z");
    blobs[1].name = *compat::ResourceKey::from_text(u"name");
    blobs[1].bytes = "more";
    const std::string base = "base";
    const std::string whole = base + compat::build_resource_trailer(base.size(), blobs);
    ASSERT_TRUE(trailer_of(whole));
    // Every truncation, and a flip of any byte after the base, is refused.
    for (size_t cut = 1; cut < whole.size(); ++cut) {
        EXPECT_FALSE(trailer_of(whole.substr(0, whole.size() - cut))) << cut;
    }
    for (size_t i = base.size(); i < whole.size(); ++i) {
        std::string damaged = whole;
        damaged[i] = static_cast<char>(damaged[i] ^ 0x40);
        auto t = trailer_of(damaged);
        // Blob bytes are not covered by the checksum; only they may change.
        if (t) {
            // Entries and footer sit last, so any flip that still parses must fall before the two
            // entries and the footer, that is, inside the blob bytes.
            EXPECT_LT(i,
                      whole.size() - compat::kResourceFooterSize - 2 * compat::kResourceEntrySize)
                << i;
        }
    }
    // One appended byte is also refused, so the trailer has to end exactly at the end of the file.
    EXPECT_FALSE(trailer_of(whole + "x"));
}

TEST(ResourceTrailerTest, ProgramReadsItsOwnResources) {
    ScopedMachineRoot root;
    auto run = run_child({KQ_HELPER_resource_probe});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out,
              "installui\tinstaller engine bytes\n"
              "install7z\t201,203,\n"
              "string7\t5\tseven\n"
              "string8\t0\n"
              "icon102\tyes\n"
              "icon103\tno\n");
}

TEST(ResourceTrailerTest, TruncatedTrailerGivesNone) {
    ScopedMachineRoot root;
    std::string file = root.host("drives/c/probe.exe");
    std::string bytes = read_file(KQ_HELPER_resource_probe);
    // Dropping the final byte damages the trailer; the probe still exits 0 but reports every
    // resource as absent.
    write_file(file, bytes.substr(0, bytes.size() - 1));
    ::chmod(file.c_str(), 0755);
    auto run = run_child({file});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.out.find("installui\tmissing 1812\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("icon102\tno\n"), std::string::npos);
}

TEST(VersionInfoTest, RoundTripThroughKqres) {
    ScopedMachineRoot root;
    std::string file = root.host("drives/c/KQVelmora.exe");
    write_file(file, "program");
    DWORD handle = 1;
    // Before kqres writes anything the size query fails with the type-not-found error and sets the
    // handle to 0.
    EXPECT_EQ(GetFileVersionInfoSizeW(u"C:\\KQVelmora.exe", &handle), 0u);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    EXPECT_EQ(handle, 0u);
    // "1.4.65535.7" packs two 16-bit parts per word: MS = 1<<16 | 4 = 0x00010004, LS = 65535<<16 |
    // 7 = 0xFFFF0007.
    ASSERT_EQ(kqres({"version", file, "1.4.65535.7", "2.0.0.1"}), 0);
    // The lower-case path still finds the file, so lookup ignores case.
    DWORD size = GetFileVersionInfoSizeW(u"C:\\kqvelmora.exe", &handle);
    ASSERT_GT(size, sizeof(VS_FIXEDFILEINFO));
    // Rounds the byte size up to whole 32-bit words, e.g. 93 bytes gives 24 words (96 bytes).
    std::vector<uint32_t> block((size + 3) / 4);
    ASSERT_TRUE(GetFileVersionInfoW(u"C:\\KQVelmora.exe", handle, size, block.data()));
    VS_FIXEDFILEINFO *info = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", reinterpret_cast<void **>(&info), &length));
    EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(info->dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(info->dwFileVersionMS, 0x00010004u);
    EXPECT_EQ(info->dwFileVersionLS, 0xFFFF0007u);
    EXPECT_EQ(info->dwProductVersionMS, 0x00020000u);
    EXPECT_EQ(info->dwProductVersionLS, 0x00000001u);
    void *other = nullptr;
    // No translation table is written, so that query fails.
    EXPECT_FALSE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &other, &length));
    // A second version replaces the first.
    ASSERT_EQ(kqres({"version", file, "5.0.0.0"}), 0);
    ASSERT_TRUE(GetFileVersionInfoW(u"C:\\KQVelmora.exe", 0, size, block.data()));
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", reinterpret_cast<void **>(&info), &length));
    EXPECT_EQ(info->dwFileVersionMS, 0x00050000u);
    // One entry of type 16, name 1, language 0 and 92 bytes remains, so the second version
    // replaced the first.
    EXPECT_EQ(kqres_list(file), "16\t1\t0\t92\n");
}

}  // namespace
