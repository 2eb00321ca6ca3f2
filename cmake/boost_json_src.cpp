// Boost.JSON header-only: its implementation, compiled once for the program.
#include <boost/json/src.hpp>
