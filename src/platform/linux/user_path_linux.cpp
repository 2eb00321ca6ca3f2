#include "platform/user_path.hpp"

namespace velkar::platform {

util::Status addToUserPath(const std::string&) {
    return util::fail("PATH: the shell's start files set it on this system");
}
util::Status removeFromUserPath(const std::string&) {
    return util::fail("PATH: the shell's start files set it on this system");
}

}  // namespace velkar::platform
