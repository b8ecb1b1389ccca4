// kqres: adds resources to a file's trailer, replacing any trailer it had.
//   kqres add FILE TYPE NAME DATA_FILE [LANGUAGE]
//   kqres version FILE a.b.c.d [PRODUCT a.b.c.d]
//   kqres string FILE ID TEXT
//   kqres list FILE
// TYPE and NAME are numbers (or "#n") or names. An entry with the same type,
// name and language is replaced. Exit codes: 0, 1 usage, 2 file error.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "kqwin32/resources.h"
#include "kqwin32/text.h"

namespace {

// Exit codes beside 0: kUsage for bad arguments, kFileError when a file cannot be read or written.
constexpr int kUsage = 1;
constexpr int kFileError = 2;

// Prints the command forms and returns kUsage, so each caller can return its result directly.
int usage() {
    std::fputs(
        "usage: kqres add FILE TYPE NAME DATA_FILE [LANGUAGE]\n"
        "       kqres version FILE a.b.c.d [a.b.c.d]\n"
        "       kqres string FILE ID TEXT\n"
        "       kqres list FILE\n",
        stderr);
    return kUsage;
}

bool read_all(const std::string &path, std::string &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    // The whole file is read as bytes; false when it cannot be opened or a hard read error occurs.
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The file's own bytes and its resources.
struct Image {
    // The bytes before the trailer, or the whole file when it has none.
    std::string base;
    std::vector<compat::ResourceBlob> blobs;
};

// Without a trailer the whole file becomes base with no blobs; otherwise each entry's bytes are
// copied out by offset and size and the old trailer is dropped, so save writes a fresh one.
Image load(const std::string &bytes) {
    Image image;
    auto trailer = compat::parse_resource_trailer(reinterpret_cast<const uint8_t *>(bytes.data()),
                                                  bytes.size());
    if (!trailer) {
        image.base = bytes;
        return image;
    }
    image.base = bytes.substr(0, trailer->start);
    for (const auto &e : trailer->entries) {
        image.blobs.push_back({e.type, e.name, e.language, bytes.substr(e.offset, e.size)});
    }
    return image;
}

// Names are kept in upper case, as resource compilers store them.
compat::ResourceKey stored(compat::ResourceKey key) {
    // Only names are folded; numeric ids pass unchanged.
    if (key.is_name) {
        key.name = compat::fold_case(key.name);
    }
    return key;
}

// Both keys are folded before the search, so "icon" and "ICON" find the same entry; a match on
// type, name and language is replaced in its place, anything else is appended.
void put(Image &image, compat::ResourceBlob blob) {
    blob.type = stored(blob.type);
    blob.name = stored(blob.name);
    for (auto &old : image.blobs) {
        if (old.type.matches(blob.type) && old.name.matches(blob.name) &&
            old.language == blob.language) {
            old = std::move(blob);
            return;
        }
    }
    image.blobs.push_back(std::move(blob));
}

// Rewrites path in place (same inode and mode: it may be running elsewhere).
bool save(const std::string &path, const Image &image) {
    // The trailer is built knowing base's length, the point where it begins in the new file.
    std::string out = image.base + compat::build_resource_trailer(image.base.size(), image.blobs);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    return static_cast<bool>(file);
}

bool parse_version(const char *text, WORD out[4]) {
    unsigned v[4];
    char tail;
    if (std::sscanf(text, "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        if (v[i] > 0xFFFF) {
            return false;
        }
        out[i] = static_cast<WORD>(v[i]);
    }
    return true;
}

std::string key_text(const compat::ResourceKey &key) {
    // Numeric keys print as decimal ids, named keys as UTF-8 text.
    return key.is_name ? compat::to_utf8(key.name) : std::to_string(key.id);
}

}  // namespace

int main(int argc, char **argv) {
    // Every command needs at least a command word and FILE.
    if (argc < 3) {
        return usage();
    }
    const std::string command = argv[1];
    const std::string path = argv[2];
    std::string bytes;
    // The file is read and its trailer parsed before the command is checked, so an unreadable file
    // gives kFileError even with a bad command.
    if (!read_all(path, bytes)) {
        std::fprintf(stderr, "kqres: cannot read %s\n", path.c_str());
        return kFileError;
    }
    Image image = load(bytes);
    // list prints type, name, language and byte count, tab-separated, and writes nothing back.
    if (command == "list" && argc == 3) {
        for (const auto &b : image.blobs) {
            std::printf("%s\t%s\t%u\t%zu\n", key_text(b.type).c_str(), key_text(b.name).c_str(),
                        b.language, b.bytes.size());
        }
        return 0;
    }
    if (command == "add" && (argc == 6 || argc == 7)) {
        auto type = compat::ResourceKey::from_text(compat::to_utf16(argv[3]));
        auto name = compat::ResourceKey::from_text(compat::to_utf16(argv[4]));
        // Base 0 accepts decimal, 0x hex or leading-0 octal; without LANGUAGE it is 0.
        unsigned long language = argc == 7 ? std::strtoul(argv[6], nullptr, 0) : 0;
        std::string data;
        if (!type || !name || language > 0xFFFF) {
            return usage();
        }
        if (!read_all(argv[5], data)) {
            std::fprintf(stderr, "kqres: cannot read %s\n", argv[5]);
            return kFileError;
        }
        put(image, {*type, *name, static_cast<WORD>(language), std::move(data)});
    } else if (command == "version" && (argc == 4 || argc == 5)) {
        WORD file_version[4];
        WORD product_version[4];
        if (!parse_version(argv[3], file_version) ||
            !parse_version(argc == 5 ? argv[4] : argv[3], product_version)) {
            return usage();
        }
        compat::ResourceKey type, name;
        // Type 16, name 1, language 0 is the version resource's slot; a previous one is replaced.
        type.id = 16;
        name.id = 1;
        put(image, {type, name, 0, compat::version_resource(file_version, product_version)});
    } else if (command == "string" && argc == 5) {
        char *end = nullptr;
        unsigned long id = std::strtoul(argv[3], &end, 10);
        if (end == argv[3] || *end != 0 || id > 0xFFFF) {
            return usage();
        }
        compat::ResourceKey type, name;
        type.id = 6;
        // String-table entries (type 6) hold 16 strings each: ID n lives in block n / 16 + 1 at
        // slot n % 16. Example: ID 35 goes to block 3, slot 3.
        name.id = static_cast<WORD>(id / 16 + 1);
        std::vector<std::u16string> strings(16);
        // An existing language-0 block is loaded so its other 15 strings survive; without one they
        // stay empty.
        for (const auto &b : image.blobs) {
            if (b.type.matches(type) && b.name.matches(name) && b.language == 0) {
                strings = compat::parse_string_block(b.bytes);
            }
        }
        strings[id % 16] = compat::to_utf16(argv[4]);
        put(image, {type, name, 0, compat::build_string_block(strings)});
    } else {
        return usage();
    }
    // The entry limit is checked before anything is written, so an over-full image leaves the file
    // untouched.
    if (image.blobs.size() > compat::kMaxResourceEntries || !save(path, image)) {
        std::fprintf(stderr, "kqres: cannot write %s\n", path.c_str());
        return kFileError;
    }
    return 0;
}
