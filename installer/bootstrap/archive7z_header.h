// What the 7z layer reads of an archive's end header itself: the size a
// compressed one claims, and the files' Windows attributes, of which
// libarchive keeps only read-only and the folder bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kqsetup {

// An archive file's attributes, when the archive defines them.
using FileAttributes = std::vector<std::optional<uint32_t>>;

// The unpacked size an encoded (compressed) end header claims, 0 for a
// plain one; nullopt when unreadable. libarchive allocates that much and
// unpacks into it before it looks at anything else, so a few hundred bytes
// could otherwise claim gigabytes.
std::optional<uint64_t> end_header_claim(const unsigned char *header, size_t length);

// One entry per file of the end header's file list, in its order (the order
// libarchive gives the entries); nullopt when the header cannot be read. A
// compressed end header is unpacked through libarchive, at most cap bytes.
std::optional<FileAttributes> read_7z_attributes(const unsigned char *data, size_t size,
                                                 uint64_t cap);

}  // namespace kqsetup
