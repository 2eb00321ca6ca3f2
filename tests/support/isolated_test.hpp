// A test fixture whose process runs in its own sandbox: HOME, config folder,
// TMPDIR and XDG config folder point into sb, and the environment is restored
// when the test ends.
#pragma once

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace velkar::test {

class IsolatedTest : public ::testing::Test {
protected:
    void SetUp() override { sb.isolate(); }
    Sandbox sb;
};

}  // namespace velkar::test
