#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kq {

// One "${...}" name and what it stands for; no value leaves the name as
// written.
struct text_variable {
    std::u16string_view name;
    std::optional<std::u16string_view> value;
};

// One pass, left to right: where a listed name starts, its value goes in
// (an empty value removes the name) and scanning goes on after the name.
// Inserted text is never scanned again, so a folder holding "${Temp}" stays
// as written. Unknown names stay as they are.
std::u16string expand_variables(std::u16string_view text, std::span<const text_variable> variables);

}  // namespace kq
