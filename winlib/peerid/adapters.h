#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "peerid/adapter_filter.h"

namespace kq {

// The machine's adapters as GetAdaptersInfo lists them into room for
// max_adapters records; a list that does not fit, or a failed call, gives
// none.
std::vector<adapter_entry> list_adapters();

// choose_adapter_mac and is_adapter_present over the machine's adapters.
std::string choose_adapter_mac();
bool is_adapter_present(std::string_view text);

}  // namespace kq
