// The name files behind named mutexes and events (objects_names.cpp).
#pragma once

#include <memory>
#include <string_view>

#include "kqwin32/types.h"

namespace compat {

enum class ObjectKind { mutex, event };

struct NameHold {
    // 0 created, 183 existed (create), 0 opened (open); else the failure:
    // 2 no such name, 6 the other kind, 206 too long, 21 no root.
    DWORD error = 0;
    // Keeps the name alive while held; released when the last copy goes.
    std::shared_ptr<void> hold;
};

// Creates or opens the name for one handle.
NameHold hold_object_name(std::u16string_view name, ObjectKind kind, bool create);

}  // namespace compat
