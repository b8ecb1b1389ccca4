// kqvelmora's folders in a machine root as the installer leaves them: the
// program with its libraries, and the skins two levels up.
#pragma once

#include <string>
#include <vector>

#include "kqwin32/testing.h"
#include "kqwin32/testing_programs.h"
#include "kqwin32/text.h"

namespace client_e2e {

inline constexpr char16_t kProgram[] = u"C:\\Program Files\\KQVelmora\\Program\\kqvelmora.exe";

inline void install_client(const compat::testing::ScopedMachineRoot &root, const char *program,
                           const std::vector<const char *> &libraries,
                           const std::string &skins_source) {
    compat::testing::install_program(program, kProgram);
    for (const char *library : libraries) {
        std::string path = library;
        compat::testing::install_program(library,
                                         u"C:\\Program Files\\KQVelmora\\Program\\" +
                                             compat::to_utf16(path.substr(path.rfind('/') + 1)));
    }
    std::string skins = root.host("drives/c/Program Files/KQVelmora/Skp");
    compat::testing::make_dirs(skins);
    for (const char *skin : {"BasicControls.skp", "MarvaneOrvant.skp"}) {
        compat::testing::write_file(skins + "/" + skin,
                                    compat::testing::read_file(skins_source + "/" + skin));
    }
    compat::testing::make_dirs(root.host("drives/c/work"));
}

// The lines the skins logged (kqlrt.log) in engine.log, in order.
inline std::vector<std::string> skin_lines(const compat::testing::ScopedMachineRoot &root) {
    std::vector<std::string> out;
    for (const auto &f : compat::testing::read_log(root.host("engine.log"))) {
        if (f[0] == "kqlrt.log" && f.size() > 1) {
            out.push_back(f[1]);
        }
    }
    return out;
}

}  // namespace client_e2e
