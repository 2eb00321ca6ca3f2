// A private D-Bus session bus for one test: its own dbus-daemon on a socket
// in a temporary folder, ended with the object.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/sandbox.hpp"

namespace velkar::test {

class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool up() const { return up_; }
    const std::string& address() const { return address_; }

private:
    TempDir dir_;
    std::string address_;
    pid_t pid_ = -1;
    bool up_ = false;
};

}  // namespace velkar::test
