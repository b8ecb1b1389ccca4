// Shared pieces of the configuration suites: UTF-16LE bytes, a whole
// configuration as one text, and a load from a file's bytes.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "scratch_folder.h"

namespace kq::config {

inline std::string le_bytes(std::u16string_view text) {
    std::string out;
    for (char16_t u : text) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

// "[s]k=v,k=v;[t]..." for comparing whole configurations.
inline std::u16string dump(const config &cfg) {
    std::u16string out, name, key, value;
    for (size_t s = 0; s < cfg.get_section_count(); ++s) {
        cfg.get_section(s, name);
        out += u"[" + name + u"]";
        for (size_t i = 0; i < cfg.get_item_count(s); ++i) {
            cfg.get_item(s, i, key, value);
            out += (i > 0 ? u"," : u"") + key + u"=" + value;
        }
        out += u";";
    }
    return out;
}

// Loads bytes from a file over a configuration that held something.
inline config load_bytes(const winlib_test::ScratchFolder &folder, const std::string &bytes) {
    folder.write("test.cfg", bytes);
    config cfg;
    cfg.set_string(u"stale", u"k", u"v");
    EXPECT_TRUE(cfg.load(folder.path("test.cfg")));
    EXPECT_FALSE(cfg.is_dirty());
    return cfg;
}

}  // namespace kq::config
