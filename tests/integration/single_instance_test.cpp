// Start-up of the real executable: the lock, a second start, the first-run step.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "support/velkar_process.hpp"

namespace velkar {
namespace {

using namespace std::chrono_literals;
using test::readFile;
namespace fs = std::filesystem;

TEST(SingleInstance, SecondStartEndsAndFirstRunClearsAutostart) {
    test::Sandbox sb;
    test::writeFile(sb.xdgConfig() / "autostart/Velkar.desktop", "[Desktop Entry]\n");  // left from an earlier install
    const fs::path lock = sb.tmp() / "velkar.lock";
    test::VelkarProcess first(sb, {});
    for (int i = 0; i < 200 && first.log().find("Starte Tray") == std::string::npos; ++i)
        std::this_thread::sleep_for(25ms);
    EXPECT_EQ(readFile(lock), std::to_string(first.pid()) + "\n");
    const std::string cfg = readFile(sb.configDir() / "config.json");
    EXPECT_NE(cfg.find("\"configured\": true"), std::string::npos) << cfg;
    EXPECT_FALSE(fs::exists(sb.xdgConfig() / "autostart/Velkar.desktop"));

    test::VelkarProcess second(sb, {.port = first.port()});
    EXPECT_EQ(second.wait(30s), 0);
    EXPECT_NE(second.log().find("Eine Instanz läuft bereits — Programmende."), std::string::npos);
    EXPECT_EQ(readFile(lock), std::to_string(first.pid()) + "\n");

    EXPECT_EQ(first.stop(SIGTERM), 0);
    EXPECT_FALSE(fs::exists(lock));  // removed on the way out
}

}  // namespace
}  // namespace velkar
