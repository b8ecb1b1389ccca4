// LoadLibrary and friends over dlopen. A module handle is the module's load
// address, as on Windows; the program itself is compat::program_instance().
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "kqwin32/errors.h"
#include "kqwin32/machine.h"
#include "kqwin32/modules.h"
#include "kqwin32/paths.h"
#include "kqwin32/text.h"
#include "processes_internal.h"

namespace compat {

namespace {

// A function served by a pseudo module; GetProcAddress offers it only while os_version().major is
// at least min_os_major, and otherwise reports it as not found.
struct Export {
    FARPROC function;
    DWORD min_os_major;
};

// A DLL name answered without loading anything. loads counts LoadLibrary calls minus FreeLibrary
// calls, floored at zero, and GetModuleHandleW finds the module only while loads is above zero.
struct PseudoModule {
    const char16_t *name;
    HMODULE handle;
    int loads = 0;  // LoadLibrary count, for GetModuleHandleW
    std::map<std::string, Export> exports;
};

// A library loaded with dlopen, or one first seen through GetModuleHandleExW; for the latter dl
// stays null and loads stays 0, so FreeLibrary refuses it.
struct Loaded {
    std::string host;
    void *dl = nullptr;
    int loads = 0;
};

struct Modules {
    std::mutex mutex;
    std::vector<PseudoModule> pseudo;
    // Keyed by load address, which is also the HMODULE given out for the library.
    std::map<uintptr_t, Loaded> loaded;  // by load address
};

Modules &modules() {
    // Built once on first use and never destroyed. shell32 starts with no exports and gains them
    // only through register_module_export.
    static Modules *m = [] {
        auto *made = new Modules;
        // Addresses no library is loaded at.
        made->pseudo.push_back(
            {u"shell32.dll", reinterpret_cast<HMODULE>(uintptr_t{0x7C9C0000}), 0, {}});
        made->pseudo.push_back(
            {u"PSAPI.DLL", reinterpret_cast<HMODULE>(uintptr_t{0x76BB0000}), 0, {}});
        // The reference is taken after the last push_back, since another push could move the
        // vector's elements.
        auto &psapi = made->pseudo.back().exports;
        psapi["EnumProcesses"] = {reinterpret_cast<FARPROC>(&EnumProcesses), 0};
        psapi["EnumProcessModules"] = {reinterpret_cast<FARPROC>(&EnumProcessModules), 0};
        psapi["GetModuleBaseNameA"] = {reinterpret_cast<FARPROC>(&GetModuleBaseNameA), 0};
        return made;
    }();
    return *m;
}

PseudoModule *pseudo_by_name(Modules &m, std::u16string_view name) {
    for (auto &p : m.pseudo) {
        // Compared with the name exactly as given, without case; LoadLibraryW checks this before
        // find_library adds ".dll", so "psapi" alone does not match here.
        if (equal_without_case(name, p.name)) {
            return &p;
        }
    }
    return nullptr;
}

PseudoModule *pseudo_by_handle(Modules &m, HMODULE h) {
    for (auto &p : m.pseudo) {
        if (p.handle == h) {
            return &p;
        }
    }
    return nullptr;
}

uintptr_t load_address(void *dl) {
    link_map *map = nullptr;
    // 0 when the link map cannot be had; l_addr is the load bias, which for a library linked at
    // zero is its mapped base.
    if (dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        return 0;
    }
    return static_cast<uintptr_t>(map->l_addr);
}

std::string own_host_path() {
    char target[PATH_MAX];
    // readlink does not add a terminator, so only the n bytes it reports are used; on failure the
    // path is empty.
    ssize_t n = ::readlink("/proc/self/exe", target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

bool is_file(const std::string &host) {
    struct stat st;
    return ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The host file a library name means, or nothing (the last error set).
std::optional<std::string> find_library(std::u16string name) {
    // Only the leaf decides whether ".dll" is added, so a dot in a folder name does not count. For
    // example "lib\\foo" becomes "lib\\foo.dll", while "foo.bar" is kept.
    size_t slash = name.find_last_of(u"\\/");
    std::u16string leaf = slash == std::u16string::npos ? name : name.substr(slash + 1);
    if (leaf.find(u'.') == std::u16string::npos) {
        name += u".dll";
    }
    // A separator or drive colon makes the name a path, resolved once against the current folder.
    // Otherwise the search goes to the program folder and then the current folder, and the first
    // regular file found wins.
    if (name.find_first_of(u"\\/:") != std::u16string::npos) {
        // resolve_path has already set the last error when it fails.
        auto resolved = resolve_path(name);
        if (!resolved) {
            return std::nullopt;
        }
        if (!is_file(resolved->host)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return std::nullopt;
        }
        return resolved->host;
    }
    std::string program = own_host_path();
    // For example "/opt/app/bin/game" gives host_to_win32("/opt/app/bin"). When readlink failed,
    // program is empty, the substring is empty, and host_to_win32 takes that as the host working
    // folder.
    std::u16string program_dir = host_to_win32(program.substr(0, program.rfind('/')));
    for (const auto &dir : {program_dir, current_directory()}) {
        auto resolved = resolve_path(dir + u"\\" + name);
        if (resolved && is_file(resolved->host)) {
            return resolved->host;
        }
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return std::nullopt;
}

// The main program's load address (its first program header's mapping).
uintptr_t program_load_address() {
    uintptr_t base = 0;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *out) {
            // The lowest PT_LOAD address, added to dlpi_addr, gives where the program's first
            // segment is mapped; GetModuleHandleExW compares this with dladdr's dli_fbase.
            uintptr_t lowest = UINTPTR_MAX;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_vaddr < lowest) {
                    lowest = info->dlpi_phdr[i].p_vaddr;
                }
            }
            *static_cast<uintptr_t *>(out) = info->dlpi_addr + (lowest == UINTPTR_MAX ? 0 : lowest);
            // A non-zero return stops dl_iterate_phdr after this first entry.
            return 1;  // the first entry is the program
        },
        &base);
    return base;
}

}  // namespace

void register_module_export(std::u16string_view module, std::string_view name, FARPROC function,
                            DWORD min_os_major) {
    Modules &m = modules();
    std::lock_guard<std::mutex> lock(m.mutex);
    // A registration for an unknown module name is ignored, and a repeated export name replaces
    // the earlier function.
    if (PseudoModule *p = pseudo_by_name(m, module)) {
        p->exports[std::string(name)] = {function, min_os_major};
    }
}

}  // namespace compat

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
    if (lpLibFileName == nullptr || lpLibFileName[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    compat::Modules &m = compat::modules();
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        // Pseudo names are answered before any file search, so they never touch the file system.
        if (compat::PseudoModule *p = compat::pseudo_by_name(m, lpLibFileName)) {
            ++p->loads;
            return p->handle;
        }
    }
    // The search and dlopen run without the lock, so two threads loading one library can both
    // dlopen it; the later reference is dropped below.
    auto host = compat::find_library(lpLibFileName);
    if (!host) {
        return nullptr;
    }
    // RTLD_LOCAL keeps the library's symbols out of the global scope that RTLD_DEFAULT searches,
    // so they are reached through this handle.
    void *dl = dlopen(host->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) {
        // Every dlopen failure is reported as ERROR_BAD_EXE_FORMAT, whatever dlerror says.
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    uintptr_t base = compat::load_address(dl);
    std::lock_guard<std::mutex> lock(m.mutex);
    // operator[] makes an entry for a new address. An entry left by GetModuleHandleExW has loads
    // 0, so it takes this dl and host here. A second LoadLibraryW of the same file makes loads 2
    // and closes its own extra dlopen reference at once.
    auto &entry = m.loaded[base];
    if (entry.loads++ > 0) {
        dlclose(dl);  // one dlopen reference per module is enough
    } else {
        entry.host = *host;
        entry.dl = dl;
    }
    return reinterpret_cast<HMODULE>(base);
}

HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
    if (lpLibFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // An empty ANSI string still reaches LoadLibraryW, which rejects it there.
    return LoadLibraryW(compat::ansi_to_utf16(lpLibFileName).c_str());
}

BOOL FreeLibrary(HMODULE hLibModule) {
    compat::Modules &m = compat::modules();
    std::lock_guard<std::mutex> lock(m.mutex);
    // FreeLibrary on a pseudo module always succeeds, even when loads is already zero.
    if (compat::PseudoModule *p = compat::pseudo_by_handle(m, hLibModule)) {
        if (p->loads > 0) {
            --p->loads;
        }
        return TRUE;
    }
    auto it = m.loaded.find(reinterpret_cast<uintptr_t>(hLibModule));
    // Entries with a null dl came from GetModuleHandleExW and hold no reference of ours, so they
    // cannot be freed.
    if (it == m.loaded.end() || it->second.dl == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    // The last FreeLibrary closes the library and erases its entry; after that the handle is
    // unknown and GetProcAddress gives ERROR_MOD_NOT_FOUND.
    if (--it->second.loads == 0) {
        dlclose(it->second.dl);
        m.loaded.erase(it);
    }
    return TRUE;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    // Ordinals (values below 64 Ki) are not served.
    if (lpProcName == nullptr || reinterpret_cast<uintptr_t>(lpProcName) < 0x10000) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    compat::Modules &m = compat::modules();
    void *dl = nullptr;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        if (compat::PseudoModule *p = compat::pseudo_by_handle(m, hModule)) {
            // std::map on std::string makes the export lookup case-sensitive.
            auto it = p->exports.find(lpProcName);
            if (it != p->exports.end() && compat::os_version().major >= it->second.min_os_major) {
                return it->second.function;
            }
            SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
        // An entry from GetModuleHandleExW leaves dl null here, so unless the handle is null or
        // the program instance it ends in ERROR_MOD_NOT_FOUND.
        auto it = m.loaded.find(reinterpret_cast<uintptr_t>(hModule));
        if (it != m.loaded.end()) {
            dl = it->second.dl;
        }
    }
    // A null handle or the program instance searches the global scope.
    if (dl == nullptr && (hModule == nullptr || hModule == compat::program_instance())) {
        dl = RTLD_DEFAULT;
    }
    if (dl == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void *symbol = dlsym(dl, lpProcName);
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
    if (lpModuleName == nullptr) {
        return compat::program_instance();
    }
    compat::Modules &m = compat::modules();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (compat::PseudoModule *p = compat::pseudo_by_name(m, lpModuleName)) {
        // A pseudo module counts as present only after a LoadLibrary of it; otherwise the lookup
        // does not go on to the loaded libraries.
        if (p->loads > 0) {
            return p->handle;
        }
    } else {
        // The name must equal a loaded file's leaf without case, extension included, so "foo" does
        // not match "foo.dll". The map runs in address order, so with two equal leaves the lower
        // address wins.
        std::u16string_view name(lpModuleName);
        for (const auto &[base, entry] : m.loaded) {
            std::u16string leaf = compat::to_utf16(entry.host.substr(entry.host.rfind('/') + 1));
            if (compat::equal_without_case(leaf, name)) {
                return reinterpret_cast<HMODULE>(base);
            }
        }
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE *phModule) {
    // Only FROM_ADDRESS lookups are served. UNCHANGED_REFCOUNT is accepted but changes nothing,
    // because this call never changes a load count.
    constexpr DWORD kKnown =
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    if (phModule == nullptr || (dwFlags & ~kKnown) != 0 ||
        (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *phModule = nullptr;
    Dl_info info{};
    // lpModuleName is taken as an address inside some module, not as a name.
    if (dladdr(reinterpret_cast<const void *>(lpModuleName), &info) == 0 ||
        info.dli_fbase == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    // An address in the main program maps to program_instance(), the same handle
    // GetModuleHandleW(nullptr) gives.
    if (base == compat::program_load_address()) {
        *phModule = compat::program_instance();
        return TRUE;
    }
    compat::Modules &m = compat::modules();
    std::lock_guard<std::mutex> lock(m.mutex);
    // An unseen address gets an entry with loads 0 and dl null, so GetModuleFileNameW can name the
    // library later.
    auto &entry = m.loaded[base];
    if (entry.host.empty()) {
        // Loaded by the system loader (a linked library): known from now on,
        // without a reference of ours.
        char resolved[PATH_MAX];
        // Falls back to dli_fname when realpath fails.
        entry.host = ::realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
    }
    *phModule = reinterpret_cast<HMODULE>(base);
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    std::u16string path;
    if (hModule == nullptr || hModule == compat::program_instance()) {
        path = compat::own_program_path();
    } else {
        compat::Modules &m = compat::modules();
        std::lock_guard<std::mutex> lock(m.mutex);
        if (compat::PseudoModule *p = compat::pseudo_by_handle(m, hModule)) {
            // Pseudo modules are named as if they were files in the System32 folder.
            path = std::u16string(u"C:\\Windows\\System32\\") + p->name;
        } else if (auto it = m.loaded.find(reinterpret_cast<uintptr_t>(hModule));
                   it != m.loaded.end()) {
            path = compat::host_to_win32(it->second.host);
        } else {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
    }
    // The buffer is checked only after the lookup, so an unknown module gives ERROR_MOD_NOT_FOUND
    // even when no buffer is passed.
    if (lpFilename == nullptr || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The terminator needs room, so a path of 8 characters with nSize 8 is also cut: 7 characters
    // and a NUL are written, and the result is 8 with ERROR_INSUFFICIENT_BUFFER.
    if (path.size() >= nSize) {
        std::copy_n(path.begin(), nSize - 1, lpFilename);
        lpFilename[nSize - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::copy(path.begin(), path.end(), lpFilename);
    lpFilename[path.size()] = 0;
    // A full copy clears the last error and returns the length without the terminator.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}
