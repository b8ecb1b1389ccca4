// Loading a shared library by path and looking up a name in it: dlopen on
// Linux, LoadLibraryA on Windows, as the client loads the node library.
#pragma once

#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

// The library's handle, or nullptr with the reason in *error.
inline void *host_dl_open(const char *path, std::string *error) {
#if defined(_WIN32)
    HMODULE module = LoadLibraryA(path);
    if (module == nullptr) {
        *error = "LoadLibrary failed, error " + std::to_string(GetLastError());
    }
    return (void *)module;
#else
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        *error = dlerror();
    }
    return handle;
#endif
}

inline void *host_dl_symbol(void *handle, const char *name) {
#if defined(_WIN32)
    return (void *)GetProcAddress((HMODULE)handle, name);
#else
    return dlsym(handle, name);
#endif
}
