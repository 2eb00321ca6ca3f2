// Fixed-length UTF-16 text fields of Win32 records (tooltips, balloon texts).
// Portable so the cut rules are tested everywhere.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

namespace velkar::platform {

// UTF-8 to UTF-16; a byte that does not start a valid sequence becomes U+FFFD.
std::u16string toUTF16(std::string_view utf8);

// How many leading units of `units` fit into `room` without splitting a
// surrogate pair.
std::size_t utf16CutLength(std::u16string_view units, std::size_t room);

// Clears the field, writes the text cut to one unit less than the field's
// length (never leaving half of a surrogate pair) and ends it with a zero
// unit. A field of length 0 is left alone. Unit is char16_t, or wchar_t on
// Windows.
template <typename Unit>
requires(sizeof(Unit) == 2) void writeUTF16Z(std::span<Unit> field, std::string_view text) {
    if (field.empty()) return;
    std::fill(field.begin(), field.end(), Unit{0});
    const std::u16string units = toUTF16(text);
    const std::size_t n = utf16CutLength(units, field.size() - 1);
    std::transform(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(n), field.begin(),
                   [](char16_t u) { return static_cast<Unit>(u); });
}

}  // namespace velkar::platform
