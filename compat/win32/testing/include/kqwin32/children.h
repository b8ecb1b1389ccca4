// Real child processes for tests of what several processes share.
#pragma once

#include <functional>

namespace compat::testing {

// Forks count children that run body(index) at the same time, then waits for
// all of them. True when every body returned true. A child ends with _exit,
// so it runs no test-framework or static teardown of the parent's.
bool run_in_children(int count, const std::function<bool(int)> &body);

}  // namespace compat::testing
