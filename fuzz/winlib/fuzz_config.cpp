// Configuration files are any bytes a user or another program left: read in
// either encoding (the first byte picks code page 65001 or 936), they load as
// far as they parse, no larger than the file, and what is saved from them
// reads back with the same sections and keys.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "config/config.h"
#include "kqwin32/machine.h"

namespace {

std::string g_roots[2];

void remove_roots() {
    for (const std::string &root : g_roots) {
        ::unlink((root + "/machine.ini").c_str());
        ::rmdir(root.c_str());
    }
}

std::string make_root(const char *machine_ini) {
    char pattern[] = "/tmp/kq-fuzz-config-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        ::abort();
    }
    std::string root = pattern;
    FILE *file = std::fopen((root + "/machine.ini").c_str(), "w");
    if (file == nullptr || std::fputs(machine_ini, file) < 0 || std::fclose(file) != 0) {
        ::abort();
    }
    return root;
}

void check(bool condition) {
    if (!condition) {
        ::abort();
    }
}

// Total text units held, names and values included.
size_t units(const kq::config::config &cfg) {
    size_t total = 0;
    std::u16string name, key, value;
    for (size_t s = 0; s < cfg.get_section_count(); ++s) {
        check(cfg.get_section(s, name));
        total += name.size();
        for (size_t i = 0; i < cfg.get_item_count(s); ++i) {
            check(cfg.get_item(s, i, key, value));
            total += key.size() + value.size();
        }
    }
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_roots[0] = make_root("[os]\ncodepage = 65001\n");
    g_roots[1] = make_root("[os]\ncodepage = 936\n");
    std::atexit(remove_roots);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    ::setenv("KQ_MACHINE_ROOT", g_roots[data[0] & 1].c_str(), 1);
    compat::reset_machine_state();
    std::string bytes(reinterpret_cast<const char *>(data) + 1, size - 1);

    kq::config::config cfg;
    kq::config::read_config_bytes(bytes, cfg);
    // Each unit comes from at least one byte (a UTF-16 unit from two, an
    // ANSI character from one or more); brackets and "=" are not kept.
    check(units(cfg) <= bytes.size());

    kq::config::config again;
    kq::config::read_config_bytes(kq::config::write_config_bytes(cfg), again);
    check(again.get_section_count() == cfg.get_section_count());
    std::u16string name, other, key, value, key2, value2;
    for (size_t s = 0; s < cfg.get_section_count(); ++s) {
        cfg.get_section(s, name);
        again.get_section(s, other);
        check(name == other && again.get_item_count(s) == cfg.get_item_count(s));
        for (size_t i = 0; i < cfg.get_item_count(s); ++i) {
            cfg.get_item(s, i, key, value);
            again.get_item(s, i, key2, value2);
            // A loaded value may still hold "#"; loading again cuts there.
            size_t hash = value.rfind(u'#');
            check(key == key2 && value2 == value.substr(0, hash));
        }
    }
    return 0;
}
