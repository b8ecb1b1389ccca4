// The packed installer program as a real process of a machine root: its
// start-up failures, the single instance, the pre-install folder and the
// ready event.
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "archive7z.h"
#include "kqwin32/windows.h"
#include "installed_root.h"
#include "setup_root.h"

namespace {

using setup_package::Variant;
using setup_test::SetupRoot;

using Boxes = std::vector<std::pair<std::string, std::string>>;

// Each expected box is a (text, caption) pair compared with root.message_boxes(); the case that
// holds the setup mutex expects kRunning, and so does the losing installer of two started
// together.
const std::pair<std::string, std::string> kRunning = {"安装程序已经运行！", "安装程序"};
// kNoSpace is expected when drive C reports 99,999,999 free bytes, while 100,000,000 gets past the
// check, so the limit lies between those two values.
const std::pair<std::string, std::string> kNoSpace = {"系统目录的剩余空间不足，请清理后再次安装！",
                                                      "错误"};
// The same string serves as text and caption; every engine-payload failure case expects it, and so
// does the oversized product payload.
const std::pair<std::string, std::string> kNoEngine = {"ExtractInstallUIResource Failed!",
                                                       "ExtractInstallUIResource Failed!"};

// The key under HKEY_CURRENT_USER that root.values reads; the two adjacent literals join into one
// path, with the space before "Assistant" at the end of the first literal.
constexpr char kPersistedKey[] =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Compatibility "
    "Assistant\\Persisted";

// Table-driven: each case sets its facts, may hold the setup mutex, then runs the installer to its
// end and checks exit code 1, the boxes shown, that no default install folder appeared, and the
// compatibility value.
TEST(BootstrapTest, StartUpFailuresEndWithOneAndTheirMessage) {
    // facts rows are (section, name, value) triples passed straight to set_fact; persisted says
    // whether the compatibility value must have been written.
    struct Case {
        const char *name;
        Variant variant;
        std::vector<std::array<std::string, 3>> facts;
        bool hold_mutex;
        Boxes boxes;
        bool persisted;
    };
    // The two free-space cases bracket the limit: at 99,999,999 the run fails with kNoSpace, while
    // at 100,000,000 it gets past the check and then fails on the missing engine payload. The two
    // kNoEngineInside cases still end with 1 but show no box, and the one reporting OS version 5.1
    // expects no compatibility value.
    const std::vector<Case> cases = {
        {"another installer holds the mutex", Variant::kInstallerFile, {}, true, {kRunning}, true},
        {"99,999,999 bytes free",
         Variant::kInstallerFile,
         {{"drives", "c_free", "99999999"}},
         false,
         {kNoSpace},
         true},
        {"100,000,000 bytes free pass",
         Variant::kNoEnginePayload,
         {{"drives", "c_free", "100000000"}},
         false,
         {kNoEngine},
         true},
        {"no engine payload", Variant::kNoEnginePayload, {}, false, {kNoEngine}, true},
        {"engine payload not 7z", Variant::kEngineNotAn7z, {}, false, {kNoEngine}, true},
        {"the installer file's engine payload cut to half",
         Variant::kTruncatedEngine,
         {},
         false,
         {kNoEngine},
         true},
        {"no engine in the payload", Variant::kNoEngineInside, {}, false, {}, true},
        {"XP keeps no compatibility value",
         Variant::kNoEngineInside,
         {{"os", "version", "5.1"}},
         false,
         {},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own root, so the facts set below apply only to that one run.
        SetupRoot root(c.variant);
        compat::testing::RootWaiter waiter(root);
        for (const auto &fact : c.facts) {
            root.set_fact(fact[0], fact[1], fact[2]);
        }
        // The mutex is created already owned (TRUE) before the run, so the installer finds it
        // taken; in every other case it stays null and the close at the end is skipped.
        HANDLE mutex =
            c.hold_mutex ? CreateMutexW(nullptr, TRUE, setup_test::kSetupMutex) : nullptr;
        // run() waits for the installer to end and returns its exit code; every case here expects
        // 1.
        EXPECT_EQ(root.run(), 1);
        EXPECT_EQ(root.message_boxes(), c.boxes);
        // No failure, however early, may leave the default install folder behind.
        EXPECT_FALSE(install_test::exists(setup_test::kDefaultInstall));
        // Step one runs before any failure: the program's path, DWORD 1.
        auto persisted = root.values("HKEY_CURRENT_USER", kPersistedKey);
        if (c.persisted) {
            // The value's name is the program's full path, its type REG_DWORD, and its data the
            // four little-endian bytes of 1.
            EXPECT_EQ(persisted, (std::map<std::string, std::pair<DWORD, std::string>>{
                                     {"C:\\Users\\test\\Downloads\\KQVelmoraSetup.exe",
                                      {REG_DWORD, std::string("\x01\0\0\0", 4)}}}));
        } else {
            EXPECT_TRUE(persisted.empty());
        }
        // The handle is closed only after run() returned, so this process held ownership for the
        // whole run.
        if (mutex != nullptr) {
            CloseHandle(mutex);
        }
    }
}

// Both processes start against the same root; the first wait ends as soon as either one has
// exited, and the second waits until the survivor's engine is waiting.
TEST(BootstrapTest, OfTwoInstallersStartedTogetherExactlyOneRuns) {
    // Without a product payload the engine waits: the one that runs stays.
    SetupRoot root(Variant::kNoProduct);
    compat::testing::RootWaiter waiter(root);
    HANDLE first = root.start();
    HANDLE second = root.start();
    std::optional<DWORD> a;
    std::optional<DWORD> b;
    // Polls both exit codes until one is set; if kRunLimit passes first, the test stops here.
    ASSERT_TRUE(compat::testing::wait_until(
        [&] {
            a = SetupRoot::exit_code(first);
            b = SetupRoot::exit_code(second);
            return a.has_value() || b.has_value();
        },
        setup_test::kRunLimit));
    // With kNoProduct the survivor's engine waits instead of finishing, so it is still running
    // when the codes are read again.
    ASSERT_TRUE(
        compat::testing::wait_until([&] { return root.engine_waiting(); }, setup_test::kRunLimit));
    // The codes are read again after the engine wait, so the checks below see both processes as
    // they are now.
    a = SetupRoot::exit_code(first);
    b = SetupRoot::exit_code(second);
    // has_value differing means exactly one exited. value_or takes a if it is set, else b, else 0,
    // and 0 fails the comparison with 1.
    EXPECT_NE(a.has_value(), b.has_value());
    EXPECT_EQ(a.value_or(b.value_or(0)), 1u);
    // Only the losing installer shows a box, and it shows exactly one.
    EXPECT_EQ(root.message_boxes(), Boxes{kRunning});
    CloseHandle(first);
    CloseHandle(second);
}

// The byte count includes the terminating NUL at two bytes per UTF-16 unit: u"D:\\Apps\\kq" has 10
// units, so 22 bytes are written.
void set_install_path(const std::u16string &value) {
    SHSetValueW(HKEY_LOCAL_MACHINE, install_test::kUninstallKey, u"InstallPath", REG_SZ,
                value.c_str(), static_cast<DWORD>((value.size() + 1) * 2));
}

// Only an absolute "X:\\..." InstallPath moves the hidden pre-install folder beside it; every
// other value, and a missing entry, falls back to the default install folder plus "-preInstall".
TEST(BootstrapTest, ThePreInstallFolderFollowsAnAbsoluteInstallPathOnly) {
    struct Case {
        const char *name;
        std::optional<std::u16string> install_path;
        std::u16string pre_install;
    };
    const std::u16string fallback = std::u16string(setup_test::kDefaultInstall) + u"-preInstall";
    // Absent, empty, relative, drive-relative (no backslash after the colon) and 303-unit values
    // all expect the fallback.
    const std::vector<Case> cases = {
        {"no uninstall entry", std::nullopt, fallback},
        {"empty", u"", fallback},
        {"relative", u"Apps\\kq", fallback},
        {"drive relative", u"D:kq", fallback},
        {"longer than the buffer", u"D:\\" + std::u16string(300, u'k'), fallback},
        {"absolute", u"D:\\Apps\\kq", u"D:\\Apps\\kq-preInstall"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetupRoot root(Variant::kNoProduct);
        compat::testing::RootWaiter waiter(root);
        // Drive D is added in every case, so the absolute D: path has a drive to land on.
        root.add_drive('d');
        if (c.install_path) {
            set_install_path(*c.install_path);
        }
        HANDLE process = root.start();
        ASSERT_TRUE(compat::testing::wait_until([&] { return root.engine_waiting(); },
                                                setup_test::kRunLimit));
        // The pre-install folder must exist, be a directory and carry the hidden attribute.
        const DWORD attributes = GetFileAttributesW(c.pre_install.c_str());
        ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
        EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
        EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
        // A relative value must not have been resolved against the program's Downloads folder:
        // neither "Apps" nor a "kq-preInstall" may appear there.
        EXPECT_FALSE(install_test::exists(u"C:\\Users\\test\\Downloads\\Apps"));
        EXPECT_FALSE(install_test::exists(u"C:\\Users\\test\\Downloads\\kq-preInstall"));
        // The engine's work folder holds the engine payload.
        EXPECT_TRUE(install_test::exists(std::u16string(setup_test::kWorkFolder) +
                                         u"\\Program\\KQVelmoraSetupUI.dll"));
        EXPECT_TRUE(install_test::exists(std::u16string(setup_test::kWorkFolder) +
                                         u"\\Skp\\KQVelmoraSetup.skp"));
        // The process is still running, because the engine waits without a product payload, so its
        // handle is closed without waiting for it.
        EXPECT_FALSE(SetupRoot::exit_code(process).has_value());
        CloseHandle(process);
    }
}

// The old pre-install folder holds a nested file, a read-only file, a link to the directory
// D:\\keep and a link to a file in it; after start the folder must be empty, yet D:\\keep keeps
// its file.
TEST(BootstrapTest, AnOldPreInstallFolderIsEmptiedWithoutFollowingItsLinks) {
    SetupRoot root(Variant::kNoProduct);
    compat::testing::RootWaiter waiter(root);
    // add_drive returns the host directory that backs D:, which symlink and host_tree need because
    // they work on host paths.
    const std::string d = root.add_drive('d');
    set_install_path(u"D:\\Apps\\kq");
    SetupRoot::write(u"D:\\Apps\\kq-preInstall\\stale\\old.txt", "old");
    SetupRoot::write(u"D:\\Apps\\kq-preInstall\\locked.txt", "read-only");
    // The read-only attribute must not keep this file from being removed.
    ASSERT_TRUE(
        SetFileAttributesW(u"D:\\Apps\\kq-preInstall\\locked.txt", FILE_ATTRIBUTE_READONLY));
    SetupRoot::write(u"D:\\keep\\kept.txt", "outside");
    // symlink(target, link) puts links inside the pre-install folder that point at D:\\keep;
    // following them while emptying the folder would delete kept.txt.
    ASSERT_EQ(symlink((d + "/keep").c_str(), (d + "/Apps/kq-preInstall/link").c_str()), 0);
    ASSERT_EQ(
        symlink((d + "/keep/kept.txt").c_str(), (d + "/Apps/kq-preInstall/file-link").c_str()), 0);

    HANDLE process = root.start();
    ASSERT_TRUE(
        compat::testing::wait_until([&] { return root.engine_waiting(); }, setup_test::kRunLimit));
    // An empty map means every entry, the links included, was removed, while the folder itself
    // remains.
    EXPECT_EQ(archive_test::host_tree(d + "/Apps/kq-preInstall"),
              (std::map<std::string, std::string>{}));
    EXPECT_EQ(archive_test::host_tree(d + "/keep"),
              (std::map<std::string, std::string>{{"kept.txt", "outside"}}));
    // The reused folder is hidden again.
    EXPECT_NE(GetFileAttributesW(u"D:\\Apps\\kq-preInstall") & FILE_ATTRIBUTE_HIDDEN, 0u);
    CloseHandle(process);
}

// With an earlier InstallPath and a stale pre-install folder, a full run installs into
// D:\\Apps\\kq. The stale file is not carried over, the pre-install folder is gone, and the
// default folder is never created.
TEST(BootstrapTest, AnEarlierInstallFolderReceivesTheInstall) {
    SetupRoot root(Variant::kInstallerFile);
    compat::testing::RootWaiter waiter(root);
    root.add_drive('d');
    set_install_path(u"D:\\Apps\\kq");
    SetupRoot::write(u"D:\\Apps\\kq-preInstall\\stale.txt", "from an earlier run");
    ASSERT_EQ(root.run(), 0);
    EXPECT_TRUE(install_test::exists(u"D:\\Apps\\kq\\uninstall.exe"));
    EXPECT_TRUE(install_test::exists(u"D:\\Apps\\kq\\Program\\KQVelmora.exe"));
    EXPECT_FALSE(install_test::exists(u"D:\\Apps\\kq\\stale.txt"));
    EXPECT_FALSE(install_test::exists(u"D:\\Apps\\kq-preInstall"));
    EXPECT_FALSE(install_test::exists(setup_test::kDefaultInstall));
    // The client, from the folder the earlier install named.
    EXPECT_TRUE(compat::testing::wait_until([&] {
        for (const install_e2e::Client &c : install_e2e::clients(root)) {
            if (c.folder == install_test::host(u"D:\\Apps\\kq\\Program")) {
                return true;
            }
        }
        return false;
    }));
}

// Each case breaks the product side in a different way. The engine still reaches its wait, but the
// ready event must never appear, and neither the final state nor the install files may show up.
TEST(BootstrapTest, NoReadyEventWithoutACompleteProductPayload) {
    struct Case {
        const char *name;
        Variant variant;
        bool hold_file_in_pre_install;
        const char *zero_write;  // a product file whose write writes nothing
    };
    const std::vector<Case> cases = {
        {"corrupt product payload", Variant::kCorruptProduct, false, nullptr},
        {"one byte of the installer file's product payload flipped", Variant::kFlippedProduct,
         false, nullptr},
        {"a string-named payload ends the enumeration", Variant::kStringNamedFirst, false, nullptr},
        {"an old pre-install folder that cannot be emptied", Variant::kInstallerFile, true,
         nullptr},
        {"a product file written short", Variant::kInstallerFile, false, "Program\\KQUpdate.exe"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetupRoot root(c.variant);
        compat::testing::RootWaiter waiter(root);
        // The pre-install folder that belongs to the default install: the default path plus
        // "-preInstall".
        const std::u16string pre = std::u16string(setup_test::kDefaultInstall) + u"-preInstall";
        if (c.zero_write != nullptr) {
            // The fault is keyed by the file's full UTF-8 path inside the pre-install folder, with
            // the value "zero".
            root.set_fact("write_faults", compat::to_utf8(pre) + "\\" + c.zero_write, "zero");
        }
        HANDLE held = INVALID_HANDLE_VALUE;
        if (c.hold_file_in_pre_install) {
            SetupRoot::write(pre + u"\\busy.txt", "in use");
            // The file is held open with read sharing only until the case ends, so the old folder
            // cannot be emptied while the installer runs.
            held = CreateFileW((pre + u"\\busy.txt").c_str(), GENERIC_READ, FILE_SHARE_READ,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
        }
        HANDLE process = root.start();
        ASSERT_TRUE(compat::testing::wait_until([&] { return root.engine_waiting(); },
                                                setup_test::kRunLimit));
        // The payload thread has long finished with a small payload; the
        // engine keeps waiting at 2500.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_FALSE(SetupRoot::ready_event_exists());
        if (c.zero_write == nullptr) {
            EXPECT_FALSE(install_test::exists(pre + u"\\uninstall.exe"));
        }
        // The skin script must have logged neither the final "state 3" nor "progress 2100".
        EXPECT_FALSE(root.script_logged("state 3"));
        EXPECT_FALSE(root.script_logged("progress 2100"));
        // Install was pressed, so the chosen folder may exist; nothing is in it.
        EXPECT_FALSE(
            install_test::exists(std::u16string(setup_test::kDefaultInstall) + u"\\uninstall.exe"));
        EXPECT_FALSE(
            install_test::exists(std::u16string(setup_test::kDefaultInstall) + u"\\Program"));
        // The installer must still be running, waiting in the engine, when the case closes its
        // handles.
        EXPECT_FALSE(SetupRoot::exit_code(process).has_value());
        if (held != INVALID_HANDLE_VALUE) {
            CloseHandle(held);
        }
        CloseHandle(process);
    }
}

// A product payload larger than the process may hold unpacked: reported as
// a failed payload and the installer ends with 1, instead of the engine
// waiting at 2500 with no word.
TEST(BootstrapTest, AProductPayloadBeyondTheUnpackCapEndsTheInstallWithItsMessage) {
    SetupRoot root(Variant::kHugeProduct);
    compat::testing::RootWaiter waiter(root);
    EXPECT_EQ(root.run(), 1);
    EXPECT_EQ(root.message_boxes(), Boxes{kNoEngine});
    EXPECT_FALSE(SetupRoot::ready_event_exists());
    // Progress never reaches 2100, so the only word from the run is the one kNoEngine box checked
    // above.
    EXPECT_FALSE(root.script_logged("progress 2100"));
}

TEST(BootstrapTest, AnotherIntegerPayloadIsUnpackedButNotWritten) {
    // The second payload (id 204) holds the engine's tree.
    SetupRoot root(Variant::kExtraProduct);
    // kExtraProduct's run completes normally, but the engine DLL from the extra payload must not
    // land in the install folder, and the pre-install folder must be removed.
    compat::testing::RootWaiter waiter(root);
    ASSERT_EQ(root.run(), 0);
    const std::u16string install = setup_test::kDefaultInstall;
    EXPECT_TRUE(install_test::exists(install + u"\\uninstall.exe"));
    EXPECT_FALSE(install_test::exists(install + u"\\Program\\KQVelmoraSetupUI.dll"));
    EXPECT_FALSE(install_test::exists(install + u"-preInstall"));
}

// The entry names of a payload the setup target packed ("/" inside).
std::set<std::string> payload_names(const std::string &archive) {
    // slot receives the handle that Archive7zOpen fills in; every later call on the archive goes
    // through it.
    const archive_test::Bytes bytes = archive_test::read_bytes(archive);
    DWORD slot = 0;
    std::set<std::string> names;
    EXPECT_EQ(Archive7zOpen(&slot, bytes.data(), bytes.size(), 0, 0), 0) << archive;
    // Entries extract under "C:\\p", given with its length of 4; substr(5) below drops those four
    // characters and the separator after them, so a path under the folder ending in "Program"
    // becomes "Program".
    EXPECT_EQ(Archive7zSetOutputFolder(slot, u"C:\\p", 4), 0);
    const char16_t *path = nullptr;
    // At most 1000 entries are read; a null path ends the loop sooner, and each call must return
    // 0.
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(Archive7zExtractNext(slot, &path), 0);
        if (path == nullptr) {
            break;
        }
        names.insert(compat::to_utf8(path).substr(5));
    }
    // Close runs even after a failed expectation, since EXPECT_EQ does not leave the function.
    Archive7zClose(slot);
    return names;
}

// The entry names of both built payloads, folders included, must match these sets exactly.
TEST(InstallerFileTest, ItsPayloadsHoldWhatTheInstallTablesTake) {
    // The engine payload: the engine, every file a copy row takes from the
    // work folder's Program, the skins.
    std::set<std::string> engine = {"Program", "Skp", "Program/KQVelmoraSetupUI.dll",
                                    "Skp/BasicControls.skp", "Skp/KQVelmoraSetup.skp"};
    // engine_files lists each file that a copy row takes from the work folder's Program.
    for (const std::string &name : install_test::engine_files()) {
        engine.insert("Program/" + name);
    }
    EXPECT_EQ(payload_names(KQ_SETUP_ENGINE_7Z), engine);
    // The product payload, moved into the install folder: what the links,
    // firewall rows and the uninstall key name, the client's libraries and
    // skins beside it.
    const std::set<std::string> product = {"Program",
                                           "SKP",
                                           "uninstall.exe",
                                           "Program/KQVelmora.exe",
                                           "Program/KQUpdate.exe",
                                           "Program/libzeph_client.so",
                                           "Program/libkqwin32.so",
                                           "Program/ZEDudUdadaza.dll",
                                           "Program/mini_unzip_dll.dll",
                                           "Program/DIDI.dll",
                                           "Program/ZUVudUzavaru.dll",
                                           "Program/ROZivodid.dll",
                                           "Program/DARAVI.dll",
                                           "SKP/BasicControls.skp",
                                           "SKP/KQVelmoraSetup.skp",
                                           "SKP/MarvaneOrvant.skp",
                                           "SKP/LiveUpdate.skp"};
    // The product's skin folder is "SKP" while the engine's is "Skp"; set comparison is exact,
    // case included.
    EXPECT_EQ(payload_names(KQ_SETUP_PRODUCT_7Z), product);
}

}  // namespace
