/*
 * Implements var as a tagged value in which only the member matching type_ holds content. integer_
 * and string_ are stored inline, while the list and dictionary sit behind unique_ptrs that are
 * null unless that type is current. clear resets every member, and each setter and mutable as_*
 * call clears first, so nothing from a former type survives. Copies go through copy_from, which
 * deep-copies the owned container.
 */
#include "bencoding/var.h"

#include <utility>

namespace kq::bencoding {

var::var(const var &other) {
    copy_from(other);
}

// The members are taken over and other is cleared, so the moved-from value is none rather than a
// half-emptied value of its old type.
var::var(var &&other) noexcept
    : type_(other.type_),
      integer_(other.integer_),
      string_(std::move(other.string_)),
      list_(std::move(other.list_)),
      dict_(std::move(other.dict_)) {
    other.clear();
}

var &var::operator=(const var &other) {
    if (this != &other) {
        // Copy first: other may live inside this value's own content.
        var copy(other);
        *this = std::move(copy);
    }
    return *this;
}

var &var::operator=(var &&other) noexcept {
    if (this != &other) {
        // Moving into a local first empties other before this value's members are replaced. This
        // lets other be nested inside this value, for example an element of its own list, and
        // still be taken whole.
        var taken(std::move(other));
        type_ = taken.type_;
        integer_ = taken.integer_;
        string_ = std::move(taken.string_);
        list_ = std::move(taken.list_);
        dict_ = std::move(taken.dict_);
    }
    return *this;
}

void var::copy_from(const var &other) {
    clear();
    switch (other.type_) {
        case type_integer:
            integer_ = other.integer_;
            break;
        case type_string:
            string_ = other.string_;
            break;
        case type_list:
            list_ = std::make_unique<list_type>(*other.list_);
            break;
        case type_dict:
            dict_ = std::make_unique<dict_type>(*other.dict_);
            break;
        default:
            break;
    }
    type_ = other.type_;
}

void var::clear() {
    type_ = type_none;
    integer_ = 0;
    // Swapping with a temporary frees the string's buffer rather than only setting its length to
    // 0.
    std::string().swap(string_);
    list_.reset();
    dict_.reset();
}

void var::set_integer(int64_t value) {
    clear();
    type_ = type_integer;
    integer_ = value;
}

void var::set_string(const std::string &value) {
    // The value is copied before clear because it may be this var's own string_, which clear
    // empties.
    std::string copy(value);
    clear();
    type_ = type_string;
    string_ = std::move(copy);
}

int64_t &var::as_integer() {
    if (type_ != type_integer) {
        set_integer(0);
    }
    return integer_;
}

std::string &var::as_string() {
    if (type_ != type_string) {
        clear();
        // string_ is already empty after clear, so only the type changes.
        type_ = type_string;
    }
    return string_;
}

var::list_type &var::as_list() {
    if (type_ != type_list) {
        clear();
        list_ = std::make_unique<list_type>();
        type_ = type_list;
    }
    return *list_;
}

var::dict_type &var::as_dict() {
    if (type_ != type_dict) {
        clear();
        dict_ = std::make_unique<dict_type>();
        type_ = type_dict;
    }
    return *dict_;
}

// The const views never change the type; a mismatch gives 0 or a shared static empty value.
int64_t var::as_integer() const {
    return type_ == type_integer ? integer_ : 0;
}

const std::string &var::as_string() const {
    static const std::string empty;
    return type_ == type_string ? string_ : empty;
}

const var::list_type &var::as_list() const {
    static const list_type empty;
    // list_ is non-null whenever type_ is type_list, so the type check guards the dereference.
    return type_ == type_list ? *list_ : empty;
}

const var::dict_type &var::as_dict() const {
    static const dict_type empty;
    return type_ == type_dict ? *dict_ : empty;
}

var &var::operator[](const std::string &key) {
    // The key may be this value's own string, which as_dict releases.
    std::string held(key);
    return as_dict()[std::move(held)];
}

bool var::operator==(const var &other) const {
    if (type_ != other.type_) {
        return false;
    }
    switch (type_) {
        case type_integer:
            return integer_ == other.integer_;
        case type_string:
            return string_ == other.string_;
        case type_list:
            // Lists and dictionaries compare element by element, recursing through this operator.
            return *list_ == *other.list_;
        case type_dict:
            return *dict_ == *other.dict_;
        default:
            // Two none values compare equal.
            return true;
    }
}

}  // namespace kq::bencoding
