#pragma once

#include "kqui.h"

namespace kq::script {

// Puts every helper-library utility before the scripts of env under its
// dotted "kq." name. Nothing for a null environment.
void register_lua_classes(KQLRT_ENV *env);

}  // namespace kq::script
