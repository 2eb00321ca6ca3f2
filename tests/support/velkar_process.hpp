// The one way tests start the real executables (velkar, velkar-publish): in a
// sandbox (own config folder, HOME, TMPDIR, free loopback port), with no
// desktop, no sync server but loopback, and their output kept in files.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback.hpp"
#include "support/sandbox.hpp"

namespace velkar::test {

std::string velkarBinary();
std::string publisherBinary();
std::string sourceDir();  // the checkout the build came from

struct Launch {
    Environment env{};                  // on top of the sandbox's (nullopt unsets)
    std::vector<std::string> args{};    // after the program's name
    std::string program{};              // default: velkarBinary()
    std::vector<std::string> runner{};  // a program and arguments that run it (wine, setpriv)
    int port = 0;                       // VELKAR_PORT; 0 picks a free one
    // Standard input and error on a pseudo-terminal of 100 columns, the
    // process's controlling terminal (so a typed Ctrl+C interrupts it);
    // standard output still goes to its file.
    bool terminal = false;
};

class VelkarProcess {
public:
    // In a sandbox of its own.
    explicit VelkarProcess(Launch launch = {});
    // In `sandbox`, which outlives the process: shared with other processes
    // (a second instance) or prepared by the test.
    VelkarProcess(const Sandbox& sandbox, Launch launch);
    ~VelkarProcess();  // kills a process still running
    VelkarProcess(const VelkarProcess&) = delete;
    VelkarProcess& operator=(const VelkarProcess&) = delete;

    // Waits until the port accepts connections; false if the process ended first.
    bool waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends sig and waits; the exit status, or -1 on timeout (then killed).
    int stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the process to end by itself; its exit status (128 + signal
    // when a signal ended it), or -1 on timeout.
    int wait(std::chrono::milliseconds timeout);

    int port() const { return port_; }
    int pid() const { return pid_; }
    std::string log() const;     // its standard error so far
    std::string output() const;  // its standard output so far
    const Sandbox& sandbox() const { return sandbox_; }

    // With Launch::terminal: what the terminal received so far; waiting
    // until it received text after the first `from` bytes (false when the
    // process closed it first, or on timeout); typing on it.
    std::string terminalText() const;
    bool waitForTerminal(std::string_view text, std::size_t from = 0,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    void typeOnTerminal(std::string_view keys) const;
    std::string configDir() const { return sandbox_.configDir().string(); }
    std::string home() const { return sandbox_.home().string(); }

private:
    void start(Launch launch);

    struct Terminal;
    std::unique_ptr<Terminal> terminal_;
    std::unique_ptr<Sandbox> own_;
    const Sandbox& sandbox_;
    std::string outPath_, errPath_;
    int port_ = 0;
    int pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

// What a program run to its end left: its exit status (-1 when it still ran
// after two minutes), its standard output and its standard error.
struct Ran {
    int status = -1;
    std::string out, err;
};
// Runs `launch` to its end in `sandbox`, or (null) in a sandbox of its own.
Ran runToEnd(const Sandbox* sandbox, Launch launch);

}  // namespace velkar::test
