// What a row says when a run did not end well, and the files a run keeps
// beside its report: the run's own folder, the step logs' names, and the
// version a device ran before an upgrade that a later run finishes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "upgrade/csv_report.h"
#include "upgrade/reasons.h"
#include "upgrade/run_paths.h"
#include "upgrade/version_memory.h"

namespace {

using upgrade::ReturnOutcome;
using upgrade::UpgradeOutcome;
using upgrade::VerifyOutcome;

// Plain case-sensitive search. An empty part is found in every text, so callers pass real words.
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Every reason starts with what happened and names a next step after ": ".
void expectReason(const std::string& reason, const std::string& startsWith) {
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(reason.rfind(startsWith, 0), 0u) << reason;
    // The search begins after the expected prefix, so a ": " inside the prefix itself does not
    // count as the one before the next step.
    const std::size_t colon = reason.find(": ", startsWith.size());
    // This has to end the helper: with npos, colon + 10 would wrap round to 9 and the length check
    // below would pass for almost any reason. It leaves only this helper, so the calling test goes
    // on to its next case.
    ASSERT_NE(colon, std::string::npos) << reason << ": no next step";
    // The two characters of ": " are part of the ten, so at least nine must follow them. A bare ":
    // " or a word like "retry" is too short.
    EXPECT_GT(reason.size(), colon + 10) << reason;
}

// One outcome has two wordings. The second argument of upgradeReason picks between them: empty
// gives the refused one, a limit's text gives the stalled one.
struct UploadCase {
    UpgradeOutcome outcome;
    const char* refused;  // the device said no
    const char* stalled;  // a limit cut the upload: the device said nothing
};

TEST(Reasons, AStalledUploadIsNeverCalledRefused) {
    // Free text as far as this test goes: it must come back unchanged, in brackets, inside the
    // stalled wording.
    const std::string limit = "no whole reply within 20 s";
    for (const UploadCase& c :
         {UploadCase{UpgradeOutcome::PackageRefused, "package refused", "the package's upload stalled"},
          UploadCase{UpgradeOutcome::ScriptRefused, "upgrader refused", "the upgrader's upload stalled"},
          UploadCase{UpgradeOutcome::ResetRefused, "reset refused",
                     "the restart request's upload stalled"}}) {
        const std::string refused = upgrade::upgradeReason(c.outcome, "");
        const std::string stalled = upgrade::upgradeReason(c.outcome, limit);
        expectReason(refused, c.refused);
        expectReason(stalled, c.stalled);
        // The whole text is searched, not just its start, so the next step after the colon may not
        // speak of a refusal either.
        EXPECT_FALSE(has(stalled, "refused")) << stalled;
        EXPECT_TRUE(has(stalled, "(" + limit + ")")) << "the limit that cut it: " << stalled;
        EXPECT_TRUE(has(stalled, "network")) << stalled;
    }
}

// The expected start comes from describe(), which ties the short words and the full reason
// together: changing one without the other fails here. The outcomes are listed by hand, so a new
// one is covered only once it is added to its list.
TEST(Reasons, EveryFailureNamesItsNextStep) {
    for (VerifyOutcome o : {VerifyOutcome::NotReachable, VerifyOutcome::LoginRefused,
                            VerifyOutcome::NoMarker, VerifyOutcome::StoppedAnswering,
                            VerifyOutcome::SearchFailed, VerifyOutcome::FolderNotWritable,
                            VerifyOutcome::StagingFailed, VerifyOutcome::Cancelled})
        expectReason(upgrade::verifyReason(o, ""), upgrade::describe(o));
    for (UpgradeOutcome o : {UpgradeOutcome::StagedFileChanged, UpgradeOutcome::ChmodRefused,
                             UpgradeOutcome::MarkerNotCleared, UpgradeOutcome::NoArchive,
                             UpgradeOutcome::NotFinished, UpgradeOutcome::StoppedAnswering,
                             UpgradeOutcome::TriggerRefused, UpgradeOutcome::JobNotStarted,
                             UpgradeOutcome::Cancelled})
        expectReason(upgrade::upgradeReason(o, ""), upgrade::describe(o));
    for (ReturnOutcome o : {ReturnOutcome::NeverWentAway, ReturnOutcome::ResetNotTaken,
                            ReturnOutcome::DidNotComeBack, ReturnOutcome::WrongGeneration,
                            ReturnOutcome::Unconfirmed})
        expectReason(upgrade::returnReason(o, "", "RX350 3.4.2"), upgrade::describe(o));
    // WrongVersion stands apart from the loop because its opening words are built from both
    // versions: the one read after the restart comes first, the one expected second.
    expectReason(upgrade::returnReason(ReturnOutcome::WrongVersion, "RX350 1.0", "RX350 3.4.2"),
                 "came back running RX350 1.0, not RX350 3.4.2");
    // An empty version is spelled out as "no version", so the sentence never has a gap where the
    // version belongs.
    expectReason(upgrade::returnReason(ReturnOutcome::WrongVersion, "", "RX350 3.4.2"),
                 "came back running no version, not RX350 3.4.2");
    // Both passwords were tried: the words say so.
    EXPECT_TRUE(has(upgrade::verifyReason(VerifyOutcome::LoginRefused, ""), "factory password"));
}

TEST(Reasons, AnInterruptedDeviceIsNotToBeSwitchedOffAndGetsAnotherRun) {
    // The same two phrases are required at each of these stages, since the advice does not depend
    // on how far the run got.
    for (upgrade::StoppedAt where : {upgrade::StoppedAt::Writing, upgrade::StoppedAt::Restarting,
                                     upgrade::StoppedAt::Finishing}) {
        const std::string words = upgrade::interruptedReason(where);
        EXPECT_TRUE(has(words, "do not switch it off")) << words;
        EXPECT_TRUE(has(words, "run again")) << words;
    }
    // A device whose words could be read as a plain failure would be
    // switched off by a technician who thinks nothing happened.
    EXPECT_FALSE(has(upgrade::interruptedReason(upgrade::StoppedAt::Writing), "cancelled"));
}

TEST(RunFiles, StepLogNamesAreSafeOnEveryFileSystem) {
    // Port 21 is left out of the name, while another port is joined on with an underscore. Two
    // ports on one address therefore get separate logs, and no colon is needed.
    EXPECT_EQ(upgrade::stepLogName("10.0.0.7", "21"), "10.0.0.7.log");
    EXPECT_EQ(upgrade::stepLogName("10.0.0.7", "2121"), "10.0.0.7_2121.log");
    // FAT and Windows refuse these in a name.
    for (const std::string& name :
         {upgrade::stepLogName("10.0.0.7", "21"), upgrade::stepLogName("10.0.0.7", "65535")})
        EXPECT_EQ(name.find_first_of(":\\*?\"<>|/"), std::string::npos) << name;
}

// The same time is passed three times, so the names can differ only by what is already on disk.
// Each call creates its folder, which is what makes the next one move on to "-2" and then "-3".
TEST(RunFiles, RunsStartedInTheSameSecondGetFoldersOfTheirOwn) {
    testsupport::ScopedWorkDir dir;
    const char* old = std::getenv("XDG_STATE_HOME");
    // Copied before setenv below, because the pointer from getenv may no longer hold the old value
    // once the variable changes.
    const std::string previous = old != nullptr ? old : "";
    // The variable belongs to the whole process. Pointing it into the scoped directory keeps these
    // folders out of the user's real state directory.
    setenv("XDG_STATE_HOME", dir.file("state").c_str(), 1);
    const auto now = std::chrono::system_clock::now();
    const std::string first = upgrade::makeRunFolder(now);
    const std::string second = upgrade::makeRunFolder(now);
    const std::string third = upgrade::makeRunFolder(now);
    // Asked for while the variable still points into the test directory. It also comes after the
    // folders exist, and must still give the plain name without a suffix.
    const std::string expected = upgrade::defaultStepLogDir(now);
    // Restored before the checks and told apart by null: a variable that was unset is removed
    // again, not left behind as an empty one.
    if (old != nullptr) setenv("XDG_STATE_HOME", previous.c_str(), 1);
    else unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(first, expected);
    EXPECT_EQ(first.rfind(dir.file("state/quelvard-upgrader/runs/"), 0), 0u) << first;
    EXPECT_EQ(second, first + "-2");
    EXPECT_EQ(third, first + "-3");
    struct stat info {};
    for (const std::string& folder : {first, second, third})
        EXPECT_TRUE(stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) << folder;
}

TEST(RunFiles, AVersionIsKeptUntilForgottenAndNeverReadThroughALink) {
    testsupport::ScopedWorkDir dir;
    const upgrade::VersionMemory memory(dir.file("before"));
    const upgrade::DeviceAddress device{"10.0.0.7", "21"};
    const upgrade::DeviceAddress other{"10.0.0.7", "2121"};
    // An unknown device gives an empty string, the same answer as after forget().
    EXPECT_EQ(memory.recall(device), "");
    ASSERT_EQ(memory.remember(device, "RX350 factory"), 1);
    EXPECT_EQ(memory.recall(device), "RX350 factory");
    EXPECT_EQ(memory.recall(other), "") << "a port is a device of its own";
    // A second remember() for the same device replaces the first version; nothing is added to a
    // list.
    ASSERT_EQ(memory.remember(device, "RX350 3.0"), 1);
    EXPECT_EQ(memory.recall(device), "RX350 3.0") << "the latest one kept";
    memory.forget(device);
    EXPECT_EQ(memory.recall(device), "");
    // A planted link is not followed.
    ASSERT_EQ(symlink("/etc/hostname", dir.file("before/10.0.0.7_2121").c_str()), 0);
    // The link must carry the file name used for this device, address and port joined by an
    // underscore. Under another name, recall() would find nothing and this check would pass
    // without meeting the link.
    EXPECT_EQ(memory.recall(other), "");
    // Nowhere to keep it: nothing kept, nothing breaks.
    const upgrade::VersionMemory none("");
    // An empty folder name turns the memory off: remember() reports 0 where a kept version gives
    // 1.
    EXPECT_EQ(none.remember(device, "RX350 factory"), 0);
    EXPECT_EQ(none.recall(device), "");
}

TEST(RunFiles, TheReportIsReplacedWholeInTheOrderGiven) {
    testsupport::ScopedWorkDir dir;
    const std::string path = dir.file("report.csv");
    std::vector<upgrade::DeviceReport> rows(2);
    rows[0].address = {"10.0.0.9", "21"};
    rows[1].address = {"10.0.0.10", "21"};
    {
        // The inner block destroys this report before the same path is replaced below.
        upgrade::CsvReport report(path);
        ASSERT_TRUE(report.ok());
        // Rows are appended as devices end, here the reverse of the order in rows, so the
        // replacement has something to put right.
        report.append(rows[1]);  // ended first
        report.append(rows[0]);
    }
    ASSERT_EQ(upgrade::replaceCsvReport(path, rows), 1);
    const std::string text = testsupport::readFile(path);
    EXPECT_EQ(text, upgrade::csvText(rows));
    EXPECT_LT(text.find("10.0.0.9,"), text.find("10.0.0.10,")) << text;
    // No ".part" file may be left beside the report once the replacement has succeeded.
    EXPECT_FALSE(testsupport::fileExists(path + ".part"));
}

}  // namespace
