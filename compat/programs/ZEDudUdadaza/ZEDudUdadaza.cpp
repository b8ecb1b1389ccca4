// The crash reporter's exports: each call is recorded in calls.log and
// succeeds (0). KQ_InitBugHandler installs the emulation's crash handler;
// on Windows the system's own unhandled-exception path stays in place.
#include <string>
#include <vector>

#include "kqwin32/windows.h"

// Exports each function with C linkage and default symbol visibility, so it can be found by its
// plain name.
#define KQ_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Appends one record, made of the call's name and its fields, to calls.log.
void record_call(std::string_view kind, const std::vector<std::string> &fields) {
    compat::record(compat::Log::calls, kind, fields);
}

// A null wide string is recorded as an empty field instead of being read.
std::string wide(const WCHAR *text) {
    return compat::field(text != nullptr ? std::u16string_view(text) : std::u16string_view());
}

}  // namespace

KQ_EXPORT int KQ_SetBugReportRootDir(WCHAR *dir) {
    record_call("KQ_SetBugReportRootDir", {wide(dir)});
#ifndef _WIN32
    // Outside Windows, the root directory becomes the emulation's crash-report folder; a null
    // pointer sets an empty folder.
    compat::set_crash_report_folder(dir != nullptr ? dir : u"");
#endif
    return 0;
}

KQ_EXPORT int KQ_SetPeerID(char *peer_id) {
    record_call("KQ_SetPeerID", {peer_id != nullptr ? peer_id : ""});
    return 0;
}

KQ_EXPORT int KQ_SetReportShowMode(int mode) {
    record_call("KQ_SetReportShowMode", {std::to_string(mode)});
    return 0;
}

KQ_EXPORT int KQ_SetAlwaysSendReport(int always) {
    record_call("KQ_SetAlwaysSendReport", {std::to_string(always)});
    return 0;
}

KQ_EXPORT int KQ_EnableReportAutoRestartApp(int enable, int times) {
    record_call("KQ_EnableReportAutoRestartApp", {std::to_string(enable), std::to_string(times)});
    return 0;
}

// The call is recorded with all five arguments in order; the flags are logged as a decimal number.
KQ_EXPORT int KQ_InitBugHandler(WCHAR *product, WCHAR *program, int flags, WCHAR *product_name,
                                WCHAR *version) {
    compat::record(
        compat::Log::calls, "KQ_InitBugHandler",
        {wide(product), wide(program), std::to_string(flags), wide(product_name), wide(version)});
#ifndef _WIN32
    compat::install_crash_handler();
#endif
    return 0;
}
