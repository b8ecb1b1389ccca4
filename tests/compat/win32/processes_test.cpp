// The root's processes: snapshots, ids, opening, and TASKKILL, with real
// children in this root and in another one.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kqwin32/testing.h"
#include "kqwin32/testing_programs.h"
#include "kqwin32/windows.h"

extern char **environ;

namespace {

using compat::testing::RootWaiter;
using compat::testing::ScopedMachineRoot;

// One process as Toolhelp reports it: its id and its executable's base name.
struct Entry {
    DWORD pid;
    std::u16string name;
};

// Walks a fresh Toolhelp snapshot. dwSize must be set before the first call. When the walk ends,
// GetLastError must be ERROR_NO_MORE_FILES, so a failure part way through cannot pass for the end
// of the list.
std::vector<Entry> snapshot() {
    std::vector<Entry> out;
    HANDLE s = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    EXPECT_NE(s, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(s, &e); ok; ok = Process32NextW(s, &e)) {
        out.push_back({e.th32ProcessID, e.szExeFile});
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    CloseHandle(s);
    return out;
}

// Takes a new snapshot on every call, so it reflects the process list as it is now.
bool listed(DWORD pid) {
    for (const auto &e : snapshot()) {
        if (e.pid == pid) {
            return true;
        }
    }
    return false;
}

class ProcessesTest : public ::testing::Test {
  protected:
    // Starts a stub that stays until killed; gives its kept handle.
    HANDLE start_staying(const char16_t *path) {
        compat::testing::install_stub(path, "[stub]\nstay = 1\n");
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        // SEE_MASK_NOCLOSEPROCESS makes ShellExecuteExW fill in hProcess; the caller owns that
        // handle and must close it.
        info.fMask = SEE_MASK_NOCLOSEPROCESS;
        info.lpFile = path;
        EXPECT_TRUE(ShellExecuteExW(&info));
        return info.hProcess;
    }

    ScopedMachineRoot root;
    // Declared after root, so it is built from a root that already exists and is destroyed before
    // that root.
    RootWaiter waiter{root};
};

TEST_F(ProcessesTest, SnapshotsAndIdsListTheRootOnly) {
    HANDLE kept = start_staying(u"C:\\Program Files\\K\\kqvelmora.exe");
    ASSERT_NE(kept, nullptr);

    // A stub of another root, started directly.
    std::string other = root.host("other-root");
    // A second root inside this one, with its own C: drive. It holds a copy of the stub program,
    // its stub.ini beside it, and execute bits set so posix_spawn can run it.
    compat::testing::make_dirs(other + "/drives/c");
    std::string other_stub = other + "/drives/c/kqvelmora.exe";
    compat::testing::write_file(other_stub,
                                compat::testing::read_file(compat::testing::stub_program()));
    compat::testing::write_file(other_stub + ".stub.ini", "[stub]\nstay = 1\n");
    ::chmod(other_stub.c_str(), 0755);
    // The child gets only these two variables, so it belongs to the other root and not to this
    // one.
    std::vector<std::string> env{"KQ_MACHINE_ROOT=" + other, "KQ_SLEEP_SCALE=0.01"};
    std::vector<char *> envp{env[0].data(), env[1].data(), nullptr};
    char *argv[] = {other_stub.data(), nullptr};
    pid_t foreign = 0;
    ASSERT_EQ(posix_spawn(&foreign, other_stub.c_str(), nullptr, nullptr, argv, envp.data()), 0);

    std::vector<Entry> entries;
    // Polls until this root lists at least three entries (the idle entry, this test process and
    // the stub) and the other root's calls.log is non-empty, which shows the foreign child is
    // running.
    ASSERT_TRUE(compat::testing::wait_until([&] {
        entries = snapshot();
        return entries.size() >= 3 && compat::testing::read_file(other + "/calls.log").size() > 0;
    }));
    entries = snapshot();
    ASSERT_GE(entries.size(), 3u);
    // The idle entry, pid 0, comes first in the list.
    EXPECT_EQ(entries[0].pid, 0u);
    EXPECT_EQ(entries[0].name, u"[System Process]");
    DWORD stub_pid = 0;
    bool self = false;
    for (const auto &e : entries) {
        EXPECT_NE(e.pid, static_cast<DWORD>(foreign)) << "another root's process is visible";
        if (e.name == u"kqvelmora.exe") {
            stub_pid = e.pid;
        }
        self = self || e.pid == GetCurrentProcessId();
    }
    EXPECT_TRUE(self);
    ASSERT_NE(stub_pid, 0u);

    DWORD ids[1024];
    DWORD needed = 0;
    // EnumProcesses works in bytes, so needed divided by sizeof(DWORD) is the count. With room for
    // the whole list, pid 0 is first and the stub is among the ids.
    ASSERT_TRUE(EnumProcesses(ids, sizeof ids, &needed));
    ASSERT_GE(needed, 3 * sizeof(DWORD));
    EXPECT_EQ(ids[0], 0u);
    EXPECT_NE(std::find(ids, ids + needed / sizeof(DWORD), stub_pid), ids + needed / sizeof(DWORD));
    DWORD two[2];
    // With room for only two ids, needed reports the 8 bytes written, not the size of the full
    // list.
    ASSERT_TRUE(EnumProcesses(two, sizeof two, &needed));
    EXPECT_EQ(needed, sizeof two);

    // PSAPI through its pseudo-module, as the updater finds the client.
    HMODULE psapi = LoadLibraryW(u"PSAPI.DLL");
    ASSERT_NE(psapi, nullptr);
    auto base_name = reinterpret_cast<decltype(&GetModuleBaseNameA)>(
        GetProcAddress(psapi, "GetModuleBaseNameA"));
    ASSERT_NE(base_name, nullptr);
    HANDLE query = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, stub_pid);
    ASSERT_NE(query, nullptr);
    HMODULE first = nullptr;
    ASSERT_TRUE(EnumProcessModules(query, &first, sizeof first, &needed));
    char name[MAX_PATH];
    // Returns the characters copied without the NUL. The stub's name is 13 characters, and a
    // buffer of 4 holds 3 of them plus the NUL.
    EXPECT_EQ(base_name(query, first, name, MAX_PATH), 13u);
    EXPECT_STREQ(name, "kqvelmora.exe");
    EXPECT_EQ(base_name(query, first, name, 4), 3u);  // what fits
    EXPECT_STREQ(name, "kqv");
    EXPECT_FALSE(TerminateProcess(query, 0));  // no termination right
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(query);
    FreeLibrary(psapi);

    // Outside the root, and the idle entry, cannot be opened.
    for (DWORD pid : {static_cast<DWORD>(foreign), DWORD{0}, DWORD{1}}) {
        EXPECT_EQ(OpenProcess(PROCESS_TERMINATE, FALSE, pid), nullptr) << pid;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    ::kill(foreign, SIGKILL);
    int status = 0;
    // The foreign child was started with posix_spawn, outside this root, so the test kills it and
    // reaps it with waitpid itself.
    EXPECT_EQ(waitpid(foreign, &status, 0), foreign);
    CloseHandle(kept);
}

TEST_F(ProcessesTest, TaskkillEndsAProcessOfItsRootByPid) {
    compat::testing::install_stub(u"C:\\Windows\\System32\\TASKKILL.exe");
    HANDLE victim = start_staying(u"C:\\Program Files\\K\\kqvelmora.exe");
    ASSERT_NE(victim, nullptr);
    DWORD victim_pid = 0;
    // The stub's pid is not known from ShellExecuteExW, so it is read from snapshots polled until
    // the started process appears.
    ASSERT_TRUE(compat::testing::wait_until([&] {
        for (const auto &e : snapshot()) {
            if (e.name == u"kqvelmora.exe") {
                victim_pid = e.pid;
            }
        }
        return victim_pid != 0;
    }));
    // Runs TASKKILL hidden with the given arguments, waits for it to finish and returns its exit
    // code. The 99 stays if GetExitCodeProcess fails, so a failure cannot look like 0 or 128.
    auto taskkill = [&](const std::u16string &params) {
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = SEE_MASK_NOCLOSEPROCESS;
        info.lpFile = u"TASKKILL";
        info.lpParameters = params.c_str();
        info.nShow = SW_HIDE;
        EXPECT_TRUE(ShellExecuteExW(&info));
        EXPECT_EQ(WaitForSingleObject(info.hProcess, compat::testing::kMustFinishWaitMs), WAIT_OBJECT_0);
        DWORD code = 99;
        GetExitCodeProcess(info.hProcess, &code);
        CloseHandle(info.hProcess);
        return code;
    };
    // Not of this root (its parent, the test runner's shell or init).
    EXPECT_EQ(taskkill(u" /F /PID " + compat::u16_from_uint(static_cast<DWORD>(::getppid()))),
              128u);
    EXPECT_EQ(taskkill(u" /F /PID 0"), 128u);
    // A zero timeout confirms that the two refused calls left the stub running.
    EXPECT_EQ(WaitForSingleObject(victim, 0), WAIT_TIMEOUT);
    // A pid of this root ends the stub: TASKKILL exits 0, the kept handle signals, and the pid
    // leaves the snapshot.
    EXPECT_EQ(taskkill(u" /F /PID " + compat::u16_from_uint(victim_pid)), 0u);
    EXPECT_EQ(WaitForSingleObject(victim, compat::testing::kMustFinishWaitMs), WAIT_OBJECT_0);
    EXPECT_FALSE(listed(victim_pid));
    CloseHandle(victim);
}

TEST_F(ProcessesTest, RunasStubIsSeenByAnotherProcessAndEndedByTaskkill) {
    compat::testing::install_stub(u"C:\\Windows\\System32\\TASKKILL.exe");
    compat::testing::install_stub(u"C:\\Updater\\KQUpdate.exe", "[stub]\nstay = 1\n");
    // One argument is quoted and contains a space, so the stub's logged command line shows whether
    // the quoting came through intact.
    const char16_t *params = u"-url \"http://h/p a.zip\" -type 1";
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = 0x440;
    // The runas verb is recorded as a runas line that names the file, which the loop below checks.
    info.lpVerb = u"runas";
    info.lpFile = u"C:\\Updater\\KQUpdate.exe";
    info.lpParameters = params;
    info.nShow = SW_SHOW;
    ASSERT_TRUE(ShellExecuteExW(&info));
    HANDLE updater = info.hProcess;
    // Waits for the stub to log its start line. That line's fourth field must equal the parameters
    // exactly.
    ASSERT_TRUE(compat::testing::wait_until([&] {
        for (const auto &l : root.calls()) {
            if (l[0] == "stub") {
                return true;
            }
        }
        return false;
    }));
    DWORD updater_pid = 0;
    for (const auto &l : root.calls()) {
        if (l[0] == "stub") {
            EXPECT_EQ(l[3], compat::to_utf8(params));
        }
        if (l[0] == "runas") {
            EXPECT_EQ(l[1], "C:\\Updater\\KQUpdate.exe");
        }
    }
    // This process lists it, and TASKKILL, another process, opens it only
    // because its own listing of the root holds it.
    for (const auto &e : snapshot()) {
        if (e.name == u"KQUpdate.exe") {
            updater_pid = e.pid;
        }
    }
    ASSERT_NE(updater_pid, 0u);
    std::u16string kill = u" /F /PID " + compat::u16_from_uint(updater_pid);
    HINSTANCE r = ShellExecuteW(nullptr, nullptr, u"TASKKILL", kill.c_str(), nullptr, SW_HIDE);
    // ShellExecuteW reports success with a value above 32.
    ASSERT_GT(reinterpret_cast<INT_PTR>(r), 32);
    EXPECT_EQ(WaitForSingleObject(updater, compat::testing::kMustFinishWaitMs), WAIT_OBJECT_0);
    CloseHandle(updater);
    // Polled until the pid drops out of this process's own snapshot.
    EXPECT_TRUE(compat::testing::wait_until([&] { return !listed(updater_pid); }));
}

}  // namespace
