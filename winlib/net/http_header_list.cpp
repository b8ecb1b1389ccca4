/*
 * Headers are kept as an ordered vector of pairs and found by a linear scan with an ASCII
 * case-insensitive name match. get and has use the first match. set edits or removes only the
 * first match and leaves later duplicates in place. add always appends.
 */
#include "net/http_header_list.h"

#include <algorithm>

namespace kq::win32::net {

namespace {

// Folds only A to Z, so bytes outside ASCII compare exactly.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

std::string http_header_list::get(std::string_view name) const {
    for (const auto &[n, v] : entries_) {
        if (header_name_equals(n, name)) {
            return v;
        }
    }
    return {};
}

bool http_header_list::has(std::string_view name) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const entry &e) { return header_name_equals(e.first, name); });
}

void http_header_list::set(std::string_view name, std::string_view value) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const entry &e) { return header_name_equals(e.first, name); });
    // Setting an absent name to an empty value adds nothing: "Accept" set to "" leaves the list
    // unchanged.
    if (it == entries_.end()) {
        if (!value.empty()) {
            entries_.emplace_back(std::string(name), std::string(value));
        }
    } else if (value.empty()) {
        entries_.erase(it);
    } else {
        it->second = value;
    }
}

void http_header_list::add(std::string name, std::string value) {
    entries_.emplace_back(std::move(name), std::move(value));
}

}  // namespace kq::win32::net
