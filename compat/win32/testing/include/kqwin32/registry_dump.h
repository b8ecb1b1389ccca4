// The registry dump: registry.db of a root read back row by row, straight from
// SQLite, so tests see what is stored (names as written, types, raw bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace compat::testing {

struct RegistryRow {
    std::string hive;                 // "HKEY_LOCAL_MACHINE", ...
    std::string key;                  // as written, components joined by '\'
    std::optional<std::string> name;  // none: the row is the key itself
    uint32_t type = 0;
    std::string data;  // raw bytes
};

// Rows of $root/registry.db by hive, key (without case), then keys before
// their values in the order they were written. Empty when there is no file;
// throws std::runtime_error when it cannot be read.
std::vector<RegistryRow> registry_dump(const std::string &root);

// One line per row, for failure messages: "HIVE\key" or "HIVE\key : name = type hex".
std::string registry_dump_text(const std::vector<RegistryRow> &rows);

}  // namespace compat::testing
