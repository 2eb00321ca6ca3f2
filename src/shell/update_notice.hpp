// The notice that a new Velkar is available, in the player's language.
#pragma once

#include <string>
#include <string_view>

namespace velkar::shell {

// "Velkar <version> is available." and what to do: where Velkar installs
// itself, that a click opens the settings to install it; elsewhere that the
// package manager installs it. The language code must match exactly (de, es,
// fr, hu, nl); anything else gives English.
std::string updateAvailableText(std::string_view language, std::string_view version, bool installsItself);

}  // namespace velkar::shell
