// What the 7z layer's common part (slots, names, writing) needs from a
// decoder: a reader over an archive in memory that describes its entries in
// order and decompresses the one just described. archive7z_libarchive.cpp
// (Linux) and archive7z_lzma.cpp (Windows, the LZMA SDK's decoder) are the
// two; the build picks one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive7z.h"

namespace kqsetup::archive7z {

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
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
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
    std::u16string name;  // as stored
    bool folder = false;
    bool ok = false;
    DWORD attributes = 0;  // FILE_ATTRIBUTE_* to set after writing, 0 for none
    Buffer data;
};

// The attributes a file may be given back (read-only, hidden, system,
// archive, normal, temporary, offline, not indexed).
constexpr DWORD kSettableAttributes = 0x3127;

// The most bytes one archive may unpack to (set_archive7z_unpack_cap).
uint64_t unpack_cap();

struct Reader;

// The first entry of a whole archive in memory, at most cap bytes of it;
// nullopt when it cannot be read. The end header reader unpacks a
// compressed end header this way (archive7z_header.cpp).
std::optional<std::vector<unsigned char>> unpack_first_entry(
    const std::vector<unsigned char> &archive, uint64_t cap);

// A reader over size bytes whose signature and end header were checked;
// nullptr when the archive cannot be read. The bytes outlive the reader.
Reader *reader_open(const void *data, size_t size);
void reader_free(Reader *reader);

// Describes the next entry in entry (name, folder, attributes): 0; 1 after
// the last one; kArchive7zBadArchive when it cannot be read (entry.name may
// then be empty). A file that is neither a regular file nor a folder is
// described and fails.
HRESULT reader_next(Reader &reader, Entry &entry);

// Decompresses the file entry just described into entry.data, holding at
// most room bytes: 0, kArchive7zWriteError (out of memory or room) or
// kArchive7zBadArchive. After a failure that leaves no way to the next
// entry, reader_next reports the end.
HRESULT reader_data(Reader &reader, Entry &entry, uint64_t room);

}  // namespace kqsetup::archive7z
