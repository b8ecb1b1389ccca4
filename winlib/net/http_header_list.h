#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kq::win32::net {

// Header (name, value) pairs in arrival order, duplicates kept. Names compare
// without case, as HTTP defines them; they are stored and sent as written.
class http_header_list {
  public:
    using entry = std::pair<std::string, std::string>;

    // The value of the first header of that name, "" when absent.
    std::string get(std::string_view name) const;
    bool has(std::string_view name) const;
    // Replaces the first value of that name, removes it for an empty value,
    // appends when absent.
    void set(std::string_view name, std::string_view value);
    void add(std::string name, std::string value);
    void clear() { entries_.clear(); }

    const std::vector<entry> &entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }

  private:
    std::vector<entry> entries_;
};

bool header_name_equals(std::string_view a, std::string_view b);

}  // namespace kq::win32::net
