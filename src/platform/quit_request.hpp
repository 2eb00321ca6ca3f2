// Requests from outside to end a program that has no window of its own:
// SIGINT, SIGTERM and SIGHUP on Linux; Ctrl+C, Ctrl+Break and the console closing on
// Windows. Once held, they no longer end the process at once; the program
// takes them and ends in order.
#pragma once

#include <chrono>
#include <thread>

namespace velkar::platform {

// Called before any thread starts, so every thread inherits it (Linux: SIGINT,
// SIGTERM and SIGHUP blocked in every thread; a closed pipe becomes a write error
// instead of a signal).
void holdQuitRequests();

// Waits up to timeout for a held quit request and takes it; true when one came.
bool waitForQuitRequest(std::chrono::milliseconds timeout);

// Makes a waitForQuitRequest running on waiter return at once, as if its
// time were up (Linux: the wake-up may come as a quit request, so the waiter
// checks why it woke, e.g. with a stop token).
void wakeQuitWaiter(std::jthread& waiter);

// Raises this process's limit of open files as far as the system allows
// (parallel downloads and many page connections need more than the usual
// 1024 descriptors on Linux; Windows has no such limit for handles).
void raiseOpenFileLimit();

}  // namespace velkar::platform
