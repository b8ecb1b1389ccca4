#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unzip.h>
#include <zip.h>

#include <cstring>

#include "kqwin32/testing.h"
#include "kqwin32/windows.h"
#include "mini_unzip.h"

namespace {

using compat::testing::read_file;
using compat::testing::ScopedMachineRoot;

// A library opened by path, as LoadLibraryW does, and kept loaded as the
// programs keep it.
class Dll {
  public:
    // RTLD_NOW resolves every symbol during dlopen, so an unresolved import fails here and shows
    // in dlerror() instead of failing at the first call. RTLD_LOCAL keeps the library's symbols
    // out of the lookup for later loads. No destructor calls dlclose.
    explicit Dll(const char *path) : handle_(::dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    template <class F>
    F get(const char *name) const {
        return reinterpret_cast<F>(::dlsym(handle_, name));
    }
    bool loaded() const { return handle_ != nullptr; }

  private:
    void *handle_;
};

TEST(CrashReporterTest, RecordsEachCall) {
    ScopedMachineRoot root;
    Dll dll(KQ_DLL_ZEDudUdadaza);
    ASSERT_TRUE(dll.loaded()) << ::dlerror();
    // These are writable arrays rather than literals because the exports take non-const pointers.
    WCHAR dir[] = u"C:\\Temp\\Quillon Network\\KQVelmora\\";
    char peer[] = "001A2B3C4D5E0001";
    WCHAR product[] = u"KQVelmora";
    WCHAR version[] = u"1.2.3.4";
    EXPECT_EQ(dll.get<int (*)(WCHAR *)>("KQ_SetBugReportRootDir")(dir), 0);
    EXPECT_EQ(dll.get<int (*)(char *)>("KQ_SetPeerID")(peer), 0);
    EXPECT_EQ(dll.get<int (*)(int)>("KQ_SetReportShowMode")(1), 0);
    EXPECT_EQ(dll.get<int (*)(int)>("KQ_SetAlwaysSendReport")(1), 0);
    EXPECT_EQ(dll.get<int (*)(int, int)>("KQ_EnableReportAutoRestartApp")(1, 3), 0);
    using Init = int (*)(WCHAR *, WCHAR *, int, WCHAR *, WCHAR *);
    EXPECT_EQ(dll.get<Init>("KQ_InitBugHandler")(product, nullptr, 0, product, version), 0);
    // The stand-in inside the library stays private.
    EXPECT_EQ(dll.get<void *>("GetLastError"), nullptr);
    // Each recorded call is a list of strings: the export's name, then each argument as text.
    auto calls = root.calls();
    // There are six calls, one per export above. Only the entries for indexes 0, 1, 4 and 5 are
    // compared in full.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"KQ_SetBugReportRootDir",
                                                  "C:\\Temp\\Quillon Network\\KQVelmora\\"}));
    EXPECT_EQ(calls[1], (std::vector<std::string>{"KQ_SetPeerID", peer}));
    EXPECT_EQ(calls[4], (std::vector<std::string>{"KQ_EnableReportAutoRestartApp", "1", "3"}));
    // The null second argument is recorded as an empty string, and the int 0 as "0".
    EXPECT_EQ(calls[5], (std::vector<std::string>{"KQ_InitBugHandler", "KQVelmora", "", "0",
                                                  "KQVelmora", "1.2.3.4"}));
}

TEST(PidvaultTest, IdsAndForcedFailures) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> facts;
        int capacity;
        int result;
        std::string id;
        int length;
    };
    const Case cases[] = {
        {{}, 32, 3, "", 32},  // no adapter
        {{{"adapter0", "00:1a:2b:3c:4d:5e"}}, 32, 0, "001A2B3C4D5EKQ-T", 16},
        {{{"adapter0", "001A2B3C4D5E"}, {"computer_name", "pc"}}, 32, 0, "001A2B3C4D5EPC00", 16},
        {{{"adapter0", "001A2B3C4D5E"}}, 10, 2, "", 16},
        {{{"adapter0", "001A2B3C4D5E"}, {"fail", "-7"}}, 32, -7, "", 32},
        {{{"adapter0", "001A2B3C4D5E"}, {"id_length", "5"}}, 32, 0, "001A2", 5},
        {{{"adapter0", "001A2B3C4D5E"}, {"id_length", "0"}}, 32, 0, "", 0},
        {{{"adapter0", "001A2B3C4D5E"}, {"report_length", "4096"}},
         32,
         0,
         "001A2B3C4D5EKQ-T",
         4096},
    };
    for (const Case &c : cases) {
        // Each case gets a new root, so the facts of one case can't leak into the next.
        ScopedMachineRoot root;
        // The "adapter0" and "computer_name" keys go to the adapter0 and os sections; every other
        // key goes to the pidvault section.
        for (const auto &[key, value] : c.facts) {
            if (key == "adapter0") {
                root.set_fact("adapter0", "address", value);
            } else if (key == "computer_name") {
                root.set_fact("os", key, value);
            } else {
                root.set_fact("pidvault", key, value);
            }
        }
        // dlopen of a path that is already loaded returns the same handle without loading it
        // again. Different results per case therefore show that get_peer_id reads the facts on
        // each call.
        Dll dll(KQ_DLL_pidvault);
        ASSERT_TRUE(dll.loaded()) << ::dlerror();
        auto get_peer_id = dll.get<int (*)(char *, int *)>("get_peer_id");
        ASSERT_NE(get_peer_id, nullptr);
        char buffer[40];
        // Filling with '#' lets untouched bytes be told apart from written ones.
        std::memset(buffer, '#', sizeof buffer);
        // length is in/out: it goes in as the capacity and comes back as the case's length. For
        // example, capacity 10 returns 2 with length 16.
        int length = c.capacity;
        EXPECT_EQ(get_peer_id(buffer, &length), c.result);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(std::string(buffer, c.id.size()), c.id);
        // The byte just after the id must still be '#', so no terminator or anything else is
        // written there. For an empty id, buffer[0] must stay untouched.
        EXPECT_EQ(buffer[c.id.size()], '#');  // nothing past the id
    }
}

// Writes a ZIP with the given entries (name, data) at host path.
void make_zip(const std::string &host,
              const std::vector<std::pair<std::string, std::string>> &entries) {
    // A failed ASSERT in this void helper only returns from make_zip; the calling test goes on.
    zipFile zip = zipOpen64(host.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const auto &[name, data] : entries) {
        // Zero-initialised info gives every entry a zero timestamp and zero attributes.
        zip_fileinfo info{};
        ASSERT_EQ(zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                        Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0),
                  ZIP_OK);
        // Empty data means nothing is written, which is how the "sub/" folder entry gets no bytes.
        if (!data.empty()) {
            zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size()));
        }
        zipCloseFileInZip(zip);
    }
    zipClose(zip, nullptr);
}

// True for anything stat can reach, whether file or folder.
bool exists(const std::string &host) {
    struct stat st;
    return ::stat(host.c_str(), &st) == 0;
}

TEST(MiniUnzipTest, WritesEntriesAndParentFolders) {
    ScopedMachineRoot root;
    compat::testing::make_dirs(root.host("drives/c/Program/Skin"));
    // "sub/deep/" has no entry of its own, so the extractor must create that parent. The
    // 100000-byte entry takes several deflate blocks.
    make_zip(root.host("drives/c/Program/UninstallSkp.zip"),
             {{"sub/", ""}, {"sub/deep/a.txt", "alpha"}, {"b.lua", std::string(100000, 'b')}});
    Dll dll(KQ_DLL_mini_unzip_dll);
    ASSERT_TRUE(dll.loaded()) << ::dlerror();
    auto unzip = dll.get<int (*)(const char *, const char *)>("mini_unzip_dll");
    ASSERT_NE(unzip, nullptr);
    EXPECT_EQ(unzip("C:\\Program\\UninstallSkp.zip", "C:\\Program\\Skin\\"), 0);
    EXPECT_EQ(read_file(root.host("drives/c/Program/Skin/sub/deep/a.txt")), "alpha");
    EXPECT_EQ(read_file(root.host("drives/c/Program/Skin/b.lua")), std::string(100000, 'b'));
    EXPECT_EQ(unzip("C:\\Program\\none.zip", "C:\\Program\\Skin"), -1);
    EXPECT_EQ(unzip("C:\\Program\\UninstallSkp.zip", "C:\\Program\\NoFolder"), -1);
}

TEST(MiniUnzipTest, EscapingNamesAreSkippedAndFail) {
    // Each name tries to leave the destination: through "..", from a root, through a
    // drive-relative "C:x", or through another drive.
    for (const char *bad : {"../x", "..\\x", "a/../../x", "/etc/x", "\\x", "C:x", "D:\\x"}) {
        SCOPED_TRACE(bad);
        ScopedMachineRoot root;
        compat::testing::make_dirs(root.host("drives/c/out/in"));
        make_zip(root.host("drives/c/p.zip"), {{bad, "escaped"}});
        // This calls mini_unzip_dll linked into the test rather than through dlopen. A refused
        // entry gives 1, not the -1 returned when the archive or destination can't be opened.
        EXPECT_EQ(mini_unzip_dll("C:\\p.zip", "C:\\out\\in"), 1);
        // The destination, its parent and the drive root are all checked, since each name aims at
        // a different one.
        EXPECT_FALSE(exists(root.host("drives/c/out/x")));
        EXPECT_FALSE(exists(root.host("drives/c/x")));
        EXPECT_FALSE(exists(root.host("drives/c/out/in/x")));
    }
}

TEST(MiniUnzipTest, CrcErrorFailsAndLeavesNoFile) {
    ScopedMachineRoot root;
    compat::testing::make_dirs(root.host("drives/c/out"));
    std::string zip = root.host("drives/c/p.zip");
    // Stored (uncompressed) so the data bytes can be changed in place.
    zipFile z = zipOpen64(zip.c_str(), APPEND_STATUS_CREATE);
    zip_fileinfo info{};
    // Method 0 with level 0 stores the data uncompressed, so the bytes below can be found as plain
    // text.
    zipOpenNewFileInZip64(z, "a.txt", &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0);
    zipWriteInFileInZip(z, "HELLO-WORLD", 11);
    zipCloseFileInZip(z);
    zipClose(z, nullptr);
    std::string bytes = read_file(zip);
    size_t at = bytes.find("HELLO-WORLD");
    ASSERT_NE(at, std::string::npos);
    // One changed byte keeps the sizes valid while the stored CRC no longer matches.
    bytes[at] = 'J';
    compat::testing::write_file(zip, bytes);
    EXPECT_EQ(mini_unzip_dll("C:\\p.zip", "C:\\out"), 1);
    // The failed entry leaves no partial file behind.
    EXPECT_FALSE(exists(root.host("drives/c/out/a.txt")));
}

TEST(MiniUnzipTest, FileFunctionsMapWindowsPaths) {
    ScopedMachineRoot root;
    make_zip(root.host("drives/c/p.zip"), {{"a.txt", "x"}});
    zlib_filefunc64_def functions;
    // Fills functions with file callbacks that map Windows paths onto the root.
    compat_minizip_filefunc64(&functions);
    // "c:\\P.ZIP" opens drives/c/p.zip, so both the drive letter and the name are matched
    // regardless of case.
    unzFile archive = unzOpen2_64("c:\\P.ZIP", &functions);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(unzGoToFirstFile(archive), UNZ_OK);
    unzClose(archive);
    EXPECT_EQ(unzOpen2_64("C:\\none.zip", &functions), nullptr);
}

}  // namespace
