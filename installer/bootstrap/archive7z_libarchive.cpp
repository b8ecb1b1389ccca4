// The 7z reader over libarchive (Linux): a reader over the caller's bytes
// whose first header is read at open, so that a damaged end header fails
// there.
#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "archive7z_header.h"
#include "archive7z_reader.h"
#include "kqwin32/files.h"
#include "kqwin32/text.h"

namespace kqsetup::archive7z {

namespace {

constexpr size_t kFirstBuffer = 64 * 1024;
constexpr size_t kLargestFirstBuffer = 16 * 1024 * 1024;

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

}  // namespace

struct Reader {
    ~Reader() {
        if (handle != nullptr) {
            archive_read_free(handle);
        }
    }

    archive *handle = nullptr;
    // The header of the entry described last, or the first one read by open.
    archive_entry *header = nullptr;
    bool pending = false;
    bool dead = false;
    // libarchive keeps only read-only of an entry's attributes: the rest
    // come from the end header's file list, in entry order (nullopt when it
    // could not be read for them).
    std::optional<kqsetup::FileAttributes> attributes;
    size_t index = 0;  // of the entry described next
};

Reader *reader_open(const void *data, size_t size) {
    Utf8Locale locale;
    Reader *reader = new (std::nothrow) Reader;
    if (reader == nullptr) {
        return nullptr;
    }
    reader->handle = archive_read_new();
    if (reader->handle == nullptr ||
        archive_read_support_format_7zip(reader->handle) != ARCHIVE_OK ||
        archive_read_open_memory(reader->handle, data, size) != ARCHIVE_OK) {
        delete reader;
        return nullptr;
    }
    int rc = archive_read_next_header(reader->handle, &reader->header);
    if (rc == ARCHIVE_EOF) {
        reader->dead = true;  // nothing left to read
        return reader;
    }
    if (rc < ARCHIVE_WARN) {
        delete reader;
        return nullptr;
    }
    reader->pending = true;
    reader->attributes =
        kqsetup::read_7z_attributes(static_cast<const unsigned char *>(data), size, unpack_cap());
    return reader;
}

void reader_free(Reader *reader) {
    delete reader;
}

HRESULT reader_next(Reader &reader, Entry &entry) {
    if (reader.dead) {
        return 1;
    }
    Utf8Locale locale;
    if (!reader.pending) {
        int rc = archive_read_next_header(reader.handle, &reader.header);
        if (rc == ARCHIVE_EOF) {
            reader.dead = true;
            return 1;
        }
        if (rc < ARCHIVE_WARN) {
            // A header that cannot be read leaves no way to the next one.
            reader.dead = true;
            return kArchive7zBadArchive;
        }
    }
    reader.pending = false;
    const char *utf8 = archive_entry_pathname_utf8(reader.header);
    if (utf8 == nullptr || !compat::is_valid_utf8(utf8)) {
        return kArchive7zBadArchive;
    }
    entry.name = compat::to_utf16(utf8);
    const mode_t type = archive_entry_filetype(reader.header);
    entry.folder = type == AE_IFDIR;
    const size_t index = reader.index++;
    if (!entry.folder && (archive_entry_mode(reader.header) & 0222) == 0) {
        entry.attributes = FILE_ATTRIBUTE_READONLY;
    }
    if (!entry.folder && reader.attributes && index < reader.attributes->size() &&
        (*reader.attributes)[index]) {
        entry.attributes |= *(*reader.attributes)[index] & kSettableAttributes;
    }
    return entry.folder || type == AE_IFREG ? 0 : kArchive7zBadArchive;
}

HRESULT reader_data(Reader &reader, Entry &entry, uint64_t room) {
    Buffer &data = entry.data;
    archive_entry *header = reader.header;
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
        la_ssize_t n = archive_read_data(reader.handle, into, full ? sizeof probe : data.room());
        if (n == 0) {
            return 0;
        }
        if (n < 0) {
            if (n == ARCHIVE_FATAL) {
                reader.dead = true;
            }
            return archive_errno(reader.handle) == ENOMEM ? kArchive7zWriteError
                                                          : kArchive7zBadArchive;
        }
        const size_t got = static_cast<size_t>(n);
        if (data.size() + got > room) {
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

std::optional<std::vector<unsigned char>> unpack_first_entry(
    const std::vector<unsigned char> &archive, uint64_t cap) {
    std::optional<std::vector<unsigned char>> out;
    archive_entry *entry = nullptr;
    struct archive *reader = archive_read_new();
    if (reader != nullptr && archive_read_support_format_7zip(reader) == ARCHIVE_OK &&
        archive_read_open_memory(reader, archive.data(), archive.size()) == ARCHIVE_OK &&
        archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
        std::vector<unsigned char> bytes;
        unsigned char piece[16 * 1024];
        la_ssize_t n = 0;
        while ((n = archive_read_data(reader, piece, sizeof piece)) > 0 &&
               bytes.size() + static_cast<size_t>(n) <= cap) {
            bytes.insert(bytes.end(), piece, piece + n);
        }
        if (n == 0) {
            out = std::move(bytes);
        }
    }
    archive_read_free(reader);
    return out;
}

}  // namespace kqsetup::archive7z
