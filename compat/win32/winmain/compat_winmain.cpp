// `main` of every Windows program: it refuses to run outside a machine root,
// since every effect of the program must land inside one.
#include <clocale>
#include <cstdio>
#include <string>

#include "kqwin32/machine.h"
#include "kqwin32/winmain.h"

int main(int argc, char **argv) {
    if (!compat::machine_root()) {
        std::fprintf(stderr, "%s: KQ_MACHINE_ROOT must name an absolute, existing folder\n",
                     argc > 0 ? argv[0] : "program");
        return 2;
    }
    if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) {
        std::setlocale(LC_ALL, "");
    }
    std::u16string parameters = compat::program_parameters(argc, argv);
    return wWinMain(compat::program_instance(), nullptr, parameters.data(), SW_SHOWNORMAL);
}
