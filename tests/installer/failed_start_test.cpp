// The installer file's failed start on Windows: a start that cannot load the
// engine ends itself with TerminateProcess while its product payload thread
// still unpacks (or has just failed mid-way). The system then drops the
// single-instance mutex and any ready event with the process, so a second
// start neither shows "安装程序已经运行！" nor waits for anything: it runs
// its own start to the end. Variants of dist/KQVelmoraSetup.exe are made
// with the system's resource update calls.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "archive_fixture.h"

namespace {

using archive_test::Bytes;

constexpr char16_t kMutex[] = u"InstallApplication{67D65946-EA5F-4b42-8639-27A8ECA72246}";
constexpr char16_t kReadyEvent[] = u"OrvantMinesInstall_UncompressUIResource_READY_203";
constexpr char16_t kRunningCaption[] = u"安装程序";
constexpr WORD kLanguage2052 = 0x0804;
constexpr DWORD kEndLimitMs = 60000;

// The resource update calls, from kernel32 by name.
using BeginUpdateFn = HANDLE(WINAPI *)(LPCWSTR, BOOL);
using UpdateFn = BOOL(WINAPI *)(HANDLE, LPCWSTR, LPCWSTR, WORD, LPVOID, DWORD);
using EndUpdateFn = BOOL(WINAPI *)(HANDLE, BOOL);

template <class Fn>
Fn kernel32(const char *name) {
    return reinterpret_cast<Fn>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(u"kernel32.dll"), name)));
}

class FailedStart : public ::testing::Test {
  protected:
    void SetUp() override {
        // By the test's name: each case runs in a prefix of its own, where
        // process ids start over.
        base_ = std::string("Z:") + KQ_SCRATCH_DIR + "/failed-start-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::error_code ignored;
        std::filesystem::remove_all(archive_test::fs_path(base_), ignored);
        std::filesystem::create_directories(archive_test::fs_path(base_), ignored);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(archive_test::fs_path(base_), ignored);
    }

    // 7zz's archive of the given files, one stream per file.
    Bytes pack(const std::string &name,
               const std::vector<std::pair<std::string, std::string>> &files,
               const std::vector<std::string> &switches) {
        const std::string stage = base_ + "/" + name;
        for (const auto &[relative, content] : files) {
            archive_test::stage_file(stage, relative, content);
        }
        return archive_test::make_7z(stage, switches);
    }

    // The installer file with its payloads replaced (language 2052); its path.
    std::u16string variant(const Bytes &engine, const Bytes &product) {
        const std::u16string path = archive_test::u16(base_ + "/KQVelmoraSetup.exe");
        if (!CopyFileW(archive_test::u16(std::string("Z:") + KQ_SETUP_FILE).c_str(), path.c_str(),
                       FALSE)) {
            ADD_FAILURE() << "no installer file to copy: " << GetLastError();
            return {};
        }
        auto begin_update = kernel32<BeginUpdateFn>("BeginUpdateResourceW");
        auto update_resource = kernel32<UpdateFn>("UpdateResourceW");
        auto end_update = kernel32<EndUpdateFn>("EndUpdateResourceW");
        if (begin_update == nullptr || update_resource == nullptr || end_update == nullptr) {
            ADD_FAILURE() << "no resource update calls";
            return {};
        }
        HANDLE update = begin_update(path.c_str(), FALSE);
        bool ok = update != nullptr &&
                  update_resource(update, u"INSTALLUI", MAKEINTRESOURCEW(202), kLanguage2052,
                                  const_cast<unsigned char *>(engine.data()),
                                  static_cast<DWORD>(engine.size())) &&
                  update_resource(update, u"INSTALL7Z", MAKEINTRESOURCEW(203), kLanguage2052,
                                  const_cast<unsigned char *>(product.data()),
                                  static_cast<DWORD>(product.size()));
        if (update != nullptr && !end_update(update, !ok)) {
            ok = false;
        }
        EXPECT_TRUE(ok) << "resource update failed: " << GetLastError();
        return ok ? path : std::u16string();
    }

    // An engine payload the program cannot load the engine from.
    Bytes engine_without_library() {
        return pack("engine", {{"Skp/BasicControls.skp", "skin"}}, {});
    }

    std::string base_;
};

struct InstallerRun {
    DWORD exit_code = STILL_ACTIVE;
    bool ended = false;
    bool running_box = false;  // the "already running" box was seen
};

// Starts the installer file and waits for its end (bounded), watching for
// the "already running" box; a box that shows is answered so that the
// program can end.
InstallerRun run_installer(const std::u16string &path) {
    InstallerRun run;
    std::u16string line = u"\"" + path + u"\" -silent";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi)) {
        ADD_FAILURE() << "the installer did not start: " << GetLastError();
        return run;
    }
    CloseHandle(pi.hThread);
    for (DWORD waited = 0; waited < kEndLimitMs; waited += 50) {
        if (WaitForSingleObject(pi.hProcess, 50) == WAIT_OBJECT_0) {
            run.ended = true;
            break;
        }
        HWND box = FindWindowW(nullptr, kRunningCaption);
        if (box != nullptr) {
            DWORD owner = 0;
            GetWindowThreadProcessId(box, &owner);
            if (owner == pi.dwProcessId) {
                run.running_box = true;
                PostMessageW(box, WM_COMMAND, IDOK, 0);
            }
        }
    }
    if (!run.ended) {
        TerminateProcess(pi.hProcess, 99);
        WaitForSingleObject(pi.hProcess, 10000);
    }
    GetExitCodeProcess(pi.hProcess, &run.exit_code);
    CloseHandle(pi.hProcess);
    return run;
}

bool mutex_exists() {
    HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, kMutex);
    if (h != nullptr) {
        CloseHandle(h);
    }
    return h != nullptr;
}

bool event_exists() {
    HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, kReadyEvent);
    if (h != nullptr) {
        CloseHandle(h);
    }
    return h != nullptr;
}

// The check below can see the box: with the mutex held, a start shows it
// and ends with 1 once it is answered.
TEST_F(FailedStart, AStartWhileTheMutexIsHeldShowsTheRunningBox) {
    const std::u16string path =
        variant(engine_without_library(), pack("product", {{"a.txt", "a"}}, {}));
    ASSERT_FALSE(path.empty());
    HANDLE held = CreateMutexW(nullptr, TRUE, kMutex);
    ASSERT_NE(held, nullptr);
    const InstallerRun run = run_installer(path);
    ReleaseMutex(held);
    CloseHandle(held);
    EXPECT_TRUE(run.running_box);
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 1u);
}

TEST_F(FailedStart, LeavesNoMutexOrEventAndASecondStartRunsToItsEnd) {
    // Stored, one stream per file: the damage lies in the second file's
    // bytes, so the payload thread fails on its second entry.
    const std::string first = archive_test::noise(4 << 20, 1);
    const std::string second = archive_test::noise(4 << 20, 2);
    Bytes damaged = pack("damaged", {{"Program/a.bin", first}, {"Program/b.bin", second}},
                         {"-m0=Copy", "-ms=off"});
    ASSERT_TRUE(archive_test::flip_in(damaged, std::string_view(second).substr(1 << 20, 64)));
    const Bytes whole =
        pack("whole", {{"Program/a.bin", first}, {"Program/b.bin", second}}, {"-mx=1"});

    struct Case {
        const char *name;
        const Bytes &product;
    };
    const Case cases[] = {
        {"product payload failing mid-way", damaged},
        {"product payload still unpacking or done", whole},
    };
    const Bytes engine = engine_without_library();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string path = variant(engine, c.product);
        ASSERT_FALSE(path.empty());
        const InstallerRun first_run = run_installer(path);
        ASSERT_TRUE(first_run.ended) << "the failed start did not end";
        EXPECT_EQ(first_run.exit_code, 1u);
        EXPECT_FALSE(first_run.running_box);
        EXPECT_FALSE(mutex_exists()) << "the mutex outlived the failed start";
        EXPECT_FALSE(event_exists()) << "the ready event outlived the failed start";

        const InstallerRun second_run = run_installer(path);
        EXPECT_TRUE(second_run.ended) << "the second start did not end";
        EXPECT_FALSE(second_run.running_box) << "the second start found the first one's mutex";
        EXPECT_EQ(second_run.exit_code, 1u);
        EXPECT_FALSE(mutex_exists());
    }
}

}  // namespace
