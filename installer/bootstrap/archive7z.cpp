// The 7z layer's common part: the slot table, the entry table, name checks
// and writing. Decompressing is the reader's (archive7z_reader.h).
#include "archive7z.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "archive7z_header.h"
#include "archive7z_reader.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "kqwin32/errors.h"
#include "kqwin32/files.h"
#include "kqwin32/handles.h"
#include "kqwin32/sleep.h"
#endif

namespace {

using kqsetup::archive7z::Entry;
using kqsetup::archive7z::Reader;

constexpr unsigned char kSignature[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
// The signature header: signature, version, start-header CRC, end header's
// offset, size and CRC.
constexpr size_t kSignatureHeaderSize = 32;
constexpr size_t kWritePiece = 0x400000;

std::atomic<uint64_t> g_unpack_cap{uint64_t{1} << 30};
// Set at the start of each WriteAll: only the first failure in a call waits.
std::atomic<bool> g_waited{false};

// Our text is char16_t; the system's wide calls take WCHAR, 16 bits as well.
#ifdef _WIN32
const WCHAR *wide(const std::u16string &text) {
    return reinterpret_cast<const WCHAR *>(text.c_str());
}
#else
const char16_t *wide(const std::u16string &text) {
    return text.c_str();
}
#endif

struct Context {
    ~Context() { release(); }

    void release() {
        if (reader != nullptr) {
            kqsetup::archive7z::reader_free(reader);
            reader = nullptr;
        }
        entries.clear();
        entries.shrink_to_fit();
        held = 0;
    }

    Reader *reader = nullptr;
    bool opened = false;
    std::vector<Entry> entries;
    uint64_t held = 0;  // unpacked bytes and name bytes kept in memory
    std::u16string folder;
    std::u16string path;
};

std::mutex g_slots_lock;
std::array<std::unique_ptr<Context>, kArchive7zSlots> g_slots;

Context *slot_context(DWORD slot) {
    if (slot >= kArchive7zSlots) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_slots_lock);
    return g_slots[slot].get();
}

bool has_signature(const void *data, size_t size) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    return data != nullptr && size >= kSignatureHeaderSize &&
           std::memcmp(bytes, kSignature, sizeof kSignature) == 0 && bytes[6] == 0;
}

uint64_t le64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// False when the end header lies outside the bytes, cannot be read, or
// claims more unpacked bytes than the cap.
bool end_header_fits(const unsigned char *data, size_t size) {
    const uint64_t offset = le64(data + 12);
    const uint64_t length = le64(data + 20);
    const uint64_t room = size - kSignatureHeaderSize;
    if (offset > room || length > room - offset) {
        return false;
    }
    const unsigned char *header = data + kSignatureHeaderSize + offset;
    std::optional<uint64_t> claim = kqsetup::end_header_claim(header, length);
    return claim && *claim <= g_unpack_cap.load(std::memory_order_relaxed);
}

// A reader over the bytes; false when the archive cannot be read.
bool open_reader(Context &ctx, const void *data, size_t size) {
    ctx.release();
    ctx.opened = false;
    ctx.folder.clear();
    ctx.path.clear();
    if (!has_signature(data, size) ||
        !end_header_fits(static_cast<const unsigned char *>(data), size)) {
        return false;
    }
    ctx.reader = kqsetup::archive7z::reader_open(data, size);
    ctx.opened = ctx.reader != nullptr;
    return ctx.opened;
}

bool is_separator(char16_t c) {
    return c == u'/' || c == u'\\';
}

// Describes and decompresses the next entry into a new table entry: 0, 1
// after the last one, or the entry's failure.
HRESULT take_entry(Context &ctx) {
    namespace a7z = kqsetup::archive7z;
    ctx.entries.emplace_back();
    Entry &entry = ctx.entries.back();
    ctx.path = ctx.folder;
    HRESULT rc = a7z::reader_next(*ctx.reader, entry);
    if (rc == 1) {
        ctx.entries.pop_back();
        return 1;
    }
    while (entry.folder && !entry.name.empty() && is_separator(entry.name.back())) {
        entry.name.pop_back();
    }
    ctx.path = ctx.folder + entry.name;
    if (rc != 0) {
        return rc;
    }
    if (!kqsetup::archive7z_name_is_safe(entry.name)) {
        return kArchive7zBadArchive;
    }
    const uint64_t cap = g_unpack_cap.load(std::memory_order_relaxed);
    if (ctx.held + entry.name.size() * 2 > cap) {
        return kArchive7zWriteError;
    }
    ctx.held += entry.name.size() * 2;
    if (!entry.folder) {
        rc = a7z::reader_data(*ctx.reader, entry, cap - ctx.held);
        if (rc != 0) {
            entry.data.clear();
            return rc;
        }
        ctx.held += entry.data.size();
    }
    entry.ok = true;
    return 0;
}

// Writes size bytes in pieces; *size becomes the number written. 0, or the
// system error of the failing call.
DWORD write_all_bytes(const unsigned char *data, size_t *size, HANDLE file) {
    size_t done = 0;
    DWORD error = 0;
    while (done < *size) {
        DWORD piece = static_cast<DWORD>(std::min(*size - done, kWritePiece));
        DWORD written = 0;
        if (WriteFile(file, data + done, piece, &written, nullptr) == FALSE) {
            error = GetLastError();
            break;
        }
        if (written == 0) {
            break;
        }
        done += written;
    }
    *size = done;
    return error;
}

void wait_once() {
    if (!g_waited.exchange(true)) {
        Sleep(1000);
    }
}

// Writes one file entry; empty, or the suffix of the failure's text.
const char16_t *write_file(const std::u16string &path, const Entry &entry) {
    HANDLE file = CreateFileW(wide(path), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        wait_once();
        file = CreateFileW(wide(path), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return u"-Open";
        }
    }
    size_t size = entry.data.size();
    DWORD error = write_all_bytes(entry.data.data(), &size, file);
    if (error != 0 || size != entry.data.size()) {
        // The handle is not left open: it would keep the file locked.
        CloseHandle(file);
        return u"-Write";
    }
    if (CloseHandle(file) == FALSE) {
        wait_once();
        if (CloseHandle(file) == FALSE) {
            return u"-CLose";
        }
    }
    if (entry.attributes != 0) {
        SetFileAttributesW(wide(path), entry.attributes);
    }
    return nullptr;
}

}  // namespace

namespace kqsetup {

namespace archive7z {
uint64_t unpack_cap() {
    return g_unpack_cap.load(std::memory_order_relaxed);
}
}  // namespace archive7z

void set_archive7z_unpack_cap(uint64_t bytes) {
    g_unpack_cap.store(bytes, std::memory_order_relaxed);
}

bool archive7z_name_is_safe(std::u16string_view name) {
    if (name.empty() || is_separator(name.front()) || name.find(u':') != name.npos) {
        return false;
    }
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !is_separator(name[end])) {
            ++end;
        }
        std::u16string_view part = name.substr(start, end - start);
        // Empty names and names of dots and blanks only ("..", ". .") may
        // resolve to the parent once trailing dots and blanks are dropped.
        if (part.find_first_not_of(u". ") == part.npos) {
            return false;
        }
        // A lone surrogate has no file name on either system.
        for (size_t i = 0; i < part.size(); ++i) {
            const char16_t c = part[i];
            const bool high = c >= 0xD800 && c <= 0xDBFF;
            const bool low = c >= 0xDC00 && c <= 0xDFFF;
            if (low ||
                (high && (i + 1 == part.size() || part[i + 1] < 0xDC00 || part[i + 1] > 0xDFFF))) {
                return false;
            }
            i += high ? 1 : 0;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace kqsetup

HRESULT Archive7zOpen(DWORD *slot, const void *data, size_t size, DWORD /*reserved*/, DWORD reuse) {
    if (slot == nullptr) {
        return kArchive7zNoSlot;
    }
    Context *ctx = nullptr;
    if (reuse == 0) {
        std::lock_guard<std::mutex> lock(g_slots_lock);
        auto free_slot = std::find(g_slots.begin(), g_slots.end(), nullptr);
        if (free_slot == g_slots.end()) {
            return kArchive7zNoSlot;
        }
        try {
            *free_slot = std::make_unique<Context>();
        } catch (const std::bad_alloc &) {
            return kArchive7zWriteError;
        }
        ctx = free_slot->get();
        *slot = static_cast<DWORD>(free_slot - g_slots.begin());
    } else {
        ctx = slot_context(*slot);
        if (ctx == nullptr) {
            return kArchive7zNoSlot;
        }
    }
    return open_reader(*ctx, data, size) ? 0 : kArchive7zBadArchive;
}

HRESULT Archive7zSetOutputFolder(DWORD slot, const char16_t *folder, size_t length) {
    Context *ctx = slot_context(slot);
    if (ctx == nullptr || (folder == nullptr && length != 0) || length > kArchive7zMaxFolder) {
        return kArchive7zNoSlot;
    }
    std::u16string text(folder != nullptr ? folder : u"", length);
    if (text.empty() || !is_separator(text.back())) {
        if (text.size() == kArchive7zMaxFolder) {
            return kArchive7zNoSlot;
        }
        text.push_back(u'\\');
    }
    ctx->folder = std::move(text);
    return 0;
}

HRESULT Archive7zExtractNext(DWORD slot, const char16_t **path) {
    Context *ctx = slot_context(slot);
    if (ctx == nullptr) {
        return kArchive7zNoSlot;
    }
    if (path != nullptr) {
        *path = nullptr;
    }
    if (!ctx->opened || ctx->reader == nullptr) {
        return 0;
    }
    HRESULT rc = 0;
    try {
        rc = take_entry(*ctx);
    } catch (const std::bad_alloc &) {
        rc = kArchive7zWriteError;
    }
    if (rc == 1) {
        return 0;
    }
    if (path != nullptr) {
        *path = ctx->path.c_str();
    }
    return rc;
}

HRESULT Archive7zWriteAll(DWORD slot, std::u16string *error_text) {
    Context *ctx = slot_context(slot);
    // Without an output folder the names would land below the current one.
    if (ctx == nullptr || ctx->folder.empty()) {
        return kArchive7zNoSlot;
    }
    g_waited.store(false);
    HRESULT result = 0;
    for (const Entry &entry : ctx->entries) {
        if (!entry.ok) {
            continue;
        }
        std::u16string path = ctx->folder;
        path.reserve(path.size() + entry.name.size());
        for (char16_t c : entry.name) {
            if (is_separator(c)) {
                CreateDirectoryW(wide(path), nullptr);
                c = u'\\';
            }
            path.push_back(c);
        }
        if (entry.folder) {
            CreateDirectoryW(wide(path), nullptr);
            continue;
        }
        if (const char16_t *failure = write_file(path, entry)) {
            result = kArchive7zWriteError;
            if (error_text != nullptr) {
                *error_text = (path + failure).substr(0, kArchive7zMaxErrorText);
            }
        }
    }
    return result;
}

HRESULT Archive7zClose(DWORD slot) {
    Context *ctx = slot_context(slot);
    if (ctx == nullptr) {
        return kArchive7zNoSlot;
    }
    if (!ctx->opened) {
        return 0;
    }
    ctx->release();
    ctx->opened = false;
    return 0;
}
