// Shared pieces of the engine tests: a root with the skins in C:\Skp, the
// error handler's record, fake objects and a bounded message loop.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kqui.h"
#include "kqui_log.h"
#include "kqwin32/testing.h"
#include "kqwin32/text.h"
#include "kqwin32/windowing.h"

namespace kqui_test {

// The handler's calls: (text, label as UTF-8 or "<null>").
inline std::vector<std::pair<std::string, std::string>> &errors() {
    static std::vector<std::pair<std::string, std::string>> seen;
    return seen;
}

inline int record_error(const char *text, const WCHAR *label) {
    errors().emplace_back(text != nullptr ? text : "<null>",
                          label != nullptr ? compat::to_utf8(label) : "<null>");
    return 0;
}

// A fresh root (and so a fresh engine) with every skin in C:\Skp.
class EngineRoot : public compat::testing::ScopedMachineRoot {
  public:
    EngineRoot() {
        errors().clear();
        compat::testing::make_dirs(host("drives/c/Skp"));
        copy_skins(KQUI_PROJECT_SKINS);
        copy_skins(KQUI_TEST_SKINS);
    }

    void write_skin(const std::string &file, std::string_view text) const {
        compat::testing::write_file(host("drives/c/Skp/" + file), text);
    }

    // engine.log as read from the root (every process), one field list a line.
    std::vector<std::vector<std::string>> engine_log() const {
        return compat::testing::read_log(host("engine.log"));
    }

  private:
    void copy_skins(const std::string &folder) const {
        for (const char *name :
             {"BasicControls.skp", "MarvaneOrvant.skp", "KQVelmoraSetup.skp", "uninstall.skp",
              "LiveUpdate.skp", "syntax_error.skp", "run_error.skp", "endless_loop.skp",
              "memory_hog.skp", "precompiled.skp"}) {
            std::string source = compat::testing::read_file(folder + "/" + name);
            if (!source.empty()) {
                write_skin(name, source);
            }
        }
    }
};

// The loader up with the handler installed and C:\Skp searched.
inline void start_engine() {
    ASSERT_EQ(DIDI_InitLoader(0), 0);
    KQLRT_ErrorHandle(record_error);
    ASSERT_EQ(DIDI_AddSKPSearchPath(u"C:\\Skp"), 0);
}

// Runs the thread's message loop until WM_QUIT; its code, or -99 when the
// watchdog ended it.
inline int run_message_loop(UINT watchdog_ms = 10'000) {
    static bool fired;
    fired = false;
    UINT_PTR watchdog = SetTimer(nullptr, 0, watchdog_ms, [](HWND, UINT, UINT_PTR, DWORD) {
        fired = true;
        PostQuitMessage(-99);
    });
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    KillTimer(nullptr, watchdog);
    return fired ? -99 : static_cast<int>(msg.wParam);
}

// Lines of the in-process call log whose first field is one of the engine's
// own calls (errors and script lines included), as "call arg... =result".
inline std::vector<std::string> log_lines(bool with_script_lines = true) {
    std::vector<std::string> out;
    for (const auto &fields : kqui::call_log()) {
        if (!with_script_lines && fields[0].rfind("kqlrt.", 0) == 0) {
            continue;
        }
        std::string line;
        for (const auto &f : fields) {
            line += line.empty() ? f : " " + f;
        }
        out.push_back(line);
    }
    return out;
}

// The texts scripts logged with kqlrt.log, in order.
inline std::vector<std::string> script_lines() {
    std::vector<std::string> out;
    for (const auto &fields : kqui::call_log()) {
        if (fields[0] == "kqlrt.log") {
            out.push_back(fields[1]);
        }
    }
    return out;
}

// Runs Lua text as a skin named name; DIDI_LoadSKP's result.
inline int run_skin(const EngineRoot &root, const std::string &name, std::string_view text) {
    root.write_skin(name + ".skp", text);
    return DIDI_LoadSKP(name.c_str());
}

}  // namespace kqui_test
