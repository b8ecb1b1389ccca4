// Shared pieces of the updater tests: a root laid out as an installed
// client, fixture ZIPs written with minizip, and children that may end in
// ExitProcess.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "http_server.h"
#include "kqwin32/testing.h"

namespace updater_test {

inline constexpr char16_t kInstallFolder[] = u"C:\\Program Files\\Quillon\\KQVelmora";
inline constexpr char16_t kProgramFolder[] = u"C:\\Program Files\\Quillon\\KQVelmora\\Program\\";
inline constexpr char16_t kProgramPath[] =
    u"C:\\Program Files\\Quillon\\KQVelmora\\Program\\KQVelmora.exe";
inline constexpr char kProgramFolderHost[] = "drives/c/Program Files/Quillon/KQVelmora/Program";
inline constexpr char kTempHost[] = "drives/c/Users/test/AppData/Local/Temp";

// One entry of a fixture ZIP. A name ending in "/" is a folder. With crc or
// declared_size set, the data is stored raw under those claims.
struct ZipEntry {
    ZipEntry(std::string n, std::string d, std::optional<uint32_t> c = std::nullopt,
             std::optional<uint64_t> size = std::nullopt)
        : name(std::move(n)), data(std::move(d)), crc(c), declared_size(size) {}
    std::string name;
    std::string data;
    std::optional<uint32_t> crc;
    std::optional<uint64_t> declared_size;
};

// A 200 answer with body; fields may be changed after.
inline compat::testing::HttpReply reply(std::string body, int status = 200) {
    compat::testing::HttpReply r;
    r.status = status;
    r.reason = status == 200 ? "OK" : "Failed";
    r.body = std::move(body);
    return r;
}

// The archive's bytes (deflated entries unless forged).
std::string make_zip(const std::vector<ZipEntry> &entries);
// Sets the "encrypted" bit of every entry's local and central header.
std::string mark_encrypted(std::string zip);

// The root's files and folders (relative paths, folders ending in "/"),
// leaving out the recorders' logs and the machine's state files.
std::vector<std::string> tree(const std::string &root);

// Runs the flow probe (a fresh process in the current root) with args; its
// exit code, or -1 when it did not end within the bound (it is then killed).
int run_probe(const std::vector<std::string> &args, int limit_ms = 60000);

// In a child: each nominal Sleep is appended to "$ROOT/sleeps.txt" and then
// waited for scaled; the values read back in the parent.
void record_sleeps_to_root();
std::vector<unsigned> recorded_sleeps(const compat::testing::ScopedMachineRoot &root);

// The command-line record for the client at kProgramPath.
kqupdate::UpdateCommandLine record_for(const std::string &url, int type,
                                       std::u16string skin_folder = u"");

// Starts a staying stub client at kProgramPath; its pid.
pid_t start_client(const compat::testing::ScopedMachineRoot &root);
// The pids of the root's processes named name (without case).
std::vector<pid_t> processes_named(const compat::testing::ScopedMachineRoot &root,
                                   std::u16string_view name);
// True while the client pid is one of the root's KQVelmora.exe processes.
bool client_alive(const compat::testing::ScopedMachineRoot &root, pid_t pid);
// Waits (bounded) for a KQVelmora.exe other than old; its pid, or -1.
pid_t wait_for_new_client(const compat::testing::ScopedMachineRoot &root, pid_t old);
// The process group of a live process, or -1.
pid_t process_group(pid_t pid);

// calls.log lines of one kind.
std::vector<std::vector<std::string>> calls_of(const compat::testing::ScopedMachineRoot &root,
                                               const std::string &kind);

}  // namespace updater_test
