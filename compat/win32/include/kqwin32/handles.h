// The one handle table of a process: files, finds, and every kernel object an
// area adds. Handle values are never reused, so a closed or forged handle is
// always unknown and its calls give 6.
#pragma once

#include <memory>

#include "kqwin32/types.h"

#ifndef _WIN32
namespace compat {

// What a handle refers to. Areas derive their object kinds from it; closing the
// last handle destroys the object (its destructor releases what it holds).
class KernelObject {
  public:
    virtual ~KernelObject() = default;
};

HANDLE insert_handle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> lookup_handle(HANDLE handle);
// The object when the handle is known and of kind T; else nothing, and the
// last error is 6.
template <class T>
std::shared_ptr<T> lookup_handle_as(HANDLE handle);
// Removes the handle; false (and 6) when it is unknown.
bool remove_handle(HANDLE handle);

void set_invalid_handle_error();

template <class T>
std::shared_ptr<T> lookup_handle_as(HANDLE handle) {
    auto object = std::dynamic_pointer_cast<T>(lookup_handle(handle));
    if (!object) {
        set_invalid_handle_error();
    }
    return object;
}

}  // namespace compat
#endif  // _WIN32

BOOL CloseHandle(HANDLE hObject);
