// The engine's call log as this process wrote it (engine.log holds the same
// lines, from every process of the root). For tests.
#pragma once

#include <string>
#include <vector>

namespace kqui {

// Every line of this process since the last reset, split into fields.
std::vector<std::vector<std::string>> call_log();
// Empties the in-process list (long runs such as fuzzing).
void clear_call_log();

}  // namespace kqui
