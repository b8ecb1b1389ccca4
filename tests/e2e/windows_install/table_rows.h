// The installer's and the uninstaller's tables as plain rows, for the suite's
// files that see the system's own <windows.h> (the tables' headers see
// kqwin32's). Texts are unexpanded, as the tables hold them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace table_rows {

struct Copy {
    std::u16string source;
    std::u16string target;
};

struct Link {
    std::u16string link;
    std::u16string target;
    std::u16string arguments;
    std::u16string icon_file;
    std::u16string working_dir;
    std::u16string description;
    int32_t icon_index;
    int32_t show_cmd;
    bool del;
};

struct Value {
    std::u16string root;
    std::u16string sub_key;
    std::u16string value_name;
    std::u16string data;
    uint32_t dword;
    uint32_t type;  // 1 REG_SZ, 4 REG_DWORD
};

struct Removal {
    std::u16string path;
    bool is_file;
};

std::vector<Copy> install_copies();
std::vector<Link> install_links();
std::vector<Value> install_values();

std::vector<std::u16string> uninstall_links();
std::vector<Value> uninstall_values();  // an empty value name: the whole key
std::vector<Removal> uninstall_files();

}  // namespace table_rows
