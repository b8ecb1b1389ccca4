/*
 * Helpers shared by the updater tests. make_zip builds fixture archives with minizip through a
 * temporary file, either deflated or stored raw with forged CRC and size claims, and
 * mark_encrypted then flips header bits in those bytes. tree takes a sorted snapshot of a root,
 * skipping recorder and state files, so a test can compare its files before and after. run_probe
 * spawns a child and bounds its run. record_sleeps_to_root and recorded_sleeps pass nominal Sleep
 * values from a child to the parent through sleeps.txt in the root.
 */
#include "updater_testing.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kqwin32/testing_programs.h"
#include "kqwin32/windows.h"

extern char **environ;

namespace updater_test {

namespace fs = std::filesystem;

std::string make_zip(const std::vector<ZipEntry> &entries) {
    // minizip writes to a path, so a unique temporary file is made, filled, read back whole and
    // unlinked; if mkstemp fails the result is empty.
    char path[] = "/tmp/kqupdate-fixture-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) {
        return {};
    }
    ::close(fd);
    zipFile zf = zipOpen64(path, APPEND_STATUS_CREATE);
    for (const ZipEntry &e : entries) {
        zip_fileinfo info{};
        bool forged = e.crc.has_value() || e.declared_size.has_value();
        if (forged) {
            uint64_t declared = e.declared_size.value_or(e.data.size());
            uint32_t crc = e.crc.value_or(
                static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef *>(e.data.data()),
                                              static_cast<uInt>(e.data.size()))));
            // Method 0 (stored), level 0 and raw set: minizip neither compresses nor computes a
            // CRC, and zipCloseFileInZipRaw64 writes declared and crc as given. zip64 headers are
            // asked for once declared reaches 0xFFFFFFFF, so both the 4 GiB - 1 and the 4 GiB
            // cases take that road.
            zipOpenNewFileInZip2_64(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0,
                                    0, 1, declared >= 0xFFFFFFFFu ? 1 : 0);
            zipWriteInFileInZip(zf, e.data.data(), static_cast<unsigned>(e.data.size()));
            zipCloseFileInZipRaw64(zf, declared, crc);
        } else {
            zipOpenNewFileInZip(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                Z_DEFLATED, Z_DEFAULT_COMPRESSION);
            // Empty entries, folder names among them, are only opened and closed, with no write
            // call.
            if (!e.data.empty()) {
                zipWriteInFileInZip(zf, e.data.data(), static_cast<unsigned>(e.data.size()));
            }
            zipCloseFileInZip(zf);
        }
    }
    zipClose(zf, nullptr);
    std::string bytes = compat::testing::read_file(path);
    ::unlink(path);
    return bytes;
}

std::string mark_encrypted(std::string zip) {
    // Looks at every offset for the local and central header signatures and sets bit 0 of the
    // general purpose flag, which sits at offset 6 in a local header and 8 in a central one; the
    // bound i + 10 keeps both writes inside the string.
    for (size_t i = 0; i + 10 < zip.size(); ++i) {
        if (zip.compare(i, 4, "PK\x03\x04") == 0) {
            zip[i + 6] = static_cast<char>(zip[i + 6] | 1);
        } else if (zip.compare(i, 4, "PK\x01\x02") == 0) {
            zip[i + 8] = static_cast<char>(zip[i + 8] | 1);
        }
    }
    return zip;
}

std::vector<std::string> tree(const std::string &root) {
    // A relative path starting with any of these prefixes is skipped, so "crash-" drops every
    // crash file and "objects" a whole folder, whose recursion is turned off.
    static const char *const kState[] = {"calls.log",   "ui.log",        "engine.log",
                                         "registry.db", "attributes.db", "objects",
                                         "machine.ini", "sleeps.txt",    "crash-"};
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string rel = fs::relative(it->path(), root, ec).generic_string();
        bool state = false;
        for (const char *s : kState) {
            state = state || rel.rfind(s, 0) == 0;
        }
        if (state) {
            if (it->is_directory()) {
                it.disable_recursion_pending();
            }
            continue;
        }
        out.push_back(it->is_directory() ? rel + "/" : rel);
    }
    // Sorted because directory order is unspecified and callers compare whole vectors.
    std::sort(out.begin(), out.end());
    return out;
}

int run_probe(const std::vector<std::string> &args, int limit_ms) {
#ifdef KQUPDATE_FLOW_PROBE
    std::vector<std::string> all{KQUPDATE_FLOW_PROBE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    int status = 0;
    for (;;) {
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            // A normal exit gives its status; a signal gives 128 plus its number, so SIGKILL reads
            // as 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // Past the bound the child is killed and reaped before -1 is returned.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
#else
    (void)args;
    (void)limit_ms;
    // Without KQUPDATE_FLOW_PROBE defined at build time every call gives -1.
    return -1;
#endif
}

namespace {

// The nominal milliseconds go to sleeps.txt only when KQ_MACHINE_ROOT is set; the wait itself
// always uses the scaled value, so the log keeps the unscaled numbers.
void append_sleep(DWORD ms) {
    const char *root = std::getenv("KQ_MACHINE_ROOT");
    if (root != nullptr) {
        std::ofstream(std::string(root) + "/sleeps.txt", std::ios::app) << ms << "\n";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(compat::scaled_timeout(ms)));
}

}  // namespace

void record_sleeps_to_root() {
    compat::set_sleep_hook(append_sleep);
}

std::vector<unsigned> recorded_sleeps(const compat::testing::ScopedMachineRoot &root) {
    std::vector<unsigned> out;
    std::ifstream in(root.host("sleeps.txt"));
    // Reads numbers until end of file or the first token that is not one.
    for (unsigned ms; in >> ms;) {
        out.push_back(ms);
    }
    return out;
}

kqupdate::UpdateCommandLine record_for(const std::string &url, int type,
                                       std::u16string skin_folder) {
    kqupdate::UpdateCommandLine r;
    r.type = type;
    r.url = compat::to_utf16(url);
    r.skin_folder = std::move(skin_folder);
    r.program_path = kProgramPath;
    r.install_folder = kInstallFolder;
    return r;
}

pid_t start_client(const compat::testing::ScopedMachineRoot &) {
    // The stub is installed again on each call before it is started, with no working folder given.
    compat::testing::install_stub(kProgramPath, "[stub]\nstay = 1\n");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::u16string line = u"\"" + std::u16string(kProgramPath) + u"\"";
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        return -1;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return static_cast<pid_t>(info.dwProcessId);
}

std::vector<pid_t> processes_named(const compat::testing::ScopedMachineRoot &root,
                                   std::u16string_view name) {
    std::vector<pid_t> out;
    for (const auto &p : compat::processes_in_root(root.path())) {
        // Names compare without case, so "KQVelmora.exe" also matches a client running as
        // kqvelmora.exe.
        if (compat::equal_without_case(p.name, name)) {
            out.push_back(p.pid);
        }
    }
    return out;
}

bool client_alive(const compat::testing::ScopedMachineRoot &root, pid_t pid) {
    auto pids = processes_named(root, u"KQVelmora.exe");
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

pid_t wait_for_new_client(const compat::testing::ScopedMachineRoot &root, pid_t old) {
    pid_t found = -1;
    compat::testing::wait_until([&] {
        // Each scan keeps the last pid other than old, so with several new clients the one listed
        // last wins; found stays -1 if none appears within wait_until's default bound.
        for (pid_t p : processes_named(root, u"KQVelmora.exe")) {
            found = p != old ? p : found;
        }
        return found > 0;
    });
    return found;
}

pid_t process_group(pid_t pid) {
    return ::getpgid(pid);
}

std::vector<std::vector<std::string>> calls_of(const compat::testing::ScopedMachineRoot &root,
                                               const std::string &kind) {
    std::vector<std::vector<std::string>> out;
    for (auto &l : root.calls()) {
        // The first field of a calls.log line names its kind; empty lines are skipped.
        if (!l.empty() && l[0] == kind) {
            out.push_back(l);
        }
    }
    return out;
}

}  // namespace updater_test
