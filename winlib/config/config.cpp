/*
 * Keeps INI-style sections and items in memory in insertion order. Each level is a vector plus a
 * map from name to position, so lookups go by name and enumeration goes by index. Setters go
 * through set_string, which refuses text that could not be stored as one section or item line,
 * then open_section and put. Typed getters parse the stored text, or the default's text when the
 * item is missing. m_dirty records content changes, and deletions rebuild the position map of the
 * level they touch.
 */
#include "config/config.h"

#include "base/errors.h"
#include "kqwin32/text.h"
#include "util/utf.h"

namespace kq::config {

namespace {

bool has_line_break(std::u16string_view text) {
    return text.find_first_of(u"\r\n") != text.npos;
}

// Text that a save followed by a load would give back as other sections or
// items.
bool is_storable(std::u16string_view section, std::u16string_view key, std::u16string_view value) {
    // An empty section is refused, and so are the keys "a=b" and "[x" and a value holding a line
    // break; an empty key is allowed.
    return !section.empty() && !has_line_break(section) && !has_line_break(key) &&
           key.find(u'=') == key.npos && (key.empty() || key[0] != u'[') && !has_line_break(value);
}

// Decimal, as _ultow and _ui64tow write it.
std::u16string number_text(uint64_t value) {
    return compat::u16_from_uint(value);
}

std::u16string_view bool_text(bool value) {
    return value ? u"true" : u"false";
}

// As _wtoi64 (saturating), then cut to 32 bits: "-1" reads 4294967295.
uint32_t parse_uint32(const std::u16string &text) {
    // Cutting to 32 bits makes "5000000000" read as 705032704.
    return static_cast<uint32_t>(static_cast<uint64_t>(compat::u16toi64(text.c_str())));
}

// As "%llu": 0 when nothing parses.
uint64_t parse_uint64(const std::u16string &text) {
    return compat::u16toui64(text.c_str());
}

bool parse_bool(const std::u16string &text) {
    // Only "1", or text that to_upper turns into "TRUE", reads as true; "yes" and "0" read as
    // false.
    return text == u"1" || to_upper(text) == u"TRUE";
}

// Erases records[at] and maps the names that remain to their new places.
template <class Records, class NameOf>
void erase_and_reindex(Records &records, size_t at,
                       std::unordered_map<std::u16string, size_t> &index, NameOf name_of) {
    // Erasing shifts every later record down by one, so the whole map is rebuilt rather than
    // patched.
    records.erase(records.begin() + static_cast<ptrdiff_t>(at));
    index.clear();
    for (size_t i = 0; i < records.size(); ++i) {
        index.emplace(name_of(records[i]), i);
    }
}

}  // namespace

size_t config::open_section(std::u16string_view name) {
    std::u16string key(name);
    auto found = m_index.find(key);
    // An existing section is returned without marking the config dirty.
    if (found != m_index.end()) {
        return found->second;
    }
    // A new section is appended last, so the indices of existing sections do not change.
    m_sections.push_back(section_record{key, {}, {}});
    m_index.emplace(std::move(key), m_sections.size() - 1);
    m_dirty = true;
    return m_sections.size() - 1;
}

void config::put(size_t section_index, std::u16string_view key, std::u16string_view value) {
    section_record &section = m_sections[section_index];
    std::u16string name(key);
    auto found = section.index.find(name);
    if (found == section.index.end()) {
        section.items.emplace_back(name, value);
        section.index.emplace(std::move(name), section.items.size() - 1);
        m_dirty = true;
        return;
    }
    std::u16string &stored = section.items[found->second].second;
    // Writing the same value again leaves m_dirty alone.
    if (stored != value) {
        stored.assign(value);
        m_dirty = true;
    }
}

const std::u16string *config::find(std::u16string_view section, std::u16string_view key) const {
    auto s = m_index.find(std::u16string(section));
    if (s == m_index.end()) {
        return nullptr;
    }
    const section_record &record = m_sections[s->second];
    auto i = record.index.find(std::u16string(key));
    return i == record.index.end() ? nullptr : &record.items[i->second].second;
}

bool config::set_string(std::u16string_view section, std::u16string_view key,
                        std::u16string_view value) {
    // Refused input sets error_bad_argument and leaves the contents unchanged.
    if (!is_storable(section, key, value)) {
        SetLastError(error_bad_argument);
        return false;
    }
    put(open_section(section), key, value);
    return true;
}

bool config::set_uint32(std::u16string_view section, std::u16string_view key, uint32_t value) {
    return set_string(section, key, number_text(value));
}

bool config::set_uint64(std::u16string_view section, std::u16string_view key, uint64_t value) {
    return set_string(section, key, number_text(value));
}

bool config::set_bool(std::u16string_view section, std::u16string_view key, bool value) {
    return set_string(section, key, bool_text(value));
}

std::u16string config::get_string(std::u16string_view section, std::u16string_view key,
                                  std::u16string_view default_value) const {
    const std::u16string *value = find(section, key);
    return value != nullptr ? *value : std::u16string(default_value);
}

uint32_t config::get_uint32(std::u16string_view section, std::u16string_view key,
                            uint32_t default_value) const {
    // For a missing item the default is formatted and then parsed back, so it comes out unchanged.
    return parse_uint32(get_string(section, key, number_text(default_value)));
}

uint64_t config::get_uint64(std::u16string_view section, std::u16string_view key,
                            uint64_t default_value) const {
    return parse_uint64(get_string(section, key, number_text(default_value)));
}

bool config::get_bool(std::u16string_view section, std::u16string_view key,
                      bool default_value) const {
    // For a missing item the default becomes "true" or "false", which parses back to the same
    // value.
    return parse_bool(get_string(section, key, bool_text(default_value)));
}

bool config::get_section(size_t index, std::u16string &name) const {
    if (index >= m_sections.size()) {
        name.clear();
        SetLastError(error_bad_argument);
        return false;
    }
    name = m_sections[index].name;
    return true;
}

bool config::is_section_exist(std::u16string_view section) const {
    return m_index.count(std::u16string(section)) != 0;
}

bool config::del_section(std::u16string_view section) {
    auto found = m_index.find(std::u16string(section));
    if (found == m_index.end()) {
        return false;
    }
    // Later sections move up one index, so indices obtained earlier from open_section or
    // enumeration are stale after a delete.
    erase_and_reindex(m_sections, found->second, m_index,
                      [](const section_record &r) { return r.name; });
    m_dirty = true;
    return true;
}

size_t config::get_item_count(size_t section_index) const {
    if (section_index >= m_sections.size()) {
        SetLastError(error_bad_argument);
        // An out-of-range index also gives 0, but with error_bad_argument set.
        return 0;
    }
    return m_sections[section_index].items.size();
}

bool config::get_item(size_t section_index, size_t item_index, std::u16string &key,
                      std::u16string &value) const {
    if (section_index >= m_sections.size() ||
        item_index >= m_sections[section_index].items.size()) {
        key.clear();
        value.clear();
        SetLastError(error_bad_argument);
        return false;
    }
    const auto &item = m_sections[section_index].items[item_index];
    key = item.first;
    value = item.second;
    return true;
}

bool config::is_item_exist(std::u16string_view section, std::u16string_view key) const {
    return find(section, key) != nullptr;
}

bool config::del_item(std::u16string_view section, std::u16string_view key) {
    auto s = m_index.find(std::u16string(section));
    if (s == m_index.end()) {
        return false;
    }
    section_record &record = m_sections[s->second];
    auto found = record.index.find(std::u16string(key));
    if (found == record.index.end()) {
        return false;
    }
    // Later items in the section move up one index, as with sections.
    erase_and_reindex(record.items, found->second, record.index,
                      [](const auto &item) { return item.first; });
    m_dirty = true;
    return true;
}

void config::clear() {
    m_sections.clear();
    m_index.clear();
    // Clearing also resets m_dirty, so an emptied config counts as unchanged.
    m_dirty = false;
}

}  // namespace kq::config
