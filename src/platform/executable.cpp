/*
 * Holds the process-wide argv[0] text, created on first use and empty until setArgv0 runs.
 */
#include "platform/executable.hpp"

namespace velkar::platform {
namespace {
std::string& argv0Storage() {
    static std::string s;
    return s;
}
}  // namespace

void setArgv0(std::string a) { argv0Storage() = std::move(a); }
const std::string& argv0() { return argv0Storage(); }

}  // namespace velkar::platform
