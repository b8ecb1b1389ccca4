#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kq::bencoding {

// A bencoded value: none, integer, byte string, list or dictionary. A plain
// value type: copies are deep and nothing is shared.
class var {
  public:
    enum type_tag : int32_t {
        type_none = 0,
        type_integer = 1,
        type_string = 2,
        type_list = 3,
        type_dict = 4,
    };
    using list_type = std::vector<var>;
    // std::string orders its bytes as unsigned char, so keys sort byte-wise
    // and a prefix sorts first.
    using dict_type = std::map<std::string, var>;

    var() = default;
    var(const var &other);
    var(var &&other) noexcept;
    var &operator=(const var &other);
    var &operator=(var &&other) noexcept;
    virtual ~var() = default;

    int32_t type() const { return type_; }

    void clear();
    void set_integer(int64_t value);
    void set_string(const std::string &value);

    // Each as_* returns the content of that type, first turning a value of
    // another type into an empty one of this type.
    int64_t &as_integer();
    std::string &as_string();
    list_type &as_list();
    dict_type &as_dict();

    // Read-only views: the content when the type matches, else an empty one.
    int64_t as_integer() const;
    const std::string &as_string() const;
    const list_type &as_list() const;
    const dict_type &as_dict() const;

    // The dictionary entry under key, inserted as none when missing.
    var &operator[](const std::string &key);

    void push_back(const var &value) { as_list().push_back(value); }

    bool operator==(const var &other) const;

  private:
    void copy_from(const var &other);

    int32_t type_ = type_none;
    int64_t integer_ = 0;
    std::string string_;
    std::unique_ptr<list_type> list_;
    std::unique_ptr<dict_type> dict_;
};

}  // namespace kq::bencoding
