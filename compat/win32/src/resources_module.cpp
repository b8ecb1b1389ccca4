// Resource look-ups on a module's file: the file is mapped read-only once
// and its trailer read; handles point into that cache.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "kqwin32/errors.h"
#include "kqwin32/machine.h"
#include "kqwin32/paths.h"
#include "kqwin32/text.h"
#include "resources_internal.h"

namespace compat {

namespace {

// The Win32 code EnumResourceNamesW sets when the callback returns FALSE to stop.
constexpr DWORD ERROR_RESOURCE_ENUM_USER_STOP = 15106;

// A file mapped read-only with its trailer (none when it has no valid one).
class MappedFile {
  public:
    // Returns null when the file cannot be opened, is not a regular file, or cannot be mapped. A
    // zero-length file gives an object with no data and no trailer, so has_resources() is false.
    // The descriptor is closed on every path, because the mapping stays valid without it.
    static std::shared_ptr<MappedFile> open(const std::string &host) {
        auto file = std::shared_ptr<MappedFile>(new MappedFile);
        int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return nullptr;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return nullptr;
        }
        file->size_ = static_cast<size_t>(st.st_size);
        if (file->size_ > 0) {
            void *map = ::mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, fd, 0);
            if (map == MAP_FAILED) {
                ::close(fd);
                return nullptr;
            }
            file->data_ = static_cast<const uint8_t *>(map);
            // The trailer is parsed once. Its entries vector lives as long as this object, and
            // HRSRC handles are addresses inside it.
            file->trailer_ = parse_resource_trailer(file->data_, file->size_);
        }
        ::close(fd);
        return file;
    }
    ~MappedFile() {
        if (data_ != nullptr) {
            ::munmap(const_cast<uint8_t *>(data_), size_);
        }
    }
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    bool has_resources() const { return trailer_.has_value(); }
    // Dereferences trailer_ without a check, so callers test has_resources() first, as module_file
    // does.
    const std::vector<ResourceEntry> &entries() const { return trailer_->entries; }
    const uint8_t *bytes(const ResourceEntry &e) const { return data_ + e.offset; }
    // A handle counts as this file's only if its address lies within this file's entries vector,
    // so a handle from another module's file is refused.
    bool owns(const ResourceEntry *e) const {
        return trailer_ && !trailer_->entries.empty() && e >= &trailer_->entries.front() &&
               e <= &trailer_->entries.back();
    }

  private:
    // Private, so open() is the only way to create one, and always inside a shared_ptr.
    MappedFile() = default;
    const uint8_t *data_ = nullptr;
    size_t size_ = 0;
    std::optional<ResourceTrailer> trailer_;
};

// Maps each host path to its mapping. A failed open is stored as null.
struct Cache {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<MappedFile>> files;
};

Cache &cache() {
    // Never deleted, so the cache stays usable during static destruction.
    static Cache *c = new Cache;
    return *c;
}

// Set by set_module_file_resolver. It is atomic so module_file can read it without taking the
// cache lock.
std::atomic<ModuleFileResolver> g_resolver{nullptr};

// Drops every cached mapping. Each one unmaps when its last shared_ptr goes away.
void forget_mapped_files() {
    std::lock_guard<std::mutex> lock(cache().mutex);
    cache().files.clear();
}

// The comma expression registers the reset hook during this file's static initialization and
// yields true.
[[maybe_unused]] const bool g_registered = (register_reset_hook(forget_mapped_files), true);

std::shared_ptr<MappedFile> mapped(const std::string &host) {
    std::lock_guard<std::mutex> lock(cache().mutex);
    // operator[] inserts an empty slot for an unseen host. Because a failed open leaves the slot
    // null, the next call for that host tries again.
    auto &slot = cache().files[host];
    if (!slot) {
        slot = MappedFile::open(host);
    }
    return slot;
}

// The module's file with resources; nothing (1812) when it has none.
std::shared_ptr<MappedFile> module_file(HMODULE module) {
    // A null module or the program instance maps the running executable. Any other handle needs
    // the resolver installed by set_module_file_resolver; with none set, host stays empty.
    std::optional<std::string> host;
    if (module == nullptr || module == program_instance()) {
        host = "/proc/self/exe";
    } else if (ModuleFileResolver resolver = g_resolver.load()) {
        host = resolver(module);
    }
    auto file = host ? mapped(*host) : nullptr;
    if (!file || !file->has_resources()) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    return file;
}

// Scans entries in directory order and returns the first match. An unset language matches any
// language. On failure the error names the deepest level reached: a type that exists with an
// unknown name gives ERROR_RESOURCE_NAME_NOT_FOUND, and a known type and name with no entry in
// that language gives ERROR_RESOURCE_LANG_NOT_FOUND.
const ResourceEntry *find(HMODULE module, LPCWSTR type, LPCWSTR name,
                          std::optional<WORD> language) {
    auto file = module_file(module);
    if (!file) {
        return nullptr;
    }
    auto type_key = ResourceKey::from_argument(type);
    auto name_key = ResourceKey::from_argument(name);
    if (!type_key || !name_key) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool type_seen = false;
    bool name_seen = false;
    for (const auto &entry : file->entries()) {
        if (!entry.type.matches(*type_key)) {
            continue;
        }
        type_seen = true;
        if (!entry.name.matches(*name_key)) {
            continue;
        }
        name_seen = true;
        if (!language || entry.language == *language) {
            return &entry;
        }
    }
    SetLastError(!type_seen   ? ERROR_RESOURCE_TYPE_NOT_FOUND
                 : !name_seen ? ERROR_RESOURCE_NAME_NOT_FOUND
                              : ERROR_RESOURCE_LANG_NOT_FOUND);
    return nullptr;
}

}  // namespace

void set_module_file_resolver(ModuleFileResolver resolver) {
    g_resolver.store(resolver);
}

std::optional<std::string> read_version_resource(const std::string &host) {
    // Not cached: any file may be asked for, and it may change between calls.
    auto file = MappedFile::open(host);
    // Returns a copy of the first entry whose type is the integer 16. The copy lets the mapping be
    // released when file goes out of scope.
    if (file && file->has_resources()) {
        for (const auto &entry : file->entries()) {
            if (!entry.type.is_name && entry.type.id == 16) {
                return std::string(reinterpret_cast<const char *>(file->bytes(entry)), entry.size);
            }
        }
    }
    return std::nullopt;
}

}  // namespace compat

// Takes the name before the type, the reverse of find's order. The handle is the entry's address
// inside the cached mapping.
HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
    return reinterpret_cast<HRSRC>(
        const_cast<compat::ResourceEntry *>(compat::find(hModule, lpType, lpName, std::nullopt)));
}

HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage) {
    // Language 0 is the neutral one: any language matches.
    std::optional<WORD> language;
    if (wLanguage != 0) {
        language = wLanguage;
    }
    return reinterpret_cast<HRSRC>(
        const_cast<compat::ResourceEntry *>(compat::find(hModule, lpType, lpName, language)));
}

// Resolves the module's file again and accepts the handle only if it points into that file's
// entries. The result points straight into the mapped bytes; nothing is copied.
HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo) {
    auto file = compat::module_file(hModule);
    const auto *entry = reinterpret_cast<const compat::ResourceEntry *>(hResInfo);
    if (!file || !file->owns(entry)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HGLOBAL>(const_cast<uint8_t *>(file->bytes(*entry)));
}

// The loaded handle already is the data pointer, so it is returned unchanged.
LPVOID LockResource(HGLOBAL hResData) {
    return reinterpret_cast<LPVOID>(hResData);
}

// Uses the same ownership check as LoadResource; a foreign handle gives 0 and
// ERROR_RESOURCE_DATA_NOT_FOUND.
DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo) {
    auto file = compat::module_file(hModule);
    const auto *entry = reinterpret_cast<const compat::ResourceEntry *>(hResInfo);
    if (!file || !file->owns(entry)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    return entry->size;
}

BOOL EnumResourceNamesW(HMODULE hModule, LPCWSTR lpType, ENUMRESNAMEPROCW lpEnumFunc,
                        LONG_PTR lParam) {
    auto file = compat::module_file(hModule);
    // module_file has already set the last error.
    if (!file) {
        return FALSE;
    }
    auto type = compat::ResourceKey::from_argument(lpType);
    if (!type || lpEnumFunc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Each name once, in directory order.
    std::vector<const compat::ResourceKey *> names;
    for (const auto &entry : file->entries()) {
        if (!entry.type.matches(*type)) {
            continue;
        }
        bool seen = false;
        // A linear scan using case-insensitive matches, so "Icon" and "ICON" are reported once. An
        // id and a name never merge.
        for (const auto *n : names) {
            seen = seen || n->matches(entry.name);
        }
        if (!seen) {
            names.push_back(&entry.name);
        }
    }
    if (names.empty()) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    for (const auto *name : names) {
        // The copy gives the callback a writable, NUL-terminated LPWSTR that stays valid only
        // until the next iteration.
        std::u16string text = name->name;
        LPWSTR arg = name->is_name ? text.data() : MAKEINTRESOURCEW(name->id);
        if (!lpEnumFunc(hModule, lpType, arg, lParam)) {
            SetLastError(compat::ERROR_RESOURCE_ENUM_USER_STOP);
            return FALSE;
        }
    }
    return TRUE;
}

// Strings live in blocks of 16: ID uID is in block uID/16+1 at index uID%16. For example, uID 35
// is in block 3 at index 3. IDs above 0xFFFF are refused.
int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
    if (lpBuffer == nullptr || cchBufferMax < 0 || uID > 0xFFFF) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    HRSRC found =
        FindResourceW(hInstance, MAKEINTRESOURCEW(static_cast<WORD>(uID / 16 + 1)), RT_STRING);
    if (found == nullptr) {
        if (cchBufferMax > 0) {
            lpBuffer[0] = 0;
        }
        return 0;
    }
    const auto *block = static_cast<const uint8_t *>(LockResource(LoadResource(hInstance, found)));
    size_t offset = 0;
    size_t units = 0;
    // A zero-length string counts as missing, the same as an absent block.
    if (block == nullptr ||
        !compat::locate_block_string(block, SizeofResource(hInstance, found), uID % 16, offset,
                                     units) ||
        units == 0) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        if (cchBufferMax > 0) {
            lpBuffer[0] = 0;
        }
        return 0;
    }
    const auto *text = reinterpret_cast<const char16_t *>(block + offset);
    if (cchBufferMax == 0) {
        // The caller gets a read-only pointer to the (unterminated) text.
        const char16_t *pointer = text;
        // lpBuffer is used as storage for a pointer, not for characters.
        std::memcpy(lpBuffer, &pointer, sizeof pointer);
        return static_cast<int>(units);
    }
    // One unit is kept for the terminator. A cchBufferMax of 1 copies nothing and writes only the
    // NUL. The return value is the number of units copied, not the string's full length.
    size_t n = std::min(units, static_cast<size_t>(cchBufferMax) - 1);
    std::memcpy(lpBuffer, text, n * sizeof(char16_t));
    lpBuffer[n] = 0;
    return static_cast<int>(n);
}

HICON LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName) {
    if (hInstance == nullptr) {
        // The system's icons: IDI_APPLICATION and its neighbours.
        auto id = reinterpret_cast<uintptr_t>(lpIconName);
        if (IS_INTRESOURCE(lpIconName) && id >= 32512 && id <= 32518) {
            return reinterpret_cast<HICON>(id);
        }
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // For a module, the icon handle is the group-icon entry's HRSRC itself, or null when find
    // fails.
    HRSRC found = FindResourceW(hInstance, lpIconName, RT_GROUP_ICON);
    return reinterpret_cast<HICON>(found);
}

BOOL DestroyIcon(HICON hIcon) {
    // Nothing is freed, because icons here are either entry handles or system ids. Only a null
    // handle gives FALSE.
    return hIcon != nullptr ? TRUE : FALSE;
}
