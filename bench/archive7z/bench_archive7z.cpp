// Archive7zOpen / ExtractNext / WriteAll / Close of a 50 MB solid LZMA2
// payload into a machine root on a tmpfs, against libarchive reading the same
// archive from memory and writing each entry with plain POSIX calls to the
// same file system. The target: our time at most 1.2 times the reference's.
// "--keep FILE" keeps a copy of the archive, for the Windows build's
// bench_archive7z to unpack the same bytes under Wine.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "archive7z.h"
#include "kqwin32/files.h"
#include "kqwin32/text.h"

#include "bench_archive7z_ours.h"

namespace {

using Clock = std::chrono::steady_clock;

// 50 MB in 200 files of mixed text and noise, as an install payload mixes
// compressible files with already compressed ones.
void stage(const std::string &folder) {
    std::mt19937 gen(7);
    for (int i = 0; i < 200; ++i) {
        std::string dir = folder + "/d" + std::to_string(i % 10);
        std::filesystem::create_directories(dir);
        std::string data(250'000, '\0');
        for (size_t k = 0; k < data.size(); ++k) {
            data[k] =
                (i % 3 == 0) ? static_cast<char>(gen()) : static_cast<char>('a' + (k * 7 + i) % 26);
        }
        std::ofstream(dir + "/f" + std::to_string(i) + ".bin", std::ios::binary) << data;
    }
}

bool make_archive(const std::string &folder, const std::string &out) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(folder.c_str()) != 0) {
            _exit(126);
        }
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(KQ_7ZZ, KQ_7ZZ, "a", "-t7z", "-m0=LZMA2", "-ms=on", "-mx=5", out.c_str(), ".",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double reference(const std::vector<char> &bytes, const std::string &root, int round) {
    auto start = Clock::now();
    archive *a = archive_read_new();
    archive_read_support_format_7zip(a);
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return 0;
    }
    const std::string folder = root + "/drives/c/reference" + std::to_string(round) + "/";
    mkdir(folder.c_str(), 0777);
    std::vector<char> buffer(1 << 20);
    archive_entry *entry = nullptr;
    bool ok = true;
    while (ok && archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        const std::string path = folder + archive_entry_pathname(entry);
        if (archive_entry_filetype(entry) == AE_IFDIR) {
            mkdir(path.c_str(), 0777);
            continue;
        }
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        la_ssize_t n = 0;
        while (fd >= 0 && (n = archive_read_data(a, buffer.data(), buffer.size())) > 0) {
            ok = ok && write(fd, buffer.data(), static_cast<size_t>(n)) == n;
        }
        ok = ok && fd >= 0 && n == 0 && close(fd) == 0;
    }
    archive_read_free(a);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return ok ? seconds : 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string base = "/dev/shm/bench_archive7z-" + std::to_string(getpid());
    const std::string root = base + "/root";
    std::filesystem::create_directories(root + "/drives/c");
    setenv("KQ_MACHINE_ROOT", root.c_str(), 1);
    stage(base + "/stage");
    const std::string archive_path = base + "/payload.7z";
    if (!make_archive(base + "/stage", archive_path)) {
        std::fprintf(stderr, "7zz failed\n");
        std::filesystem::remove_all(base);
        return 1;
    }
    if (argc == 3 && std::string(argv[1]) == "--keep") {
        std::filesystem::copy_file(archive_path, argv[2],
                                   std::filesystem::copy_options::overwrite_existing);
    }
    std::ifstream in(archive_path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int rc = bench_archive7z::best_of_rounds(
        "Archive7z unpack 50 MB", "archive7z", "unpack_50MB_s",
        [&](int round) { return reference(bytes, root, round); },
        [&](int round) {
            const std::u16string folder = u"C:\\ours" + compat::to_utf16(std::to_string(round));
            CreateDirectoryW(folder.c_str(), nullptr);
            return bench_archive7z::unpack_ours(bytes, folder);
        });
    std::filesystem::remove_all(base);
    return rc;
}
