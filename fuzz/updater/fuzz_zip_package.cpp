// Any bytes, written as a package in a scratch root and unpacked into a
// target folder, give a result and never a crash, a large allocation or a
// file outside the target: after each run the root holds exactly what it
// held before, plus what is below the target.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "kqwin32/windows.h"
#include "zip_unpack.h"

namespace {

namespace fs = std::filesystem;

std::string g_root;
std::string g_target;
std::set<std::string> g_outside;

void remove_root() {
    std::error_code ec;
    fs::remove_all(g_root, ec);
}

// Every path of the root that is not below the target.
std::set<std::string> outside_target() {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(g_root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string path = it->path().string();
        if (path == g_target || path.rfind(g_target + "/", 0) == 0) {
            continue;
        }
        out.insert(path);
    }
    return out;
}

void make_root() {
    char pattern[] = "/tmp/kq-fuzz-zip-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::abort();
    }
    g_root = pattern;
    g_target = g_root + "/drives/c/Prog";
    fs::create_directories(g_target);
    ::setenv("KQ_MACHINE_ROOT", g_root.c_str(), 1);
    std::atexit(remove_root);
    // The unpacker names each entry on stdout.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
    // The package file exists from here on; the state files appear on first use.
    std::FILE *f = std::fopen((g_root + "/drives/c/pkg.zip").c_str(), "wb");
    std::fclose(f);
    kqupdate::unzip_package("C:\\pkg.zip", "C:\\Prog\\");
    g_outside = outside_target();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_root.empty()) {
        make_root();
    }
    std::error_code ec;
    fs::remove_all(g_target, ec);
    fs::create_directories(g_target);
    std::FILE *f = std::fopen((g_root + "/drives/c/pkg.zip").c_str(), "wb");
    if (f == nullptr) {
        std::abort();
    }
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    kqupdate::unzip_package("C:\\pkg.zip", "C:\\Prog\\");
    if (outside_target() != g_outside) {
        std::abort();
    }
    return 0;
}
