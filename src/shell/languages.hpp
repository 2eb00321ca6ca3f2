// The languages of the page and of the desktop notices, by the code stored
// in the configuration. The page's script keeps its own translations.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace velkar::shell {

// English first: it stands in for every code not listed.
inline constexpr std::array<std::string_view, 6> kLanguages = {"en", "de", "es", "fr", "hu", "nl"};

// The position of code in kLanguages (exact match), else 0 (English).
constexpr std::size_t languageIndex(std::string_view code) {
    for (std::size_t i = 0; i < kLanguages.size(); ++i)
        if (kLanguages[i] == code) return i;
    return 0;
}

}  // namespace velkar::shell
