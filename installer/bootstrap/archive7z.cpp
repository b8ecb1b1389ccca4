// The 7z layer over libarchive. Each slot holds its own reader over the
// caller's bytes; entries are decompressed into buffers of their own and
// written only by Archive7zWriteAll.
#include "archive7z.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "archive7z_header.h"
#include "kqwin32/errors.h"
#include "kqwin32/files.h"
#include "kqwin32/handles.h"
#include "kqwin32/sleep.h"
#include "kqwin32/text.h"

namespace {

constexpr unsigned char kSignature[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
// The signature header: signature, version, start-header CRC, end header's
// offset, size and CRC.
constexpr size_t kSignatureHeaderSize = 32;
constexpr size_t kWritePiece = 0x400000;
constexpr size_t kFirstBuffer = 64 * 1024;
constexpr size_t kLargestFirstBuffer = 16 * 1024 * 1024;

std::atomic<uint64_t> g_unpack_cap{uint64_t{1} << 30};
// Set at the start of each WriteAll: only the first failure in a call waits.
std::atomic<bool> g_waited{false};

// An entry's bytes: grown with realloc, never zero-filled first.
class Buffer {
  public:
    Buffer() = default;
    Buffer(Buffer &&other) noexcept
        : bytes_(std::exchange(other.bytes_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    Buffer &operator=(Buffer &&other) noexcept {
        std::swap(bytes_, other.bytes_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        return *this;
    }
    ~Buffer() { std::free(bytes_); }

    bool reserve(size_t capacity) {
        if (capacity <= capacity_) {
            return true;
        }
        void *grown = std::realloc(bytes_, capacity);
        if (grown == nullptr) {
            return false;
        }
        bytes_ = static_cast<unsigned char *>(grown);
        capacity_ = capacity;
        return true;
    }
    void clear() { *this = Buffer(); }

    unsigned char *data() const { return bytes_; }
    size_t size() const { return size_; }
    size_t room() const { return capacity_ - size_; }
    size_t capacity() const { return capacity_; }
    unsigned char *end() const { return bytes_ + size_; }
    void grow_by(size_t n) { size_ += n; }

  private:
    unsigned char *bytes_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

struct Entry {
    std::u16string name;  // as stored, folders without their trailing "/"
    bool folder = false;
    bool ok = false;
    DWORD attributes = 0;
    Buffer data;
};

struct Context {
    ~Context() { release(); }

    void release() {
        if (handle != nullptr) {
            archive_read_free(handle);
            handle = nullptr;
        }
        pending = nullptr;
        entries.clear();
        entries.shrink_to_fit();
        attributes.reset();
        held = 0;
    }

    archive *handle = nullptr;
    bool opened = false;
    bool dead = false;
    // The first header, read by Open to find a damaged end header early.
    archive_entry *pending = nullptr;
    std::vector<Entry> entries;
    // The files' attributes from the end header, in entry order; nullopt
    // when the header could not be read for them.
    std::optional<kqsetup::FileAttributes> attributes;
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

// libarchive converts UTF-16 names through the thread's locale; a program
// may run at "C", where a non-ASCII name cannot be converted.
class Utf8Locale {
  public:
    Utf8Locale() {
        static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (utf8 != static_cast<locale_t>(0)) {
            previous_ = uselocale(utf8);
        }
    }
    ~Utf8Locale() {
        if (previous_ != static_cast<locale_t>(0)) {
            uselocale(previous_);
        }
    }
    Utf8Locale(const Utf8Locale &) = delete;
    Utf8Locale &operator=(const Utf8Locale &) = delete;

  private:
    locale_t previous_ = static_cast<locale_t>(0);
};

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

// A reader over the bytes with its first header read; false when the
// archive cannot be read.
bool open_reader(Context &ctx, const void *data, size_t size) {
    ctx.release();
    ctx.dead = false;
    ctx.opened = false;
    ctx.folder.clear();
    ctx.path.clear();
    if (!has_signature(data, size) ||
        !end_header_fits(static_cast<const unsigned char *>(data), size)) {
        return false;
    }
    Utf8Locale locale;
    ctx.handle = archive_read_new();
    if (ctx.handle == nullptr) {
        return false;
    }
    if (archive_read_support_format_7zip(ctx.handle) != ARCHIVE_OK ||
        archive_read_open_memory(ctx.handle, data, size) != ARCHIVE_OK) {
        ctx.release();
        return false;
    }
    archive_entry *entry = nullptr;
    int rc = archive_read_next_header(ctx.handle, &entry);
    if (rc == ARCHIVE_EOF) {
        ctx.opened = true;
        ctx.dead = true;  // nothing left to read
        return true;
    }
    if (rc < ARCHIVE_WARN) {
        ctx.release();
        return false;
    }
    ctx.pending = entry;
    ctx.opened = true;
    ctx.attributes = kqsetup::read_7z_attributes(static_cast<const unsigned char *>(data), size,
                                                 g_unpack_cap.load(std::memory_order_relaxed));
    return true;
}

// What SetFileAttributesW takes of an entry's stored attributes (the rest
// are the folder bit and the Unix mode some archivers keep there).
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// The attributes to give the file of entry index: those the archive stores
// for it, with read-only also from a Unix mode without write bits.
DWORD file_attributes(const Context &ctx, size_t index, archive_entry *header) {
    DWORD attributes = (archive_entry_mode(header) & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : 0;
    if (ctx.attributes && index < ctx.attributes->size() && (*ctx.attributes)[index]) {
        attributes |= *(*ctx.attributes)[index] & kSettableAttributes;
    }
    return attributes;
}

bool is_separator(char16_t c) {
    return c == u'/' || c == u'\\';
}

// Reads the current entry's data into entry.data; 0 or a failure code.
HRESULT read_data(Context &ctx, archive_entry *header, Entry &entry) {
    const uint64_t cap = g_unpack_cap.load(std::memory_order_relaxed);
    Buffer &data = entry.data;
    // The header's size is only a hint: the buffer grows with the data.
    if (archive_entry_size_is_set(header) != 0 && archive_entry_size(header) > 0 &&
        !data.reserve(static_cast<size_t>(std::min<int64_t>(
            archive_entry_size(header), static_cast<int64_t>(kLargestFirstBuffer))))) {
        return kArchive7zWriteError;
    }
    unsigned char probe[16 * 1024];
    for (;;) {
        // A full buffer reads into a small probe first, so that an exact
        // hint never grows the buffer only to learn the data has ended.
        const bool full = data.room() == 0;
        unsigned char *into = full ? probe : data.end();
        la_ssize_t n = archive_read_data(ctx.handle, into, full ? sizeof probe : data.room());
        if (n == 0) {
            return 0;
        }
        if (n < 0) {
            if (n == ARCHIVE_FATAL) {
                ctx.dead = true;
            }
            return archive_errno(ctx.handle) == ENOMEM ? kArchive7zWriteError
                                                       : kArchive7zBadArchive;
        }
        const size_t got = static_cast<size_t>(n);
        if (ctx.held + data.size() + got > cap) {
            return kArchive7zWriteError;
        }
        if (full) {
            const size_t wanted = std::max({data.capacity() * 2, data.size() + got, kFirstBuffer});
            if (!data.reserve(wanted)) {
                return kArchive7zWriteError;
            }
            std::memcpy(data.end(), probe, got);
        }
        data.grow_by(got);
    }
}

// Decompresses one entry described by header into a new table entry.
HRESULT take_entry(Context &ctx, archive_entry *header) {
    ctx.entries.emplace_back();
    Entry &entry = ctx.entries.back();
    ctx.path = ctx.folder;
    const char *utf8 = archive_entry_pathname_utf8(header);
    if (utf8 == nullptr || !compat::is_valid_utf8(utf8)) {
        return kArchive7zBadArchive;
    }
    entry.name = compat::to_utf16(utf8);
    const mode_t type = archive_entry_filetype(header);
    entry.folder = type == AE_IFDIR;
    while (entry.folder && !entry.name.empty() && is_separator(entry.name.back())) {
        entry.name.pop_back();
    }
    ctx.path = ctx.folder + entry.name;
    if (!kqsetup::archive7z_name_is_safe(entry.name) || (!entry.folder && type != AE_IFREG)) {
        return kArchive7zBadArchive;
    }
    if (ctx.held + entry.name.size() * 2 > g_unpack_cap.load(std::memory_order_relaxed)) {
        return kArchive7zWriteError;
    }
    ctx.held += entry.name.size() * 2;
    if (!entry.folder) {
        entry.attributes = file_attributes(ctx, ctx.entries.size() - 1, header);
        HRESULT rc = read_data(ctx, header, entry);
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
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        wait_once();
        file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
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
        SetFileAttributesW(path.c_str(), entry.attributes);
    }
    return nullptr;
}

}  // namespace

namespace kqsetup {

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
    if (!ctx->opened || ctx->dead || ctx->handle == nullptr) {
        return 0;
    }
    Utf8Locale locale;
    archive_entry *header = ctx->pending;
    ctx->pending = nullptr;
    if (header == nullptr) {
        int rc = archive_read_next_header(ctx->handle, &header);
        if (rc == ARCHIVE_EOF) {
            ctx->dead = true;
            return 0;
        }
        if (rc < ARCHIVE_WARN) {
            // A header that cannot be read leaves no way to the next one.
            ctx->dead = true;
            return kArchive7zBadArchive;
        }
    }
    HRESULT rc = 0;
    try {
        rc = take_entry(*ctx, header);
    } catch (const std::bad_alloc &) {
        rc = kArchive7zWriteError;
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
                CreateDirectoryW(path.c_str(), nullptr);
                c = u'\\';
            }
            path.push_back(c);
        }
        if (entry.folder) {
            CreateDirectoryW(path.c_str(), nullptr);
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
