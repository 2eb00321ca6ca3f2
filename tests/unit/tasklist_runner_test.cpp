// The tasklist runner with a stand-in program found on PATH. Linux only: on
// Windows the system folder is searched before PATH, so the real tasklist
// always answers there.
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/instance_lock.hpp"
#include "support/sandbox.hpp"

namespace velkar {
namespace {

using test::readFile;
using test::Sandbox;

// The runner hands tasklist exactly its three arguments and reads its output;
// a failing or missing tasklist means "not running".
TEST(Tasklist, RunnerWithStandIn) {
    Sandbox sb;
    auto bin = sb.mkdir("bin");
    const auto argsFile = sb.root() / "args";
    sb.write("bin/tasklist",
             "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > '" + argsFile.string() +
                 "'\n[ \"$2\" = \"PID eq 4242\" ] && echo 'velkar.exe 4242 Console 1 10.000 K' && exit 0\n"
                 "[ \"$2\" = \"PID eq 7\" ] && echo 'velkar.exe 7 Console' && exit 1\n"
                 "echo 'INFO: No tasks are running which match the specified criteria.'\n");
    std::filesystem::permissions(bin / "tasklist", std::filesystem::perms::owner_all);
    sb.set("PATH", bin.string());
    EXPECT_TRUE(shell::isProcessRunningWindows(4242));
    EXPECT_EQ(readFile(argsFile), "/FI|PID eq 4242|/NH|");
    EXPECT_FALSE(shell::isProcessRunningWindows(424));
    EXPECT_FALSE(shell::isProcessRunningWindows(7));  // non-zero exit status
    sb.set("PATH", (sb.root() / "nothing-here").string());
    EXPECT_FALSE(shell::isProcessRunningWindows(4242));
}

}  // namespace
}  // namespace velkar
