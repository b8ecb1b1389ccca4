// Walks the 7z end header far enough to reach the file list's attributes.
// Every count is checked against the bytes left before anything is sized
// from it; anything unexpected gives nullopt, and the caller keeps what
// libarchive reports.
#include "archive7z_header.h"

#include "archive7z_reader.h"

#include <cstring>

namespace kqsetup {

namespace {

// The fixed header before everything else; the offsets used here are 12 for the end header's
// offset, 20 for its length, 28 for its CRC and 8 for the CRC of bytes 12 to 31.
constexpr size_t kSignatureHeaderSize = 32;
// Bounds each count read with small(), so a folder totals at most 64 × 64 = 4096 inputs or outputs
// and the sums in folder() cannot overflow.
constexpr uint64_t kMostCoderItems = 64;  // coders and streams of one folder
// Caps the unpacking loop in read_7z_attributes; a header still encoded after this many rounds
// fails in files_attributes, which wants kHeader first.
constexpr int kMostEncodings = 4;         // an encoded header inside an encoded header...

// Property ids as they appear, one byte each, in the end header's byte stream.
enum : uint8_t {
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kAdditionalStreamsInfo = 0x03,
    kMainStreamsInfo = 0x04,
    kFilesInfo = 0x05,
    kPackInfo = 0x06,
    kUnpackInfo = 0x07,
    kSubStreamsInfo = 0x08,
    kSize = 0x09,
    kCrc = 0x0A,
    kFolder = 0x0B,
    kCodersUnpackSize = 0x0C,
    kNumUnpackStream = 0x0D,
    kName = 0x11,
    kAttributes = 0x15,
    kEncodedHeader = 0x17,
};

// Bitwise CRC-32 with the reflected polynomial, all-ones start and final inversion; 0u - (crc &
// 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is xored in only
// then.
uint32_t crc32(const unsigned char *data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// Byte 0 ends up least significant because the loop shifts in from byte 7 down; bytes 01 00 00 00
// 00 00 00 00 give 1.
uint64_t le64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// Writes the low bytes of v little-endian over out[at] onwards; out must already hold at + bytes
// entries.
void put_le(std::vector<unsigned char> &out, size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
    }
}

// A cursor over [p_, end_) in which every read checks the bytes left. Copying a Reader snapshots
// its position, which unpack_header relies on.
class Reader {
  public:
    Reader(const unsigned char *p, const unsigned char *end) : p_(p), end_(end) {}

    const unsigned char *at() const { return p_; }
    uint64_t left() const { return static_cast<uint64_t>(end_ - p_); }

    // At the end it returns false and leaves the cursor where it was.
    bool byte(uint8_t *out) {
        if (p_ >= end_) {
            return false;
        }
        *out = *p_++;
        return true;
    }

    // The 7z variable-length number: the first byte's leading one bits count
    // the bytes that follow.
    bool number(uint64_t *out) {
        uint8_t first = 0;
        if (!byte(&first)) {
            return false;
        }
        uint64_t value = 0;
        uint8_t mask = 0x80;
        for (int i = 0; i < 8; ++i, mask >>= 1) {
            if ((first & mask) == 0) {
                *out = value | (uint64_t{first & (mask - 1u)} << (8 * i));
                return true;
            }
            uint8_t next = 0;
            if (!byte(&next)) {
                return false;
            }
            value |= uint64_t{next} << (8 * i);
        }
        *out = value;
        return true;
    }

    // A count of things that take at least one byte each further on.
    bool count(uint64_t *out) { return number(out) && *out <= left(); }
    bool small(uint64_t *out) { return number(out) && *out <= kMostCoderItems; }

    // On failure the cursor does not move.
    bool skip(uint64_t bytes) {
        if (bytes > left()) {
            return false;
        }
        p_ += bytes;
        return true;
    }

    // A bit vector of n items, most significant bit first, or "all defined".
    bool defined_bits(uint64_t n, std::vector<bool> *out) {
        uint8_t all = 0;
        if (!byte(&all) || (all == 0 && (n + 7) / 8 > left())) {
            return false;
        }
        out->assign(n, all != 0);
        for (uint64_t i = 0; all == 0 && i < n; i += 8) {
            uint8_t bits = 0;
            if (!byte(&bits)) {
                return false;
            }
            for (uint64_t k = 0; k < 8 && i + k < n; ++k) {
                (*out)[i + k] = (bits & (0x80 >> k)) != 0;
            }
        }
        return true;
    }

    // Skips one 4-byte CRC for each item whose bit is set.
    bool digests(uint64_t n, std::vector<bool> *defined) {
        if (!defined_bits(n, defined)) {
            return false;
        }
        uint64_t present = 0;
        for (bool d : *defined) {
            present += d ? 1 : 0;
        }
        return skip(present * 4);
    }

    // *position is where the packed streams start after the signature header. The kSize lists are
    // summed into *packed, and a sum that would wrap is refused. CRC lists are skipped. Any other
    // id fails.
    bool pack_info(uint64_t *position, uint64_t *packed) {
        uint64_t streams = 0;
        if (!number(position) || !count(&streams)) {
            return false;
        }
        *packed = 0;
        for (;;) {
            uint8_t id = 0;
            std::vector<bool> ignored;
            if (!byte(&id)) {
                return false;
            }
            if (id == kEnd) {
                return true;
            }
            if (id == kSize) {
                for (uint64_t i = 0; i < streams; ++i) {
                    uint64_t size = 0;
                    if (!number(&size) || size > UINT64_MAX - *packed) {
                        return false;
                    }
                    *packed += size;
                }
            } else if (id != kCrc || !digests(streams, &ignored)) {
                return false;
            }
        }
    }

    // One folder's coders; *outputs is the number of its unpack sizes.
    bool folder(uint64_t *outputs) {
        uint64_t coders = 0;
        uint64_t in_total = 0;
        uint64_t out_total = 0;
        if (!small(&coders) || coders == 0) {
            return false;
        }
        for (uint64_t c = 0; c < coders; ++c) {
            uint8_t flags = 0;
            uint64_t in = 1;
            uint64_t out = 1;
            uint64_t properties = 0;
            if (!byte(&flags) || (flags & 0x80) != 0 || !skip(flags & 0x0F) ||
                ((flags & 0x10) != 0 && (!small(&in) || !small(&out))) ||
                ((flags & 0x20) != 0 && (!number(&properties) || !skip(properties)))) {
                return false;
            }
            in_total += in;
            out_total += out;
        }
        // An in_total + 1 below out_total would make the packed-stream count below negative.
        if (out_total == 0 || in_total + 1 < out_total) {
            return false;
        }
        uint64_t ignored = 0;
        for (uint64_t b = 0; b + 1 < out_total; ++b) {  // bind pairs
            if (!number(&ignored) || !number(&ignored)) {
                return false;
            }
        }
        const uint64_t packed = in_total - (out_total - 1);
        for (uint64_t i = 0; packed > 1 && i < packed; ++i) {
            if (!number(&ignored)) {
                return false;
            }
        }
        *outputs = out_total;
        return true;
    }

    // *unpacked (optional) gets the sum of every folder's output sizes.
    bool unpack_info(std::vector<bool> *folder_crcs, uint64_t *unpacked = nullptr) {
        uint8_t id = 0;
        uint8_t external = 0;
        uint64_t folders = 0;
        if (!byte(&id) || id != kFolder || !count(&folders) || !byte(&external) || external != 0) {
            return false;
        }
        uint64_t sizes = 0;
        for (uint64_t f = 0; f < folders; ++f) {
            uint64_t outputs = 0;
            if (!folder(&outputs)) {
                return false;
            }
            sizes += outputs;
        }
        if (!byte(&id) || id != kCodersUnpackSize) {
            return false;
        }
        uint64_t total = 0;
        for (uint64_t i = 0; i < sizes; ++i) {
            uint64_t size = 0;
            if (!number(&size)) {
                return false;
            }
            // Saturates at UINT64_MAX instead of wrapping, so a huge claim still exceeds the cap
            // in end_header_fits.
            total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
        }
        if (unpacked != nullptr) {
            *unpacked = total;
        }
        folder_crcs->assign(folders, false);
        for (;;) {
            if (!byte(&id)) {
                return false;
            }
            if (id == kEnd) {
                return true;
            }
            if (id != kCrc || !digests(folders, folder_crcs)) {
                return false;
            }
        }
    }

    // Each folder holds one stream unless kNumUnpackStream says otherwise. kSize lists n − 1 sizes
    // per folder, the last being implied. A kSize that comes before kNumUnpackStream therefore
    // reads nothing.
    bool substreams_info(const std::vector<bool> &folder_crcs) {
        std::vector<uint64_t> streams(folder_crcs.size(), 1);
        for (;;) {
            uint8_t id = 0;
            uint64_t ignored = 0;
            if (!byte(&id)) {
                return false;
            }
            if (id == kEnd) {
                return true;
            }
            if (id == kNumUnpackStream) {
                for (uint64_t &n : streams) {
                    if (!count(&n)) {
                        return false;
                    }
                }
            } else if (id == kSize) {
                for (uint64_t n : streams) {
                    for (uint64_t i = 1; i < n; ++i) {
                        if (!number(&ignored)) {
                            return false;
                        }
                    }
                }
            } else if (id == kCrc) {
                uint64_t unknown = 0;
                for (size_t f = 0; f < streams.size(); ++f) {
                    // A folder with a single stream and a folder CRC needs no stream CRC. With
                    // folder_crcs {true, false} and streams {1, 3}, unknown is 0 + 3 = 3.
                    unknown += streams[f] == 1 && folder_crcs[f] ? 0 : streams[f];
                }
                std::vector<bool> defined;
                if (unknown > left() * 8 || !digests(unknown, &defined)) {
                    return false;
                }
            } else {
                return false;
            }
        }
    }

    // folder_crcs is shared across sections, so an UnpackInfo must come before SubStreamsInfo;
    // otherwise the substreams see no folders.
    bool skip_streams_info() {
        std::vector<bool> folder_crcs;
        for (;;) {
            uint8_t id = 0;
            uint64_t position = 0;
            uint64_t packed = 0;
            if (!byte(&id)) {
                return false;
            }
            if (id == kEnd) {
                return true;
            }
            bool ok = id == kPackInfo         ? pack_info(&position, &packed)
                      : id == kUnpackInfo     ? unpack_info(&folder_crcs)
                      : id == kSubStreamsInfo ? substreams_info(folder_crcs)
                                              : false;
            if (!ok) {
                return false;
            }
        }
    }

    // The attributes of the file list of a plain header.
    std::optional<FileAttributes> files_attributes() {
        uint8_t id = 0;
        if (!byte(&id) || id != kHeader || !byte(&id)) {
            return std::nullopt;
        }
        if (id == kArchiveProperties) {
            for (;;) {
                uint64_t size = 0;
                if (!byte(&id)) {
                    return std::nullopt;
                }
                if (id == kEnd) {
                    break;
                }
                if (!number(&size) || !skip(size)) {
                    return std::nullopt;
                }
            }
            if (!byte(&id)) {
                return std::nullopt;
            }
        }
        // Additional streams info is accepted only before main streams info. The other order falls
        // through to the FilesInfo check and fails.
        for (uint8_t streams : {kAdditionalStreamsInfo, kMainStreamsInfo}) {
            if (id == streams && (!skip_streams_info() || !byte(&id))) {
                return std::nullopt;
            }
        }
        if (id == kEnd) {
            return FileAttributes{};
        }
        uint64_t files = 0;
        if (id != kFilesInfo || !count(&files)) {
            return std::nullopt;
        }
        // Files with no defined attribute keep the value out was built with.
        FileAttributes out(files);
        for (;;) {
            uint64_t size = 0;
            if (!byte(&id)) {
                return std::nullopt;
            }
            if (id == kEnd) {
                return out;
            }
            if (!number(&size) || size > left()) {
                return std::nullopt;
            }
            if (id == kAttributes) {
                // A reader confined to this property's declared size, so a malformed attribute
                // list cannot read into the next property.
                Reader property(p_, p_ + size);
                std::vector<bool> defined;
                uint8_t external = 0;
                if (!property.defined_bits(files, &defined) || !property.byte(&external) ||
                    external != 0) {
                    return std::nullopt;
                }
                for (uint64_t i = 0; i < files; ++i) {
                    if (!defined[i]) {
                        continue;
                    }
                    if (property.left() < 4) {
                        return std::nullopt;
                    }
                    const unsigned char *v = property.at();
                    // Each defined attribute is a little-endian 32-bit value.
                    out[i] = uint32_t{v[0]} | uint32_t{v[1]} << 8 | uint32_t{v[2]} << 16 |
                             uint32_t{v[3]} << 24;
                    // This skip cannot fail: left() was checked to be at least 4 just above.
                    property.skip(4);
                }
            }
            // The outer cursor always moves by the declared size, whatever the sub-reader
            // consumed. It cannot fail, since size was checked against left().
            skip(size);
        }
    }

  private:
    const unsigned char *p_;
    const unsigned char *end_;
};

// An encoded end header is a streams description of its own packed bytes.
// libarchive unpacks it as the one file of a small archive that carries
// those bytes and that description; the file's content is the plain header.
std::optional<std::vector<unsigned char>> unpack_header(const unsigned char *data, size_t size,
                                                        const unsigned char *header, size_t length,
                                                        uint64_t cap) {
    Reader r(header + 1, header + length);
    uint8_t id = 0;
    uint64_t position = 0;
    uint64_t packed = 0;
    if (!r.byte(&id) || id != kPackInfo) {
        return std::nullopt;
    }
    // position is read on a copy so that rest points at the stored streams count. The new PackInfo
    // writes its own position 0 and reuses the stored bytes from the count onwards.
    Reader after_position = r;
    if (!after_position.number(&position) || !r.pack_info(&position, &packed)) {
        return std::nullopt;
    }
    const unsigned char *rest = after_position.at();  // the streams count onwards, as stored
    std::vector<bool> folder_crcs;
    if (!r.byte(&id) || id != kUnpackInfo || !r.unpack_info(&folder_crcs)) {
        return std::nullopt;
    }
    const unsigned char *unpack_end = r.at();
    const uint64_t room = size - kSignatureHeaderSize;
    // The packed bytes must lie inside the outer archive after its signature header.
    if (position > room || packed > room - position) {
        return std::nullopt;
    }
    // One file named "h": the name property is 5 bytes, an external flag 0 then UTF-16LE "h" and
    // its terminator. The first kEnd closes the file properties, the second the header.
    const unsigned char files[] = {kFilesInfo, 1, kName, 5, 0, 'h', 0, 0, 0, kEnd, kEnd};
    std::vector<unsigned char> plain = {kHeader, kMainStreamsInfo, kPackInfo, 0};
    // When the encoded header ends right after UnpackInfo, the empty substreams section and the
    // End closing the streams info are added. Otherwise the stored tail, which includes its own
    // closing End, is copied whole.
    if (r.byte(&id) && id == kEnd) {
        // libarchive wants the substreams section, empty as it may be.
        plain.insert(plain.end(), rest, unpack_end);
        plain.insert(plain.end(), {kSubStreamsInfo, kEnd, kEnd});
    } else {
        plain.insert(plain.end(), rest, header + length);
    }
    plain.insert(plain.end(), files, files + sizeof files);

    // Version 0.4 after the copied signature. The packed stream comes right after these 32 bytes,
    // so the new end header's offset is packed.
    std::vector<unsigned char> archive(kSignatureHeaderSize);
    std::memcpy(archive.data(), data, 6);
    archive[6] = 0;
    archive[7] = 4;
    put_le(archive, 12, packed, 8);
    put_le(archive, 20, plain.size(), 8);
    put_le(archive, 28, crc32(plain.data(), plain.size()), 4);
    // The start-header CRC covers bytes 12 to 31 and so is computed after the other three fields
    // are written.
    put_le(archive, 8, crc32(archive.data() + 12, 20), 4);
    const unsigned char *stream = data + kSignatureHeaderSize + position;
    archive.insert(archive.end(), stream, stream + packed);
    archive.insert(archive.end(), plain.begin(), plain.end());

    return archive7z::unpack_first_entry(archive, cap);
}

}  // namespace

// A plain end header claims 0 because nothing must be unpacked to read it. An encoded one claims
// the saturated sum of its unpack sizes, which end_header_fits compares with the cap. It returns
// nullopt on empty or malformed input.
std::optional<uint64_t> end_header_claim(const unsigned char *header, size_t length) {
    Reader r(header, header + length);
    uint8_t id = 0;
    uint64_t position = 0;
    uint64_t packed = 0;
    uint64_t unpacked = 0;
    std::vector<bool> folder_crcs;
    if (!r.byte(&id)) {
        return std::nullopt;
    }
    if (id != kEncodedHeader) {
        return 0;
    }
    if (!r.byte(&id) || (id == kPackInfo && (!r.pack_info(&position, &packed) || !r.byte(&id)))) {
        return std::nullopt;
    }
    if (id != kUnpackInfo) {
        return 0;  // nothing to unpack: libarchive refuses it
    }
    if (!r.unpack_info(&folder_crcs, &unpacked)) {
        return std::nullopt;
    }
    return unpacked;
}

std::optional<FileAttributes> read_7z_attributes(const unsigned char *data, size_t size,
                                                 uint64_t cap) {
    if (data == nullptr || size < kSignatureHeaderSize) {
        return std::nullopt;
    }
    const uint64_t offset = le64(data + 12);
    const uint64_t length = le64(data + 20);
    const uint64_t room = size - kSignatureHeaderSize;
    // The same location check as end_header_fits, with a zero length refused as well.
    if (offset > room || length > room - offset || length == 0) {
        return std::nullopt;
    }
    const unsigned char *header = data + kSignatureHeaderSize + offset;
    std::vector<unsigned char> unpacked;
    size_t header_size = static_cast<size_t>(length);
    // Each round replaces header with the bytes just unpacked. unpacked owns them, so header stays
    // valid only until the next move into it.
    for (int i = 0; i < kMostEncodings && header_size > 0 && header[0] == kEncodedHeader; ++i) {
        std::optional<std::vector<unsigned char>> next =
            unpack_header(data, size, header, header_size, cap);
        if (!next || next->empty()) {
            return std::nullopt;
        }
        unpacked = std::move(*next);
        header = unpacked.data();
        header_size = unpacked.size();
    }
    return Reader(header, header + header_size).files_attributes();
}

}  // namespace kqsetup
