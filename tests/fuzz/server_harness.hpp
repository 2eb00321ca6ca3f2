// The loopback server as Velkar runs it (every route, the origin and Host
// policy, the sessions' time-outs), started once per fuzzing process on a free
// port, with a sandboxed HOME and configuration folder, and a sync server
// address where nothing listens. Inputs travel over a real connection.
#pragma once

#include <string>
#include <string_view>

namespace velkar::fuzz {

struct Server {
    std::string port;
    std::string origin;  // the page's own origin
    std::string host;    // the Host header the server answers
};

const Server& server();

// Connects, sends `bytes`, ends the sending side and returns everything the
// server answers until it closes. A server that neither answers nor closes
// within seconds fails the run. With `handshake`, that request is sent first
// and its answer header read, then `bytes`.
std::string exchange(std::string_view bytes, std::string_view handshake = {});

}  // namespace velkar::fuzz
