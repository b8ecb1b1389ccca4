// The 7z layer on arbitrary bytes: open (again in one slot, since slots are
// never freed), every entry to the end, close. Never a crash, a bounded walk,
// and every entry it accepts named below the output folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive7z.h"

// libarchive sizes some buffers from the archive's own claims (a coder's
// dictionary or model size): a claim beyond memory is an allocation that
// fails, which the layer reports as a bad archive. Let such allocations fail
// as they would outside the sanitizer instead of aborting; the RSS limit
// still bounds the memory actually used.
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1";
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    static std::string limit = "-malloc_limit_mb=1048576";
    static std::vector<char *> args;
    args.assign(*argv, *argv + *argc);
    args.push_back(limit.data());
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static DWORD slot = 0;
    static bool opened_once = false;
    if (!opened_once) {
        kqsetup::set_archive7z_unpack_cap(64u << 20);
    }
    HRESULT rc = Archive7zOpen(&slot, data, size, 0, opened_once ? 1 : 0);
    opened_once = true;
    if (rc != 0 && rc != kArchive7zBadArchive) {
        std::abort();
    }
    const std::u16string folder = u"C:\\out\\";
    if (rc == 0 && Archive7zSetOutputFolder(slot, folder.c_str(), folder.size()) != 0) {
        std::abort();
    }
    for (int i = 0;; ++i) {
        if (i > 1'000'000) {
            std::abort();  // the walk must end
        }
        const char16_t *path = nullptr;
        HRESULT entry = Archive7zExtractNext(slot, &path);
        if (path == nullptr) {
            if (entry != 0) {
                std::abort();
            }
            break;
        }
        std::u16string text(path);
        if (text.compare(0, folder.size(), folder) != 0) {
            std::abort();
        }
        if (entry == 0 && !kqsetup::archive7z_name_is_safe(text.substr(folder.size()))) {
            std::abort();
        }
        if (entry != 0 && entry != kArchive7zBadArchive && entry != kArchive7zWriteError) {
            std::abort();
        }
    }
    Archive7zClose(slot);
    return 0;
}
