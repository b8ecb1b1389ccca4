#pragma once

#include <string>
#include <string_view>

namespace kq {

// The store folder: the common application data folder (else
// "c:\windows\temp") + "\Quillon Network\DownloadLib", each level created
// when missing.
std::u16string peerid_store_dir();

// The "computer" text of pub_store.dat ("" when absent).
std::string peerid_store_read_computer();

// Resolves the 3-character hash for machine serial S: the stored "rand",
// else the one in the system folder's pub_store.dat, else the hash of S,
// else a drawn one that is then stored ("ZZZ" when it cannot be). A "rand"
// that is present but empty gives "ZZZ".
std::string peerid_store_read(std::string_view serial);

// Writes the record {serial, mac, hash} as "computer"; false when the write
// fails.
bool peerid_store_write(std::string_view serial, std::string_view mac, std::string_view hash);

}  // namespace kq
