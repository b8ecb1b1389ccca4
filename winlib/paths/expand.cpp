/*
 * Copies text while replacing each listed "${...}" name where it starts, searching only from the
 * end of the previous replacement.
 */
#include "paths/expand.h"

namespace kq {

std::u16string expand_variables(std::u16string_view text,
                                std::span<const text_variable> variables) {
    std::u16string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = text.find(u"${", pos);
        if (start == text.npos) {
            break;
        }
        out.append(text.substr(pos, start - pos));
        pos = start;
        const text_variable *match = nullptr;
        // Every name ends with its only "}", so at most one can match here.
        for (const text_variable &variable : variables) {
            if (text.substr(pos, variable.name.size()) == variable.name) {
                match = &variable;
                break;
            }
        }
        if (match == nullptr) {
            // No listed name starts here: the "$" is copied alone and the search resumes one
            // character on, so an unknown "${x}" stays "${x}".
            out.append(u"$");
            pos += 1;
        } else {
            out.append(match->value ? *match->value : match->name);
            pos += match->name.size();
        }
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace kq
