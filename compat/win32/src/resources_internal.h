// Pieces the resource calls share.
#pragma once

#include "kqwin32/resources.h"

namespace compat {

// Finds string index (0-15) of a string-table block: its first unit's byte
// offset and its length in units. False when the block is too short.
bool locate_block_string(const uint8_t *block, size_t size, unsigned index, size_t &offset,
                         size_t &units);

// The version resource (type 16) of the file at host, when it has one.
std::optional<std::string> read_version_resource(const std::string &host);

}  // namespace compat
