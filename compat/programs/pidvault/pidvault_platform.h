// Where the peer-id library finds its settings and the computer's name.
#pragma once

#include <cstdint>
#include <string>

// [pidvault] key as an integer; fallback when missing.
int64_t pidvault_setting(const char *key, int64_t fallback);
std::u16string pidvault_computer_name();
