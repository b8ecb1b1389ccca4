// The files mini_unzip writes: the target folder and the entries' files,
// through the platform's calls. Paths are the platform's own (UTF-8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mini_unzip {

// The target folder, as the programs name it and as the platform opens it.
struct Target {
    std::u16string win;
    std::string path;
};

// The folder, when it exists and may be written, and the archive exists.
std::optional<Target> open_target(const char *zip, const char *folder);

// The file (or folder) for an entry name below target, its parent folders
// made; nothing when it would leave target or a folder cannot be made.
std::optional<std::string> entry_destination(const Target &target, std::u16string_view name,
                                             bool is_folder);

struct Output {
    intptr_t handle = -1;
    bool valid() const { return handle != -1; }
};
Output create_output(const std::string &path);
bool write_output(Output &out, const char *data, size_t size);
bool close_output(Output &out);
void remove_output(const std::string &path);

}  // namespace mini_unzip
