// kqdrive: drives another program's windows as a person would, from
// outside: one command a line on standard input, plain lines out, each
// command's answer ending with "ok" or "fail <why>". One process serves a
// whole road (a Wine start costs about a second). Windows and controls go by
// the skin's names (a host window also by its title); every wait is bounded.
//
//   window W MS            wait until W is shown (W in double quotes when it has spaces)
//   gone W MS              wait until no W is shown
//   list W                 "control NAME CLASS enabled visible value TEXT" per control
//   wait W NAME MS [TEXT]  wait until NAME is shown and its text holds TEXT
//   enabled W NAME MS      wait until NAME is shown and enabled
//   set W NAME TEXT        WM_SETTEXT
//   click W NAME           BM_CLICK (refused when NAME is hidden or disabled)
//   check W NAME 0|1       a check box to that state
//   enter W NAME           Enter pressed in NAME
//   rect W                 "rect X Y WIDTH HEIGHT" of W on the screen
//   reg HKLM|HKCU VALUE KEY  "value TEXT" of a string value
//   quit
#include <windows.h>

#include <cstdio>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

#include "drive_windows.h"

namespace {

using kqdrive::Control;

constexpr long kLongestWaitMs = 180000;
constexpr DWORD kPollMs = 100;

void line(const std::string &text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Runs done() every 100 ms until it holds or ms have passed.
template <typename F>
bool wait_for(long ms, F done) {
    ms = ms < 0 ? 0 : (ms > kLongestWaitMs ? kLongestWaitMs : ms);
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(ms);
    for (;;) {
        if (done()) {
            return true;
        }
        if (GetTickCount64() >= end) {
            return false;
        }
        Sleep(kPollMs);
    }
}

std::string rest_of(std::istringstream &in) {
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest[0] == ' ') {
        rest.erase(0, 1);
    }
    return rest;
}

std::string describe(const Control &c) {
    return "control " + (c.name.empty() ? std::string("-") : c.name) + " " + c.window_class +
           (c.enabled ? " enabled" : " disabled") + (c.visible ? " shown " : " hidden ") +
           std::to_string(c.value) + " " + c.text;
}

// One command; its answer's last line.
std::string run(const std::string &command_line) {
    std::istringstream in(command_line);
    std::string verb, which, name;
    in >> verb;
    if (verb == "reg") {
        std::string root, value;
        in >> root >> value;
        const std::string key = rest_of(in);
        HKEY base = root == "HKCU" ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
        wchar_t data[2048] = {};
        DWORD size = sizeof data - sizeof(wchar_t);
        const LSTATUS rc =
            RegGetValueW(base, kqdrive::wide(key).c_str(), kqdrive::wide(value).c_str(),
                         RRF_RT_REG_SZ, nullptr, data, &size);
        if (rc != ERROR_SUCCESS) {
            return "fail no value (" + std::to_string(rc) + ")";
        }
        line("value " + kqdrive::utf8(data));
        return "ok";
    }
    in >> std::quoted(which);
    if (verb == "window" || verb == "gone") {
        long ms = 0;
        in >> ms;
        const bool shown = verb == "window";
        if (!wait_for(ms, [&] { return (kqdrive::find_window(which) != nullptr) == shown; })) {
            return shown ? "fail no window " + which : "fail still shown: " + which;
        }
        return "ok";
    }
    HWND host = kqdrive::find_window(which);
    if (host == nullptr) {
        return "fail no window " + which;
    }
    if (verb == "list") {
        for (const Control &c : kqdrive::controls(host)) {
            line(describe(c));
        }
        return "ok";
    }
    if (verb == "rect") {
        RECT r{};
        GetWindowRect(host, &r);
        line("rect " + std::to_string(r.left) + " " + std::to_string(r.top) + " " +
             std::to_string(r.right - r.left) + " " + std::to_string(r.bottom - r.top));
        return "ok";
    }
    in >> name;
    Control c;
    if (verb == "wait" || verb == "enabled") {
        long ms = 0;
        in >> ms;
        const std::string wanted = rest_of(in);
        const bool done = wait_for(ms, [&] {
            HWND now = kqdrive::find_window(which);
            return now != nullptr && kqdrive::find_control(now, name, &c) && c.visible &&
                   (verb == "enabled" ? c.enabled : c.text.find(wanted) != std::string::npos);
        });
        if (!done) {
            return "fail " + name +
                   (verb == "enabled" ? " not enabled" : " without \"" + wanted + "\"") +
                   " (now: " + describe(c) + ")";
        }
        line(describe(c));
        return "ok";
    }
    if (!kqdrive::find_control(host, name, &c)) {
        return "fail no control " + name;
    }
    if (verb == "set") {
        const std::wstring text = kqdrive::wide(rest_of(in));
        DWORD_PTR result = 0;
        if (!SendMessageTimeoutW(c.hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()),
                                 SMTO_ABORTIFHUNG, 5000, &result)) {
            return "fail WM_SETTEXT not answered";
        }
        return "ok";
    }
    // A person can press only what is shown and enabled; the press is
    // posted, so a handler that ends its program leaves no caller waiting.
    if (!c.visible || !c.enabled) {
        return "fail " + name + " is " + (c.visible ? "disabled" : "hidden");
    }
    if (verb == "click") {
        PostMessageW(c.hwnd, BM_CLICK, 0, 0);
        return "ok";
    }
    if (verb == "check") {
        int wanted = 0;
        in >> wanted;
        if (c.value != wanted) {
            PostMessageW(c.hwnd, BM_CLICK, 0, 0);
        }
        return "ok";
    }
    if (verb == "enter") {
        PostMessageW(c.hwnd, WM_KEYDOWN, VK_RETURN, 1);
        PostMessageW(c.hwnd, WM_KEYUP, VK_RETURN, 0xC0000001);
        return "ok";
    }
    return "fail unknown command " + verb;
}

}  // namespace

int main() {
    std::string command;
    while (std::getline(std::cin, command)) {
        if (!command.empty() && command.back() == '\r') {
            command.pop_back();
        }
        if (command == "quit") {
            line("ok");
            return 0;
        }
        if (command.empty()) {
            continue;
        }
        line(run(command));
    }
    return 0;
}
