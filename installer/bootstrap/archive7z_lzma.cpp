// The 7z reader over the LZMA SDK's C decoder (Windows): the archive
// database opened over a memory stream and a look-ahead reader, each file
// taken from the decoder's cache of one decompressed solid block.
#include <cstring>
#include <mutex>
#include <new>

#include "archive7z_reader.h"

extern "C" {
#include "7z.h"
#include "7zAlloc.h"
#include "7zCrc.h"
}

namespace kqsetup::archive7z {

namespace {

constexpr size_t kLookAhead = 1 << 14;
// A solid block is decompressed whole into one buffer: no larger block is
// tried, whatever a header claims (a 32-bit process could not hold it).
constexpr uint64_t kLargestBlock = uint64_t{1} << 30;
constexpr UInt32 kNoBlock = 0xFFFFFFFFu;
constexpr DWORD kUnixExtension = 0x8000;

const ISzAlloc kAlloc = {SzAlloc, SzFree};
const ISzAlloc kAllocTemp = {SzAllocTemp, SzFreeTemp};

// The archive's bytes as the decoder's seekable stream.
struct MemoryStream {
    ISeekInStream vt;
    const Byte *data;
    size_t size;
    size_t position;
};

SRes memory_read(ISeekInStreamPtr p, void *buf, size_t *size) {
    auto *stream = reinterpret_cast<MemoryStream *>(const_cast<ISeekInStream *>(p));
    const size_t left = stream->size - stream->position;
    const size_t n = *size < left ? *size : left;
    if (n != 0) {
        std::memcpy(buf, stream->data + stream->position, n);
    }
    stream->position += n;
    *size = n;
    return SZ_OK;
}

SRes memory_seek(ISeekInStreamPtr p, Int64 *pos, ESzSeek origin) {
    auto *stream = reinterpret_cast<MemoryStream *>(const_cast<ISeekInStream *>(p));
    Int64 base = 0;
    switch (origin) {
        case SZ_SEEK_SET:
            break;
        case SZ_SEEK_CUR:
            base = static_cast<Int64>(stream->position);
            break;
        case SZ_SEEK_END:
            base = static_cast<Int64>(stream->size);
            break;
        default:
            *pos = static_cast<Int64>(stream->position);
            return SZ_OK;
    }
    const Int64 target = base + *pos;
    if (target < 0 || static_cast<uint64_t>(target) > stream->size) {
        return SZ_ERROR_INPUT_EOF;
    }
    stream->position = static_cast<size_t>(target);
    *pos = target;
    return SZ_OK;
}

}  // namespace

struct Reader {
    MemoryStream stream{};
    CLookToRead2 look{};
    CSzArEx db{};
    bool db_open = false;
    // The decoder's cache: the solid block decompressed last.
    UInt32 block = kNoBlock;
    Byte *block_bytes = nullptr;
    size_t block_size = 0;
    UInt32 next = 0;
    UInt32 current = 0;
    bool dead = false;

    void drop_block() {
        ISzAlloc_Free(&kAlloc, block_bytes);
        block_bytes = nullptr;
        block_size = 0;
        block = kNoBlock;
    }

    ~Reader() {
        drop_block();
        if (db_open) {
            SzArEx_Free(&db, &kAlloc);
        }
        ISzAlloc_Free(&kAlloc, look.buf);
    }
};

Reader *reader_open(const void *data, size_t size) {
    static std::once_flag crc_table;
    std::call_once(crc_table, [] { CrcGenerateTable(); });
    Reader *reader = new (std::nothrow) Reader;
    if (reader == nullptr) {
        return nullptr;
    }
    reader->stream.vt.Read = memory_read;
    reader->stream.vt.Seek = memory_seek;
    reader->stream.data = static_cast<const Byte *>(data);
    reader->stream.size = size;
    LookToRead2_CreateVTable(&reader->look, False);
    reader->look.buf = static_cast<Byte *>(ISzAlloc_Alloc(&kAlloc, kLookAhead));
    reader->look.bufSize = kLookAhead;
    reader->look.realStream = &reader->stream.vt;
    LookToRead2_INIT(&reader->look);
    SzArEx_Init(&reader->db);
    if (reader->look.buf == nullptr ||
        SzArEx_Open(&reader->db, &reader->look.vt, &kAlloc, &kAllocTemp) != SZ_OK) {
        SzArEx_Free(&reader->db, &kAlloc);
        delete reader;
        return nullptr;
    }
    reader->db_open = true;
    return reader;
}

void reader_free(Reader *reader) {
    delete reader;
}

HRESULT reader_next(Reader &reader, Entry &entry) {
    if (reader.dead || reader.next >= reader.db.NumFiles) {
        return 1;
    }
    const UInt32 index = reader.current = reader.next++;
    const size_t length = SzArEx_GetFileNameUtf16(&reader.db, index, nullptr);
    if (length == 0) {
        return kArchive7zBadArchive;
    }
    entry.name.resize(length);
    SzArEx_GetFileNameUtf16(&reader.db, index, reinterpret_cast<UInt16 *>(entry.name.data()));
    entry.name.resize(std::char_traits<char16_t>::length(entry.name.c_str()));
    entry.folder = SzArEx_IsDir(&reader.db, index);
    if (!entry.folder && SzBitWithVals_Check(&reader.db.Attribs, index)) {
        const UInt32 stored = reader.db.Attribs.Vals[index];
        entry.attributes = stored & kSettableAttributes;
        // An archive made on a POSIX system keeps the mode in the high half.
        if ((stored & kUnixExtension) != 0 && ((stored >> 16) & 0222) == 0) {
            entry.attributes |= FILE_ATTRIBUTE_READONLY;
        }
    }
    return 0;
}

HRESULT reader_data(Reader &reader, Entry &entry, uint64_t room) {
    const CSzArEx &db = reader.db;
    const UInt32 index = reader.current;
    const UInt32 folder = db.FileToFolder[index];
    if (folder == kNoBlock) {
        return 0;  // an empty file
    }
    if (SzArEx_GetFileSize(&db, index) > room ||
        SzAr_GetFolderUnpackSize(&db.db, folder) > kLargestBlock) {
        return kArchive7zWriteError;
    }
    size_t offset = 0;
    size_t size = 0;
    SRes rc = SzArEx_Extract(&db, &reader.look.vt, index, &reader.block, &reader.block_bytes,
                             &reader.block_size, &offset, &size, &kAlloc, &kAllocTemp);
    if (rc != SZ_OK) {
        // The cache may hold a block that failed half-way: never reuse it.
        reader.drop_block();
        // Every other file of a damaged solid block would fail the same
        // way, each after decompressing the block again.
        if (db.FolderToFile[folder + 1] - db.FolderToFile[folder] > 1) {
            reader.dead = true;
        }
        return rc == SZ_ERROR_MEM ? kArchive7zWriteError : kArchive7zBadArchive;
    }
    if (size != 0) {
        if (!entry.data.reserve(size)) {
            return kArchive7zWriteError;
        }
        std::memcpy(entry.data.data(), reader.block_bytes + offset, size);
        entry.data.grow_by(size);
    }
    return 0;
}

// The SDK's database gives every entry's attributes: the end header reader
// never needs a compressed header unpacked here.
std::optional<std::vector<unsigned char>> unpack_first_entry(const std::vector<unsigned char> &,
                                                             uint64_t) {
    return std::nullopt;
}

}  // namespace kqsetup::archive7z
