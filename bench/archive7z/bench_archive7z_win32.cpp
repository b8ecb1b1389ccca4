// Windows: Archive7zOpen / ExtractNext / WriteAll / Close of a solid payload
// (the archive given on the command line, the one the Linux build's
// bench_archive7z makes and keeps with --keep) into a temporary folder,
// against the LZMA SDK's own loop over the same bytes: SzArEx_Extract per
// file from its block cache, each file written with CreateFileW/WriteFile.
// Run under Wine; the figures are information beside the Linux build's.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_archive7z_ours.h"

extern "C" {
#include "7z.h"
#include "7zAlloc.h"
#include "7zCrc.h"
}

namespace {

using Clock = std::chrono::steady_clock;

// kAlloc serves the archive database and the extracted block cache; kAllocTemp serves the SDK's
// scratch memory while it opens and decodes.
const ISzAlloc kAlloc = {SzAlloc, SzFree};
const ISzAlloc kAllocTemp = {SzAllocTemp, SzFreeTemp};

// Presents the archive bytes as an SDK seekable input. vt must stay the first member, because
// memory_read and memory_seek cast the ISeekInStream pointer they receive back to the whole
// MemoryStream.
struct MemoryStream {
    ISeekInStream vt;
    const std::vector<char> *bytes;
    size_t position;
};

// Copies at most *size bytes from the current position and reports the real count back in *size.
// When 10 bytes are left and *size is 16384, *size becomes 10, and 0 at the end marks end of
// stream.
SRes memory_read(ISeekInStreamPtr p, void *buf, size_t *size) {
    auto *s = reinterpret_cast<MemoryStream *>(const_cast<ISeekInStream *>(p));
    const size_t n = std::min(*size, s->bytes->size() - s->position);
    std::memcpy(buf, s->bytes->data() + s->position, n);
    s->position += n;
    *size = n;
    return SZ_OK;
}

// The new position is the origin (start, current position or end of the bytes) plus *pos, and the
// absolute result is handed back in *pos as the SDK expects.
SRes memory_seek(ISeekInStreamPtr p, Int64 *pos, ESzSeek origin) {
    auto *s = reinterpret_cast<MemoryStream *>(const_cast<ISeekInStream *>(p));
    const Int64 base = origin == SZ_SEEK_SET   ? 0
                       : origin == SZ_SEEK_CUR ? static_cast<Int64>(s->position)
                                               : static_cast<Int64>(s->bytes->size());
    s->position = static_cast<size_t>(base + *pos);
    *pos = static_cast<Int64>(s->position);
    return SZ_OK;
}

// Times the SDK's own path: open the database through a look-ahead reader, then for each entry
// either create its directory or extract and write it. Returns seconds, or 0 when any step failed.
double reference(const std::vector<char> &bytes, const std::wstring &folder) {
    auto start = Clock::now();
    MemoryStream stream{{memory_read, memory_seek}, &bytes, 0};
    CLookToRead2 look{};
    LookToRead2_CreateVTable(&look, False);
    // This buffer must outlive every SzArEx call below, since they all read through look.vt.
    std::vector<Byte> look_buffer(1 << 14);
    look.buf = look_buffer.data();
    look.bufSize = look_buffer.size();
    look.realStream = &stream.vt;
    LookToRead2_INIT(&look);
    CSzArEx db;
    SzArEx_Init(&db);
    bool ok = SzArEx_Open(&db, &look.vt, &kAlloc, &kAllocTemp) == SZ_OK;
    CreateDirectoryW(folder.c_str(), nullptr);
    // block, cache and cache_size persist across files. SzArEx_Extract keeps the decoded block in
    // cache and decodes again only when file i lies in another block, so a solid archive is
    // decoded once. 0xFFFFFFFF means nothing is cached yet.
    UInt32 block = 0xFFFFFFFF;
    Byte *cache = nullptr;
    size_t cache_size = 0;
    std::vector<UInt16> name;
    for (UInt32 i = 0; ok && i < db.NumFiles; ++i) {
        // The call with nullptr returns the length in UTF-16 units including the terminating zero,
        // which is why the copy stops one short. For "d3/f3.bin" the length is 10.
        name.resize(SzArEx_GetFileNameUtf16(&db, i, nullptr));
        SzArEx_GetFileNameUtf16(&db, i, name.data());
        std::wstring path = folder + L"\\";
        for (size_t k = 0; k + 1 < name.size(); ++k) {
            path += name[k] == u'/' ? L'\\' : static_cast<wchar_t>(name[k]);
        }
        if (SzArEx_IsDir(&db, i)) {
            CreateDirectoryW(path.c_str(), nullptr);
            continue;
        }
        size_t offset = 0;
        size_t size = 0;
        // offset and size locate file i inside cache, and WriteFile writes straight from there.
        ok = SzArEx_Extract(&db, &look.vt, i, &block, &cache, &cache_size, &offset, &size, &kAlloc,
                            &kAllocTemp) == SZ_OK;
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        // A zero-length file skips WriteFile; creating it is enough.
        ok = ok && file != INVALID_HANDLE_VALUE &&
             (size == 0 ||
              (WriteFile(file, cache + offset, static_cast<DWORD>(size), &written, nullptr) &&
               written == size));
        CloseHandle(file);
    }
    // Freed once after the loop, with the allocator SzArEx_Extract used to grow it.
    ISzAlloc_Free(&kAlloc, cache);
    SzArEx_Free(&db, &kAlloc);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return ok ? seconds : 0;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_archive7z ARCHIVE.7z\n");
        return 2;
    }
    // The SDK's CRC checks read this table, so it must be built before any SzArEx_Open.
    CrcGenerateTable();
    std::ifstream in(std::filesystem::path(argv[1]), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty vector covers both a missing file and an unreadable one.
    if (bytes.empty()) {
        std::fprintf(stderr, "no archive read\n");
        return 1;
    }
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    const std::wstring base =
        std::wstring(temp) + L"bench_archive7z-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(base.c_str(), nullptr);
    const int rc = bench_archive7z::best_of_rounds(
        "Archive7z unpack (Win)", "archive7z_win32", "unpack_s",
        [&](int round) { return reference(bytes, base + L"\\reference" + std::to_wstring(round)); },
        [&](int round) {
            // Each wchar_t is widened to char16_t. On Windows both are 16-bit UTF-16 units, so the
            // path is unchanged.
            const std::wstring folder = base + L"\\ours" + std::to_wstring(round);
            CreateDirectoryW(folder.c_str(), nullptr);
            return bench_archive7z::unpack_ours(bytes,
                                                std::u16string(folder.begin(), folder.end()));
        });
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing and changing the exit code.
    std::filesystem::remove_all(std::filesystem::path(base), ignored);
    return rc;
}
