#pragma once

#include <string>

namespace kq {

// The machine serial: the first physical disk's serial, else the system
// volume's serial text, else "".
std::string get_machine_serial();

// The serial of the first physical disk by the platform's methods; "" when
// none gives one.
std::string get_disk_serial();

// The serial of volume "c:\" as its four bytes, least significant first, and
// two zero bytes, in upper-case hex (0x12345678 gives "785634120000"); ""
// when the volume cannot be asked.
std::string volume_serial_text();

}  // namespace kq
