/*
 * Sends fatal diagnostics through a replaceable hook and implements the single-thread reference
 * count. The destructor checks that the count is still 1, and InternalRelease deletes the object
 * when it finds that count.
 */
#include "com/unknown_base.h"

#include <cstdio>
#include <cstdlib>

#include "util/module_path.h"
#include "util/path.h"
#include "util/utf.h"

namespace kq {

namespace {

void default_raise(uint32_t code, const std::string &text) {
    std::fprintf(stderr, "exception 0x%08X: %s\n", code, text.c_str());
    std::abort();
}

raise_hook current_hook = default_raise;

}  // namespace

raise_hook set_raise_hook(raise_hook hook) {
    raise_hook previous = current_hook;
    // Passing nullptr restores the default, and the previous hook is returned so that a test can
    // put it back.
    current_hook = hook != nullptr ? hook : default_raise;
    return previous;
}

void raise_diagnostic(const std::string &text) {
    current_hook(diagnostic_exception_code, text);
}

}  // namespace kq

CUnknownSingleThread::~CUnknownSingleThread() {
    // Any destruction other than through the final Release, such as delete at count 2, reports the
    // class name and the module's file name.
    if (m_dwRef != 1) {
        std::string detail =
            m_name + "@" + kq::utf16_to_utf8(kq::get_file_name(kq::get_current_module_path()));
        kq::raise_diagnostic(
            "(\"某 CUnknownSingleThread 派生类析构时引用计数不正确\",m_dwRef == 1) not true, "
            "detail: " +
            detail + " file: .\\UnknownBase line: 73");
    }
}

ULONG CUnknownSingleThread::InternalRelease() {
    if (m_dwRef == 1) {
        // The count stays 1 so the destructor sees a proper release.
        delete this;
        return 0;
    }
    // For example, at count 3 Release returns 2; at count 1 it destroys the object and returns 0.
    return static_cast<ULONG>(--m_dwRef);
}
