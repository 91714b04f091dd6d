// The real program as a process: started in a fresh working directory
// with arguments it must ignore, closed the ways a user closes it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/support/x11_windows.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ScopedWorkDir;

// A started tool; stopped if a test leaves it running.
class ToolProcess {
public:
    // Runs argv (argv[0] is the program) with dir as its working directory.
    ToolProcess(const std::string& dir, const std::vector<std::string>& argv)
        : process_(argv, options(dir)) {}
    pid_t pid() const { return process_.pid(); }

    // Waits until one of the tool's windows with this title is mapped.
    unsigned long waitForWindow(const std::string& title, int seconds) {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            for (const auto& w : x11::windowsOf(pid()))
                if (w.mapped && w.title == title) return w.id;
            if (exited(0)) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }

    // True once the process has ended (waiting up to `seconds`).
    bool exited(int seconds) { return process_.waitExit(seconds * 1000); }
    int exitCode() const { return process_.exitStatus(); }

private:
    static testsupport::ChildProcess::Options options(const std::string& dir) {
        testsupport::ChildProcess::Options how;
        how.workingDir = dir;
        how.stdoutPath = "/dev/null";
        how.stopGraceMs = 2000;
        return how;
    }
    testsupport::ChildProcess process_;
};

TEST(Tool, IgnoresItsArgumentsAndExitsWith255WhenClosedLeavingItsFiles) {
    ScopedWorkDir dir;
    ToolProcess tool(dir.path(), {QV_TOOL_PATH, "--help", "-v", "192.0.2.1", "extra"});
    const unsigned long window = tool.waitForWindow("Quelvard 6.15", 30);
    ASSERT_NE(window, 0u) << "the dialog did not appear";

    x11::requestClose(window);  // what the title bar's close box sends

    ASSERT_TRUE(tool.exited(15)) << "the dialog did not close";
    EXPECT_EQ(tool.exitCode(), 255);
    for (const char* name : {"fwupgrade2", "KESTO_UPGRADE_go", "reset"})
        EXPECT_TRUE(testsupport::fileExists(dir.file(name))) << name;
    EXPECT_FALSE(testsupport::fileExists(dir.file("morvik_update.fc")));
}

// A working directory the tool cannot write to (a read-only bind mount, so
// that it holds for root too): the failures go to the error log, which
// shows them in its own box, and the dialog still appears.
TEST(Tool, ReadOnlyWorkingDirectoryStillShowsTheDialog) {
    ScopedWorkDir dir;
    const std::string script = "mount --bind '" + dir.path() + "' '" + dir.path() +
                               "' && mount -o remount,bind,ro '" + dir.path() + "' && exec '" +
                               QV_TOOL_PATH + "'";
    ToolProcess tool(dir.path(), {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                  script});
    const unsigned long window = tool.waitForWindow("Quelvard 6.15", 30);
    ASSERT_NE(window, 0u) << "the dialog did not appear";

    // Close whatever the tool shows (the error box first), until it exits.
    const auto end = Clock::now() + std::chrono::seconds(30);
    bool sawErrorBox = false;
    while (!tool.exited(0) && Clock::now() < end) {
        for (const auto& w : x11::windowsOf(tool.pid())) {
            if (!w.mapped) continue;
            if (w.title != "Quelvard 6.15") sawErrorBox = true;
            x11::requestClose(w.id);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(tool.exited(5));
    EXPECT_EQ(tool.exitCode(), 255);
    EXPECT_TRUE(sawErrorBox) << "the write failures should reach the error log";
    EXPECT_FALSE(testsupport::fileExists(dir.file("fwupgrade2")));
}

}  // namespace
