/*
 * End-to-end tests of the peer id inside an emulated machine root, where set_fact supplies
 * adapters, disk and volume serials, the OS version and special folders. The id is sixteen
 * characters: twelve of adapter or volume text, a three-character hash, and a final character
 * picked from the caller's number. The result is cached and written as a record to an INI-style
 * store file, and later runs reuse that record. Each peerid_root clears the cache and the random
 * draws, so every case works the id out from its own facts. The last test runs the test binary
 * again to check that a second process agrees.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.h"
#include "kqwin32/testing.h"
#include "kqwin32/windows.h"
#include "peerid/adapters.h"
#include "peerid/hash_draw.h"
#include "peerid/id_text.h"
#include "peerid/machine_serial.h"
#include "peerid/peerid.h"
#include "peerid/store.h"
#include "peerid/store_record.h"
#include "base/wall_clock.h"

// posix_spawn passes this environment on, so the child sees variables set with setenv.
extern char **environ;

namespace kq {
namespace {

using compat::testing::ScopedMachineRoot;

// The same store file, first as a host path and then as the path the emulated program uses.
constexpr char store_host[] = "drives/c/ProgramData/Quillon Network/DownloadLib/pub_store.dat";
constexpr char store_win[] = "C:\\ProgramData\\Quillon Network\\DownloadLib\\pub_store.dat";

// A machine root whose peer id is worked out afresh.
struct peerid_root : ScopedMachineRoot {
    // The resets run before a test sets its facts, so no cached id or draw state carries over from
    // an earlier case.
    peerid_root() {
        peerid_reset_cache();
        peerid_reset_draws();
    }
    // The clock hook is global, and clearing it keeps a fixed or throwing clock from reaching
    // later tests.
    ~peerid_root() {
        peerid_reset_cache();
        set_wall_clock_hook(nullptr);
    }
    void adapter(int i, const std::string &address, const std::string &description) {
        const std::string section = "adapter" + std::to_string(i);
        set_fact(section, "address", address);
        set_fact(section, "description", description);
    }
};

// Returns "<missing>" when the key is absent. n counts the copied characters, so an empty value
// comes back as "" and stays distinct from a missing key.
std::string store_value(const char *key, const char *file = store_win) {
    char buffer[2048] = {};
    DWORD n = GetPrivateProfileStringA("peerid", key, "<missing>", buffer, sizeof buffer, file);
    return std::string(buffer, n);
}

void store_text(const char *key, const std::string &value, const char *file = store_win) {
    ASSERT_TRUE(WritePrivateProfileStringA("peerid", key, value.c_str(), file));
}

// The "computer" key holds the whole record as text. A failed read counts as a test failure, not
// an exception.
peerid_record stored_record() {
    peerid_record record;
    EXPECT_TRUE(peerid_record_from_text(store_value("computer"), record));
    return record;
}

// The id is exactly 16 characters and is written without a terminator, so the buffer is read by
// length.
std::string local_id(uint32_t n) {
    char buffer[16] = {};
    uint32_t length = sizeof buffer;
    EXPECT_EQ(get_local_peerid(buffer, &length, n), 0);
    EXPECT_EQ(length, 16u);
    return std::string(buffer, 16);
}

TEST(Peerid, FreshMachineGivesAdapterHashAndQ) {
    peerid_root root;
    root.adapter(0, "00-1A-2B-3C-4D-5E", "Intel(R) Ethernet");
    root.set_fact("disk", "serial", "S1");
    // The dashes in the adapter address are dropped, "2S0" is the hash of serial "S1", and
    // 0x800000 selects 'Q'.
    EXPECT_EQ(local_id(0x800000), "001A2B3C4D5E2S0Q");
    // The cached id ends in '1', the character for 0, whatever number the call was given.
    EXPECT_EQ(peerid_cached(), "001A2B3C4D5E2S01");
    // The hash derived from the serial is not written; the record is.
    EXPECT_EQ(store_value("rand"), "<missing>");
    peerid_record record = stored_record();
    EXPECT_EQ(record.serial, "S1");
    EXPECT_EQ(record.mac, "001A2B3C4D5E");
    EXPECT_EQ(record.hash, "2S0");
}

TEST(Peerid, FinalCharacterAndArgumentCodes) {
    peerid_root root;
    root.adapter(0, "001A2B3C4D5E", "eth");
    root.set_fact("disk", "serial", "S1");
    struct row {
        uint32_t n;
        char last;
    };
    for (row r : {row{0, '1'}, row{1, '2'}, row{0x800000, 'Q'}, row{0xFFFFFFFFu, 'Y'}}) {
        EXPECT_EQ(local_id(r.n), std::string("001A2B3C4D5E2S0") + r.last) << r.n;
    }
    char buffer[32];
    std::fill(std::begin(buffer), std::end(buffer), '#');
    uint32_t length = 32;
    // Any length of at least 16 works, and the length is set back to 16.
    EXPECT_EQ(get_local_peerid(buffer, &length, 0), 0);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(buffer[16], '#');  // no terminator
    length = 15;
    // Too small a buffer gives -4 and leaves the length as passed in.
    EXPECT_EQ(get_local_peerid(buffer, &length, 0), -4);
    EXPECT_EQ(length, 15u);
    // A null buffer or a null length pointer gives -11.
    EXPECT_EQ(get_local_peerid(nullptr, &length, 0), -11);
    EXPECT_EQ(get_local_peerid(buffer, nullptr, 0), -11);
}

// Each row stores a record on the same machine (adapter 001A2B3C4D5E, serial S1). The id reuses
// whichever stored fields still hold, and the record is rewritten with the current serial.
TEST(Peerid, StoredRecordIsReused) {
    struct row {
        const char *what;
        peerid_record stored;
        std::string id;  // without the final character
        std::string serial_after;
    };
    const row rows[] = {
        {"same serial", {"S1", "0A0B0C0D0E0F", "K7P"}, "0A0B0C0D0E0FK7P", "S1"},
        {"new serial, adapter still present",
         {"OLD", "001A2B3C4D5E", "K7P"},
         "001A2B3C4D5EK7P",
         "S1"},
        {"new serial, adapter gone: new adapter text, hash kept",
         {"OLD", "0A0B0C0D0E0F", "K7P"},
         "001A2B3C4D5EK7P",
         "S1"},
        {"tampered mac: replaced", {"S1", "0011223344G5", "K7P"}, "001A2B3C4D5EK7P", "S1"},
        {"lower-case mac: replaced", {"S1", "0a0b0c0d0e0f", "K7P"}, "001A2B3C4D5EK7P", "S1"},
        {"tampered hash: resolved again",
         {"S1", "0A0B0C0D0E0F", "k\x01p"},
         "0A0B0C0D0E0F2S0",
         "S1"},
    };
    for (const row &r : rows) {
        peerid_root root;
        root.adapter(0, "001A2B3C4D5E", "eth");
        root.set_fact("disk", "serial", "S1");
        peerid_store_write(r.stored.serial, r.stored.mac, r.stored.hash);
        EXPECT_EQ(peerid_generate(), r.id + "1") << r.what;
        peerid_record record = stored_record();
        EXPECT_EQ(record.serial, r.serial_after) << r.what;
        EXPECT_EQ(record.mac + record.hash, r.id) << r.what;
    }
}

// Each damaged "computer" value counts as no record: the id is built afresh and a full record
// replaces the damaged one.
TEST(Peerid, DamagedStoreIsReplaced) {
    const std::string damaged[] = {
        "0",            // one digit: no bytes
        "XYZ0",         // not hex
        "00112233445",  // bytes that decode to nothing
        peerid_record_to_text({"S1", "", ""}),
        std::string(4000, 'A'),  // longer than the read buffer
    };
    for (const std::string &text : damaged) {
        peerid_root root;
        root.adapter(0, "001A2B3C4D5E", "eth");
        root.set_fact("disk", "serial", "S1");
        // This runs before store_text, whose assertion depends on the store's folder existing.
        peerid_store_dir();
        store_text("computer", text);
        EXPECT_EQ(local_id(0), "001A2B3C4D5E2S01") << text.substr(0, 20);
        peerid_record record = stored_record();
        EXPECT_EQ(record.serial + record.mac + record.hash, "S1001A2B3C4D5E2S0");
    }
}

// The hash is taken from the local "rand" key, then from the same key in the system folder's
// store, then from the serial. A key that is present but empty gives "ZZZ" without looking
// further, and "000" counts as missing.
TEST(PeeridStore, HashResolution) {
    struct row {
        const char *what;
        const char *rand;         // nullptr: no key
        const char *system_rand;  // in the system folder's pub_store.dat; nullptr: none
        std::string serial;
        std::string hash;
    };
    const row rows[] = {
        {"stored rand", "K7P", nullptr, "S1", "K7P"},
        {"present but empty", "", "ABC", "S1", "ZZZ"},
        {"missing: from the system folder", nullptr, "ABC", "S1", "ABC"},
        {"000: from the system folder", "000", "ABC", "", "ABC"},
        {"missing everywhere: from the serial", nullptr, nullptr, "S1", "2S0"},
        {"damaged: from the serial", "k7p", nullptr, "S1", "2S0"},
        {"too long: from the serial", "K7PQ", "", "S1", "2S0"},
        {"damaged in the system folder too", nullptr, "A-C", "S1", "2S0"},
    };
    for (const row &r : rows) {
        peerid_root root;
        peerid_store_dir();
        if (r.rand != nullptr) {
            store_text("rand", r.rand);
        }
        if (r.system_rand != nullptr) {
            compat::testing::make_dirs(root.host("drives/c/Windows/System32"));
            store_text("rand", r.system_rand, "C:\\Windows\\System32\\pub_store.dat");
        }
        EXPECT_EQ(peerid_store_read(r.serial), r.hash) << r.what;
        // Only a drawn hash is ever written.
        EXPECT_EQ(store_value("rand"), r.rand != nullptr ? r.rand : "<missing>") << r.what;
    }
}

// With no serial and nothing stored, the hash is drawn from a generator seeded by the wall clock.
// It is written under "rand" and read back unchanged the next time.
TEST(PeeridStore, DrawnHashIsStoredAndSeededOnce) {
    peerid_root root;
    set_wall_clock_hook([]() -> int64_t { return 1700000000; });
    const std::string first = peerid_store_read("");
    EXPECT_TRUE(is_valid_hash_text(first));
    EXPECT_NE(first, "000");
    EXPECT_EQ(store_value("rand"), first);
    EXPECT_EQ(peerid_store_read(""), first);
    // One seeding per process: draws go on from the same clock value.
    const std::string a = peerid_draw_hash(), b = peerid_draw_hash();
    EXPECT_NE(a, b);
    peerid_reset_draws();
    EXPECT_EQ(peerid_draw_hash(), first);
}

// The device serial comes first. Without it the volume serial of C: is used, and with neither the
// serial is empty.
TEST(PeeridSerial, DeviceThenVolumeThenNothing) {
    {
        peerid_root root;
        root.set_fact("disk", "serial", "WD-12 34");
        root.set_fact("drives", "c_serial", "0x12345678");
        // The blank inside the device serial is removed.
        EXPECT_EQ(get_machine_serial(), "WD-1234");
    }
    {
        peerid_root root;
        root.set_fact("drives", "c_serial", "0x12345678");
        EXPECT_EQ(get_disk_serial(), "");
        // Volume serial 0x12345678 is written as its bytes low byte first (78 56 34 12), then
        // padded with "0000" to twelve characters.
        EXPECT_EQ(get_machine_serial(), "785634120000");
    }
    {
        peerid_root root;
        // Removing the drive C folder takes away the volume.
        ASSERT_EQ(::rmdir(root.host("drives/c").c_str()), 0);
        EXPECT_EQ(volume_serial_text(), "");
        EXPECT_EQ(get_machine_serial(), "");
    }
}

// Version 4.10 with platform 1 selects the older method, so the device serial fact is not used and
// the volume form "0D0C0B0A0000" results. Around the query the priority class goes to 0x100
// (REALTIME_PRIORITY_CLASS) and back to 0x20 (NORMAL_PRIORITY_CLASS).
TEST(PeeridSerial, OlderPlatformAsksItsDriverAtRealTimePriority) {
    peerid_root root;
    root.set_fact("os", "version", "4.10");
    root.set_fact("os", "platform", "1");
    root.set_fact("disk", "serial", "S1");  // only the NT methods reach it
    root.set_fact("drives", "c_serial", "0x0A0B0C0D");
    EXPECT_EQ(get_machine_serial(), "0D0C0B0A0000");
    std::vector<std::string> classes;
    // Each recorded call is a list of strings; for SetPriorityClass the third element is the class
    // passed.
    for (const auto &line : root.calls()) {
        if (line.size() >= 3 && line[0] == "SetPriorityClass") {
            classes.push_back(line[2]);
        }
    }
    EXPECT_EQ(classes, (std::vector<std::string>{"0x100", "0x20"}));
}

// Adapter 0 fails by its description, 1 by its address prefix, 2 by its all-zero address and 3 by
// a description word. Adapter 4 is the first accepted, so it wins over 5.
TEST(PeeridAdapters, FiltersThroughTheSystemList) {
    peerid_root root;
    root.set_fact("disk", "serial", "S1");
    root.adapter(0, "001122334455", "WAN Miniport (PPP)");
    root.adapter(1, "005056C00008", "Ethernet");
    root.adapter(2, "000000000000", "Loopback");
    root.adapter(3, "A0B1C2D3E4F5", "VMware Virtual Ethernet Adapter");
    root.adapter(4, "0A1B2C3D4E5F", "VMware Network Adapter VMnet8");  // none of the words
    root.adapter(5, "0F0E0D0C0B0A", "Intel");
    EXPECT_EQ(list_adapters().size(), 6u);
    EXPECT_EQ(choose_adapter_mac(), "0A1B2C3D4E5F");
    // Presence ignores descriptions, so adapter 0, rejected by its description, still counts as
    // present.
    EXPECT_TRUE(is_adapter_present("001122334455"));  // descriptions are not looked at
    EXPECT_FALSE(is_adapter_present("005056C00008"));
    EXPECT_FALSE(is_adapter_present("111111111111"));
    EXPECT_EQ(local_id(0).substr(0, 12), "0A1B2C3D4E5F");
}

// The only adapter is rejected by its address and drive C is gone, so twelve 'F's replace the
// adapter text. The hash still comes from the serial.
TEST(PeeridAdapters, NoAdapterAndNoVolumeGiveTwelveF) {
    peerid_root root;
    root.adapter(0, "005056C00001", "Ethernet");
    root.set_fact("disk", "serial", "S1");
    ASSERT_EQ(::rmdir(root.host("drives/c").c_str()), 0);
    // Without drive C: nothing can be stored either.
    EXPECT_EQ(local_id(0), "FFFFFFFFFFFF2S01");
}

TEST(PeeridAdapters, VolumeSerialStandsInForTheAdapter) {
    peerid_root root;
    root.set_fact("drives", "c_serial", "0x12345678");
    // With no adapter at all, the volume serial text fills the first twelve characters.
    EXPECT_EQ(local_id(1).substr(0, 12), "785634120000");
}

// An empty common data folder makes the store fall back to a folder under the Windows temp
// directory, and the write lands there.
TEST(PeeridStore, WindowsTempWithoutTheCommonFolder) {
    peerid_root root;
    root.set_fact("folders", "common_appdata", "");
    compat::testing::make_dirs(root.host("drives/c/Windows"));
    EXPECT_EQ(peerid_store_dir(), u"c:\\windows\\temp\\Quillon Network\\DownloadLib");
    ASSERT_TRUE(peerid_store_write("S1", "001A2B3C4D5E", "K7P"));
    EXPECT_NE(compat::testing::read_file(
                  root.host("drives/c/Windows/temp/Quillon Network/DownloadLib/pub_store.dat")),
              "");
}

TEST(PeeridStore, FolderNamedOutsideAsciiInCodePage936) {
    // The store is reached through the "A" profile calls, so its path goes
    // through the code page and back.
    peerid_root root;
    root.set_fact("os", "codepage", "936");
    root.set_fact("folders", "common_appdata", "C:\\\xe6\x95\xb0\xe6\x8d\xae");
    root.adapter(0, "001A2B3C4D5E", "eth");
    root.set_fact("disk", "serial", "S1");
    // The id comes out as usual, and the store file below is found under the same non-ASCII folder
    // on the host.
    EXPECT_EQ(local_id(0), "001A2B3C4D5E2S01");
    const std::string file = compat::testing::read_file(
        root.host("drives/c/\xe6\x95\xb0\xe6\x8d\xae/Quillon Network/DownloadLib/pub_store.dat"));
    EXPECT_NE(file.find("computer="), std::string::npos);
}

// An exception inside the id code is reported as -20 rather than passed on to the caller.
TEST(Peerid, ExceptionGivesMinus20) {
    peerid_root root;
    // No serial and no stored hash: the hash is drawn, and the clock throws.
    ASSERT_EQ(::rmdir(root.host("drives/c").c_str()), 0);
    set_wall_clock_hook([]() -> int64_t { throw std::runtime_error("clock"); });
    char buffer[16];
    uint32_t length = 16;
    EXPECT_EQ(get_local_peerid(buffer, &length, 0), -20);
}

// The second process of the test below: prints its id and a configuration's
// contents to a file in the shared root.
TEST(PeeridChild, DISABLED_ReportToParent) {
    // The parent passes the report path in this variable; without it the test is not running as
    // the child.
    const char *out = std::getenv("KQ_WINLIB_CHILD_OUT");
    ASSERT_NE(out, nullptr);
    config::config cfg;
    ASSERT_TRUE(cfg.load(u"C:\\shared.cfg"));
    // The child uses the parent's argument, so the final 'Q' can match.
    std::string report = local_id(0x800000) + "\n";
    std::u16string name, key, value;
    for (size_t s = 0; s < cfg.get_section_count(); ++s) {
        cfg.get_section(s, name);
        for (size_t i = 0; i < cfg.get_item_count(s); ++i) {
            cfg.get_item(s, i, key, value);
            report += compat::to_utf8(name + u"/" + key + u"=" + value) + "\n";
        }
    }
    compat::testing::write_file(out, report);
}

TEST(Peerid, SecondProcessGetsTheSameIdAndConfiguration) {
    peerid_root root;
    root.adapter(0, "001A2B3C4D5E", "eth");
    root.set_fact("disk", "serial", "S1");
    const std::string id = local_id(0x800000);
    config::config cfg;
    cfg.set_string(u"net", u"peer", compat::to_utf16(id));
    // The largest uint64 and a value containing " = " check that numbers and separators survive a
    // save and load unchanged.
    cfg.set_uint64(u"net", u"limit", 18446744073709551615ull);
    cfg.set_string(u"ui", u"title", u"\u4e2d\u6587 = ok");
    ASSERT_TRUE(cfg.save(u"C:\\shared.cfg"));

    const std::string out = root.host("child.txt");
    ::setenv("KQ_WINLIB_CHILD_OUT", out.c_str(), 1);
    // The child is this same binary, limited by the filter to the child test and allowed to run it
    // by the flag for disabled tests.
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=PeeridChild.DISABLED_ReportToParent";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char *argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::unsetenv("KQ_WINLIB_CHILD_OUT");
    // A child that crashed or failed a check exits non-zero, which fails the test before the
    // report is read.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(compat::testing::read_file(out), id + "\nnet/peer=" + id +
                                                   "\nnet/limit=18446744073709551615\n" +
                                                   "ui/title=\xe4\xb8\xad\xe6\x96\x87 = ok\n");
    EXPECT_EQ(id, "001A2B3C4D5E2S0Q");
    // The store holds the record only.
    std::string text = compat::testing::read_file(root.host(store_host));
    // The store has no "rand" key, because the hash came from the serial.
    EXPECT_EQ(text.find("rand"), std::string::npos);
}

}  // namespace
}  // namespace kq
