#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kq::config {

class config;

// Reads a configuration file's bytes into cfg, which is not cleared first.
void read_config_bytes(std::string_view bytes, config &cfg);
// The bytes save writes: FF FE, then per section "[s]\r\n", "k=v\r\n" per item
// and "\r\n", all UTF-16LE.
std::string write_config_bytes(const config &cfg);

// An INI-style configuration in memory: sections of key=value items, both
// kept in the order first seen; names compare exactly. Loads UTF-16LE or
// ANSI files, saves UTF-16LE with a byte-order mark.
//
// A setter refuses text the file format cannot carry back unchanged: a line
// break anywhere, an empty section name, "=" in a key, or a key starting
// with "[". Nothing is stored then, the result is false and the last error
// is 20100001. A "#" in a value is stored but a later load cuts the value
// before its last "#".
class config {
  public:
    config() = default;
    virtual ~config() = default;

    // Replaces the contents with the file's; false (and empty) when it cannot
    // be opened. Clean afterwards.
    bool load(std::u16string_view path);
    // Writes "<path>.tmp" beside the file, then moves it over the file; on
    // failure the old file and the dirty flag stay and the result is false.
    bool save(std::u16string_view path);

    bool set_string(std::u16string_view section, std::u16string_view key,
                    std::u16string_view value);
    bool set_uint32(std::u16string_view section, std::u16string_view key, uint32_t value);
    bool set_uint64(std::u16string_view section, std::u16string_view key, uint64_t value);
    bool set_bool(std::u16string_view section, std::u16string_view key, bool value);

    std::u16string get_string(std::u16string_view section, std::u16string_view key,
                              std::u16string_view default_value) const;
    uint32_t get_uint32(std::u16string_view section, std::u16string_view key,
                        uint32_t default_value) const;
    uint64_t get_uint64(std::u16string_view section, std::u16string_view key,
                        uint64_t default_value) const;
    bool get_bool(std::u16string_view section, std::u16string_view key, bool default_value) const;

    size_t get_section_count() const { return m_sections.size(); }
    // Out of range: false, "" and last error 20100001.
    bool get_section(size_t index, std::u16string &name) const;
    bool is_section_exist(std::u16string_view section) const;
    bool del_section(std::u16string_view section);

    // Out of range: 0 and last error 20100001.
    size_t get_item_count(size_t section_index) const;
    // Out of range: false, "" and "" and last error 20100001.
    bool get_item(size_t section_index, size_t item_index, std::u16string &key,
                  std::u16string &value) const;
    bool is_item_exist(std::u16string_view section, std::u16string_view key) const;
    bool del_item(std::u16string_view section, std::u16string_view key);

    void clear();
    bool is_empty() const { return m_sections.empty(); }
    bool is_dirty() const { return m_dirty; }

  private:
    friend void read_config_bytes(std::string_view bytes, config &cfg);

    struct section_record {
        std::u16string name;
        std::vector<std::pair<std::u16string, std::u16string>> items;
        std::unordered_map<std::u16string, size_t> index;
    };

    // The section's index, created when missing.
    size_t open_section(std::u16string_view name);
    // Stores without checking the text (the reader's lines cannot hold what
    // the setters refuse).
    void put(size_t section_index, std::u16string_view key, std::u16string_view value);
    const std::u16string *find(std::u16string_view section, std::u16string_view key) const;

    std::vector<section_record> m_sections;
    std::unordered_map<std::u16string, size_t> m_index;
    bool m_dirty = false;
};

}  // namespace kq::config
