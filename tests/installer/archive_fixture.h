// 7z archives for tests, made by the 7zip package's 7zz from a staged host
// folder, and the small edits tests make to them (names in plain headers,
// corrupt bytes).
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "install_fixture.h"
#include "kqwin32/testing.h"

namespace archive_test {

using Bytes = std::vector<unsigned char>;

// Runs program with args in folder under a UTF-8 locale; its exit code, or
// -1 after killing it at the bound.
inline int run_tool(const std::string &folder, const std::vector<std::string> &args,
                    int limit_ms = 120'000) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(folder.c_str()) != 0) {
            _exit(126);
        }
        setenv("LC_ALL", "C.UTF-8", 1);
        std::vector<char *> argv;
        for (const std::string &arg : args) {
            argv.push_back(const_cast<char *>(arg.c_str()));
        }
        argv.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    return install_test::wait_child(pid, limit_ms);
}

inline Bytes read_bytes(const std::string &path) {
    std::string text = compat::testing::read_file(path);
    return Bytes(text.begin(), text.end());
}

// 7zz a -t7z of everything in stage (entries relative to it) with switches;
// the archive's bytes. Fails the test when 7zz does.
inline Bytes make_7z(const std::string &stage, const std::vector<std::string> &switches) {
    const std::string out = stage + ".7z";
    unlink(out.c_str());
    std::vector<std::string> args = {KQ_7ZZ, "a", "-t7z", "-bso0", "-bsp0", out, "."};
    args.insert(args.end(), switches.begin(), switches.end());
    EXPECT_EQ(run_tool(stage, args), 0) << "7zz failed";
    return read_bytes(out);
}

inline uint32_t crc32(const unsigned char *data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// Size and CRC-32 of a large content, so that a mismatch prints briefly.
inline std::string digest(std::string_view content) {
    return std::to_string(content.size()) + " bytes, crc " +
           std::to_string(
               crc32(reinterpret_cast<const unsigned char *>(content.data()), content.size()));
}

// A content as host_tree gives it.
inline std::string shown(std::string_view content) {
    return content.size() > 256 ? digest(content) : std::string(content);
}

// Deterministic bytes that do not compress to nothing.
inline std::string noise(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char &c : out) {
        c = static_cast<char>(gen() % 7 == 0 ? 'x' : gen() & 0xFF);
    }
    return out;
}

inline void stage_file(const std::string &stage, const std::string &relative,
                       std::string_view content) {
    const std::string path = stage + "/" + relative;
    compat::testing::make_dirs(path.substr(0, path.find_last_of('/')));
    compat::testing::write_file(path, content);
}

// A host tree: relative path -> content ("/" for a folder; over 256 bytes
// its size and CRC-32), "!" appended for a file without write bits.
inline std::map<std::string, std::string> host_tree(const std::string &folder) {
    std::map<std::string, std::string> out;
    std::vector<std::string> pending = {""};
    for (size_t i = 0; i < pending.size() && i < 100'000; ++i) {
        const std::string relative = pending[i];
        DIR *dir = opendir((folder + "/" + relative).c_str());
        if (dir == nullptr) {
            continue;
        }
        while (dirent *e = readdir(dir)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            const std::string child = relative.empty() ? name : relative + "/" + name;
            struct stat st {};
            lstat((folder + "/" + child).c_str(), &st);
            if (S_ISDIR(st.st_mode)) {
                out[child] = "/";
                pending.push_back(child);
            } else {
                std::string content = compat::testing::read_file(folder + "/" + child);
                content = shown(content);
                out[child] = (st.st_mode & 0222) == 0 ? content + "!" : content;
            }
        }
        closedir(dir);
    }
    return out;
}

inline uint64_t read_u64(const Bytes &b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | b[at + i];
    }
    return v;
}

inline void write_u32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

// In an archive made with plain headers (-mhc=off), replaces the stored
// name from (UTF-16LE, same length as to) and mends both header CRCs.
inline bool replace_name(Bytes &archive, std::u16string_view from, std::u16string_view to) {
    if (from.size() != to.size() || archive.size() < 32) {
        return false;
    }
    const size_t header = 32 + read_u64(archive, 12);
    const size_t header_size = read_u64(archive, 20);
    if (header + header_size > archive.size()) {
        return false;
    }
    Bytes needle;
    for (char16_t c : from) {
        needle.push_back(static_cast<unsigned char>(c));
        needle.push_back(static_cast<unsigned char>(c >> 8));
    }
    auto begin = archive.begin() + static_cast<std::ptrdiff_t>(header);
    auto end = begin + static_cast<std::ptrdiff_t>(header_size);
    auto at = std::search(begin, end, needle.begin(), needle.end());
    if (at == end) {
        return false;
    }
    for (size_t i = 0; i < to.size(); ++i) {
        at[static_cast<std::ptrdiff_t>(2 * i)] = static_cast<unsigned char>(to[i]);
        at[static_cast<std::ptrdiff_t>(2 * i + 1)] = static_cast<unsigned char>(to[i] >> 8);
    }
    write_u32(archive, 28, crc32(archive.data() + header, header_size));
    write_u32(archive, 8, crc32(archive.data() + 12, 20));
    return true;
}

// Flips one byte of the first stored copy of text (an entry stored with
// -m0=Copy keeps its bytes as they are).
inline bool flip_in(Bytes &archive, std::string_view text) {
    const Bytes needle(text.begin(), text.end());
    auto at = std::search(archive.begin(), archive.end(), needle.begin(), needle.end());
    if (at == archive.end()) {
        return false;
    }
    at[static_cast<std::ptrdiff_t>(text.size() / 2)] ^= 0x55;
    return true;
}

}  // namespace archive_test
