#pragma once

namespace kq {

// True when a running process's executable name equals name (without case).
bool is_process_exist(const char16_t *name);

}  // namespace kq
