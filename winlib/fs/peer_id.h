#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kq {

// The id the peer-id library ("pidvault.dll" beside this module, or the
// given library) reports, with its 16th character naming the bit length of
// kind. "FFFFFFFFFFFFFFFF" when the library, its export or its answer fails.
std::string acquire_peerid(uint32_t kind, std::u16string_view library_path);

}  // namespace kq
