// Test support for programs in a machine root: copying programs and stub
// copies into it, and ending the root's processes by their pids.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "kqwin32/testing.h"

namespace compat::testing {

// Copies a host program to a Windows path of the root (folders made), with
// its exec bits; gives the host path of the copy.
std::string install_program(const std::string &program, std::u16string_view win_path);

// The built kqstub, and a copy of it at win_path with an optional
// "<copy>.stub.ini" ("[stub]" exit_code, delay_ms, stay).
std::string stub_program();
std::string install_stub(std::u16string_view win_path, std::string_view stub_ini = {});

// Polls done() every few milliseconds until it holds or limit passes.
bool wait_until(const std::function<bool()> &done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// Ends, by pid, every process whose environment names root (never the own
// process), and waits (bounded) until none is left. Run on destruction too:
// declare it after the ScopedMachineRoot so it runs before the root goes.
class RootWaiter {
  public:
    explicit RootWaiter(const ScopedMachineRoot &root) : root_(root.path()) {}
    ~RootWaiter() { end_all(); }
    RootWaiter(const RootWaiter &) = delete;
    RootWaiter &operator=(const RootWaiter &) = delete;
    // True when none is left.
    bool end_all();

  private:
    std::string root_;
};

}  // namespace compat::testing
