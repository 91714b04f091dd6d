// The run's private folder: made per run, removed at its end, and the
// folders of runs that were killed are removed by the next one, never a
// live run's, a link or another user's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/test_support.h"
#include "upgrade/work_folder.h"

namespace {

namespace fs = std::filesystem;

// The pid of a process that has ended and been reaped.
pid_t deadPid() {
    // The child leaves through _exit, so it runs none of the parent's exit handlers and does not
    // flush its copied output buffers. Until waitpid reaps it, it would remain a zombie whose pid
    // still counts as existing.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

// Points TMPDIR at a test's own directory and puts the old state back at the end. had_ keeps an
// unset variable apart from an empty one. The old value is copied, because setenv may invalidate
// the pointer getenv returned.
class TmpDirGuard {
public:
    explicit TmpDirGuard(const std::string& dir) {
        const char* old = std::getenv("TMPDIR");
        if (old != nullptr) previous_ = old;
        had_ = old != nullptr;
        setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TmpDirGuard() {
        if (had_) {
            setenv("TMPDIR", previous_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

private:
    std::string previous_;
    bool had_ = false;
};

// Constructing the WorkFolder is what triggers the clean-up, so the leftovers are made first and
// checked while it is still alive. The guard is declared after tmp and therefore restores TMPDIR
// before tmp is destroyed.
TEST(WorkFolder, RemovesWhatKilledRunsLeftAndKeepsTheRest) {
    testsupport::ScopedWorkDir tmp;
    TmpDirGuard guard(tmp.path());
    const std::string dead = std::to_string(deadPid());
    // Each kept row breaks one condition for removal: pid 1 is always alive, "other-" is a foreign
    // prefix, "toolong1" has eight characters where the others have six, and the last is no
    // folder. The fleet row is removed although the new run is a "quelvard-cli" one.
    const struct {
        const char* name;
        std::string path;
        bool folder;
        bool removed;
    } cases[] = {
        {"a killed command line's", "quelvard-cli-" + dead + "-aB3xYz", true, true},
        {"a killed fleet window's", "quelvard-fleet-" + dead + "-Q1w2e3", true, true},
        {"a live process's", "quelvard-run-1-aB3xYz", true, false},
        {"not of this kind", "other-" + dead + "-aB3xYz", true, false},
        {"a name that only looks alike", "quelvard-cli-" + dead + "-toolong1", true, false},
        {"a plain file", "quelvard-cli-" + dead + "-fileXX", false, false},
    };
    for (const auto& c : cases) {
        const std::string path = tmp.file(c.path);
        if (c.folder) {
            ASSERT_TRUE(fs::create_directory(path));
            // A file inside means that removing the folder has to be recursive.
            testsupport::writeFile(path + "/KESTO_UPGRADE.pkg", "staged");
        } else {
            testsupport::writeFile(path, "");
        }
    }
    // A link named like a dead run's folder, pointing at a folder that must survive.
    const std::string target = tmp.file("kept");
    ASSERT_TRUE(fs::create_directory(target));
    fs::create_directory_symlink(target, tmp.file("quelvard-cli-" + dead + "-linkXX"));

    std::string made;
    {
        upgrade::WorkFolder folder("quelvard-cli");
        ASSERT_TRUE(folder.ok());
        made = folder.path();
        EXPECT_EQ(fs::path(made).parent_path(), fs::path(tmp.path()));
        EXPECT_EQ(fs::path(made).filename().string().rfind(
                      "quelvard-cli-" + std::to_string(getpid()) + "-", 0),
                  0u)
            << made;
        for (const auto& c : cases) {
            // symlink_status looks at the entry itself and does not follow links.
            EXPECT_EQ(fs::exists(fs::symlink_status(tmp.file(c.path))), !c.removed) << c.name;
        }
        EXPECT_TRUE(fs::is_symlink(tmp.file("quelvard-cli-" + dead + "-linkXX")));
        EXPECT_TRUE(fs::is_directory(target));
    }
    EXPECT_FALSE(fs::exists(made)) << "a run removes its own folder at its end";
}

TEST(WorkFolder, AGivenFolderIsUsedAndKept) {
    testsupport::ScopedWorkDir tmp;
    // The test creates neither "mine" nor "work" itself. The inner scope ends the WorkFolder's
    // life before the last check, which shows that its destructor leaves a given folder in place.
    const std::string given = tmp.file("mine/work");
    {
        upgrade::WorkFolder folder("quelvard-run", given);
        ASSERT_TRUE(folder.ok());
        EXPECT_EQ(folder.path(), given);
    }
    EXPECT_TRUE(fs::is_directory(given));
}

}  // namespace
