// The tables read from the programs' own sources.
#include "table_rows.h"

#include "install_tables.h"
#include "uninstall_worker.h"

namespace table_rows {

std::vector<Copy> install_copies() {
    std::vector<Copy> out;
    // One Copy per CopyTable row, in table order, with the texts unexpanded.
    for (const CopyEntry &row : CopyTable()) {
        out.push_back({row.source, row.target});
    }
    return out;
}

std::vector<Link> install_links() {
    std::vector<Link> out;
    for (const ShortcutEntry &row : ShortcutTable()) {
        // The table's integer del flag becomes true for any nonzero value.
        out.push_back({row.link, row.target, row.arguments, row.icon_file, row.working_dir,
                       row.description, row.icon_index, row.show_cmd, row.del != 0});
    }
    return out;
}

std::vector<Value> install_values() {
    std::vector<Value> out;
    for (const RegistryEntry &row : RegistryTable()) {
        out.push_back({row.root, row.sub_key, row.value_name, row.data, row.dword, row.type});
    }
    return out;
}

std::vector<std::u16string> uninstall_links() {
    std::vector<std::u16string> out;
    // Only each row's path is kept.
    for (const UninstallShortcutRow &row : kUninstallShortcuts) {
        out.push_back(row.path);
    }
    return out;
}

std::vector<Value> uninstall_values() {
    std::vector<Value> out;
    for (const UninstallRegistryRow &row : kUninstallRegistry) {
        // Uninstall registry rows carry no DWORD data or type, so both are set to 0.
        out.push_back({row.root, row.subkey, row.value_name, row.data, 0, 0});
    }
    return out;
}

std::vector<Removal> uninstall_files() {
    std::vector<Removal> out;
    for (const UninstallFileRow &row : kUninstallFiles) {
        // is_file becomes true for any nonzero value.
        out.push_back({row.path, row.is_file != 0});
    }
    return out;
}

}  // namespace table_rows
