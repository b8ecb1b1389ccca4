// 7z archives for tests, made by the 7zip package's 7zz from a staged host
// folder, and the small edits tests make to them (names in plain headers,
// corrupt bytes). Builds on both platforms: on Windows, 7zz is the Linux
// program, which Wine starts like one of its own.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include "install_fixture.h"
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace archive_test {

using Bytes = std::vector<unsigned char>;

// UTF-8 <-> UTF-16 for test text; an unpaired surrogate becomes U+FFFD.
inline std::u16string u16(std::string_view utf8) {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        uint32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
        for (int k = 1; k <= extra && i + k < utf8.size(); ++k) {
            c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        }
        i += static_cast<size_t>(extra) + 1;
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

inline std::string u8(std::u16string_view utf16) {
    std::string out;
    for (size_t i = 0; i < utf16.size(); ++i) {
        uint32_t c = utf16[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (utf16[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// A host path given in UTF-8, whatever the platform's path text.
inline std::filesystem::path fs_path(const std::string &utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(fs_path(path), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, std::string_view content) {
    std::ofstream out(fs_path(path), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(out.good()) << path;
}

// A path as the tools take it: on Windows the host's own ("Z:/tmp/x" is
// "/tmp/x" in the default prefix), elsewhere the path itself.
inline std::string tool_path(std::string path) {
#ifdef _WIN32
    if (path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') {
        path.erase(0, 2);
    }
    std::replace(path.begin(), path.end(), '\\', '/');
#endif
    return path;
}

// Runs program with args in folder under a UTF-8 locale; its exit code, or
// -1 after killing it at the bound.
inline int run_tool(const std::string &folder, const std::vector<std::string> &args,
                    int limit_ms = 120'000) {
#ifdef _WIN32
    // Wine starts a Linux program but cannot wait for it or read its exit
    // code: a shell runs it and leaves the code in a file beside the folder,
    // which is polled for.
    static std::atomic<int> count{0};
    const std::string status = tool_path(folder) + ".status-" + std::to_string(count++);
    auto quoted = [](const std::string &text) {
        std::string out = "'";
        for (char c : text) {
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        return out + "'";
    };
    std::string script = "cd " + quoted(tool_path(folder)) + " || exit; LC_ALL=C.UTF-8";
    for (const std::string &arg : args) {
        script += " " + quoted(arg);
    }
    script += " >/dev/null; echo $? >" + quoted(status + ".part") + "; mv " +
              quoted(status + ".part") + " " + quoted(status);
    std::u16string line = u"Z:\\bin\\sh -c \"" + u16(script) + u"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, reinterpret_cast<WCHAR *>(line.data()), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &si, &pi)) {
        return -1;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    const std::string status_file = "Z:" + status;
    for (int waited = 0; waited < limit_ms; waited += 10) {
        std::error_code ignored;
        if (std::filesystem::exists(fs_path(status_file), ignored)) {
            const int code = std::atoi(read_file(status_file).c_str());
            std::filesystem::remove(fs_path(status_file), ignored);
            return code;
        }
        Sleep(10);
    }
    return -1;
#else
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
#endif
}

inline Bytes read_bytes(const std::string &path) {
    std::string text = read_file(path);
    return Bytes(text.begin(), text.end());
}

// 7zz a -t7z of everything in stage (entries relative to it) with switches;
// the archive's bytes. Fails the test when 7zz does.
inline Bytes make_7z(const std::string &stage, const std::vector<std::string> &switches) {
    const std::string out = stage + ".7z";
    std::error_code ignored;
    std::filesystem::remove(fs_path(out), ignored);
    std::vector<std::string> args = {KQ_7ZZ, "a", "-t7z", "-bso0", "-bsp0", tool_path(out), "."};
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
    const std::filesystem::path path = fs_path(stage + "/" + relative);
    std::filesystem::create_directories(path.parent_path());
    write_file(stage + "/" + relative, content);
}

// A host tree: relative path -> content ("/" for a folder; over 256 bytes
// its size and CRC-32), "!" appended for a file without write bits.
inline std::map<std::string, std::string> host_tree(const std::string &folder) {
    namespace fs = std::filesystem;
    constexpr fs::perms kWrite =
        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    std::map<std::string, std::string> out;
    std::vector<std::string> pending = {""};
    for (size_t i = 0; i < pending.size() && i < 100'000; ++i) {
        const std::string relative = pending[i];
        std::error_code error;
        for (fs::directory_iterator it(fs_path(folder + "/" + relative), error), end;
             !error && it != end; it.increment(error)) {
            const std::u8string name8 = it->path().filename().u8string();
            const std::string name(name8.begin(), name8.end());
            const std::string child = relative.empty() ? name : relative + "/" + name;
            const fs::file_status status = fs::symlink_status(it->path());
            if (fs::is_directory(status)) {
                out[child] = "/";
                pending.push_back(child);
            } else {
                std::string content = shown(read_file(folder + "/" + child));
                out[child] =
                    (status.permissions() & kWrite) == fs::perms::none ? content + "!" : content;
            }
        }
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
