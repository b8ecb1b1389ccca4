#include "fs/peer_id.h"

#include <bit>

#include "util/module_path.h"
#include "kqwin32/windows.h"

namespace kq {

namespace {

constexpr std::string_view unknown_id = "FFFFFFFFFFFFFFFF";
constexpr std::string_view kind_alphabet = "12345689ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int id_buffer_size = 32;

using get_peer_id_fn = int (*)(char *buffer, int *length);

}  // namespace

std::string acquire_peerid(uint32_t kind, std::u16string_view library_path) {
    std::u16string path(library_path);
    if (path.empty()) {
        path = get_current_module_dir() + u"pidvault.dll";
    }
    // The library stays loaded: the id is asked for again later.
    HMODULE library = LoadLibraryW(path.c_str());
    if (library == nullptr) {
        return std::string(unknown_id);
    }
    auto get_peer_id = reinterpret_cast<get_peer_id_fn>(GetProcAddress(library, "get_peer_id"));
    if (get_peer_id == nullptr) {
        return std::string(unknown_id);
    }
    char buffer[id_buffer_size] = {};
    int length = id_buffer_size;
    // A length beyond the buffer would read past it; one below 16 has no
    // place for the kind mark.
    if (get_peer_id(buffer, &length) != 0 || length < static_cast<int>(unknown_id.size()) ||
        length > id_buffer_size) {
        return std::string(unknown_id);
    }
    std::string id(buffer, static_cast<size_t>(length));
    id[15] = kind_alphabet[static_cast<size_t>(std::bit_width(kind))];
    return id;
}

}  // namespace kq
