// engine.log: one line per engine call, written at once with one O_APPEND
// write (compat::record), so a process ended by TerminateProcess loses
// nothing; the same lines are kept in-process for tests.
#include <mutex>

#include "engine.h"
#include "kqui_log.h"
#include "kqwin32/record.h"
#include "kqwin32/text.h"

namespace kqui {

namespace {

std::mutex &log_mutex() {
    static std::mutex mu;
    return mu;
}

std::vector<std::vector<std::string>> &lines() {
    static std::vector<std::vector<std::string>> kept;
    return kept;
}

}  // namespace

std::string arg_ptr(const void *p) {
    return p != nullptr ? "ptr" : "null";
}

std::string arg_text(const char *text) {
    return text != nullptr ? std::string(text) : "null";
}

std::string arg_wtext(const WCHAR *text) {
    return text != nullptr ? compat::to_utf8(text) : "null";
}

void log_call(std::string_view call, std::initializer_list<std::string> args,
              std::optional<long long> result) {
    std::vector<std::string> fields(args);
    if (result) {
        fields.push_back("=" + std::to_string(*result));
    }
    compat::record(compat::Log::engine, call, fields);
    std::lock_guard lk(log_mutex());
    fields.insert(fields.begin(), std::string(call));
    lines().push_back(std::move(fields));
}

void clear_call_log() {
    std::lock_guard lk(log_mutex());
    lines().clear();
}

std::vector<std::vector<std::string>> call_log() {
    std::lock_guard lk(log_mutex());
    return lines();
}

}  // namespace kqui
