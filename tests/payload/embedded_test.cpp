// The embedded items and their staging: the bytes the tool carries are
// exactly the files the build made, and stageItem writes exactly those
// bytes or reports through the toolkit's error log.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <wx/init.h>
#include <wx/log.h>

#include "payload/embedded.h"
#include "payload/staging.h"
#include "payload_paths.h"

namespace fs = std::filesystem;

namespace {

// Error-log messages, recorded instead of shown.
class RecordingLog : public wxLog {
public:
    std::vector<wxString> errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.clear();
    }

protected:
    void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override {
        if (level <= wxLOG_Warning) {
            std::lock_guard<std::mutex> lock(mutex_);
            errors_.push_back(msg);
        }
    }

private:
    std::mutex mutex_;
    std::vector<wxString> errors_;
};

RecordingLog* recordingLog = nullptr;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string bytesOf(const payload::EmbeddedItem& item) {
    return std::string(reinterpret_cast<const char*>(item.data), item.size);
}

// A fresh directory, removed with its contents afterwards.
class TempDir {
public:
    TempDir() {
        char templ[] = "/tmp/qv-payload-XXXXXX";
        if (mkdtemp(templ) != nullptr) path_ = templ;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct ItemCase {
    const char* name;
    payload::EmbeddedItem (*item)();
    const char* builtFile;
};

void PrintTo(const ItemCase& c, std::ostream* os) { *os << c.name; }

const ItemCase kItems[] = {
    {"upgrader_script", payload::upgraderScript, QV_UPGRADER_SCRIPT_CRLF},
    {"firmware_package1", payload::firmwarePackage1, QV_FIRMWARE_PACKAGE1},
    {"firmware_package2", payload::firmwarePackage2, QV_FIRMWARE_PACKAGE2},
};

class EmbeddedItemTest : public ::testing::TestWithParam<ItemCase> {
protected:
    void SetUp() override { recordingLog->clear(); }
};

// The item is the build's file, byte for byte and with its exact length,
// and staging it (under the name the tool uses for it) writes that again.
TEST_P(EmbeddedItemTest, StagedFileIsTheBuiltFileByteForByte) {
    const ItemCase& c = GetParam();
    const std::string built = readFile(c.builtFile);
    ASSERT_FALSE(built.empty()) << c.builtFile;
    const payload::EmbeddedItem item = c.item();
    EXPECT_EQ(item.size, built.size());
    EXPECT_EQ(bytesOf(item), built);

    TempDir dir;
    const std::string staged = dir.file(c.name == std::string("upgrader_script") ? "fwupgrade2"
                                                                                 : "KESTO_UPGRADE.pkg");
    EXPECT_EQ(payload::stageItem(staged, item), 1);
    EXPECT_EQ(readFile(staged), built);
    EXPECT_TRUE(recordingLog->errors().empty());
}

// An earlier, longer file is truncated, not overwritten in place.
TEST_P(EmbeddedItemTest, StagingOverALongerFileLeavesExactlyTheItem) {
    const payload::EmbeddedItem item = GetParam().item();
    TempDir dir;
    const std::string path = dir.file("KESTO_UPGRADE.pkg");
    {
        std::ofstream earlier(path, std::ios::binary);
        earlier << std::string(item.size + 4096, '\xee');
    }
    EXPECT_EQ(payload::stageItem(path, item), 1);
    EXPECT_EQ(fs::file_size(path), item.size);
    EXPECT_EQ(readFile(path), bytesOf(item));
}

INSTANTIATE_TEST_SUITE_P(Items, EmbeddedItemTest, ::testing::ValuesIn(kItems),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EmbeddedItems, PackagesDiffer) {
    EXPECT_NE(bytesOf(payload::firmwarePackage1()), bytesOf(payload::firmwarePackage2()));
}

// The version the tool shows for a carried package is its tree's
// etc/version, read from the package, where it is the last member.
TEST(EmbeddedItems, VersionIsTheTreesVersionFile) {
    const std::string rx210 = readFile(QV_PAYLOAD_TREES "/rx210/etc/version");
    const std::string rx350 = readFile(QV_PAYLOAD_TREES "/rx350/etc/version");
    ASSERT_FALSE(rx210.empty());
    ASSERT_FALSE(rx350.empty());
    EXPECT_EQ(payload::firmwareVersion1(), rx210.substr(0, rx210.find('\n')));
    EXPECT_EQ(payload::firmwareVersion2(), rx350.substr(0, rx350.find('\n')));
    EXPECT_NE(payload::firmwareVersion1(), payload::firmwareVersion2());
}

// The stored script: 59 lines, each ended by CR LF, 7-bit text whose only
// other control character is tab; and it is the one script source with
// those line ends.
TEST(UpgraderScript, FiftyNineCrLfLinesOfPlainText) {
    const std::string text = bytesOf(payload::upgraderScript());
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.compare(0, 11, "#!/bin/sh\r\n"), 0);
    ASSERT_EQ(text.substr(text.size() - 2), "\r\n");

    int lines = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char ch = static_cast<unsigned char>(text[i]);
        if (ch == '\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF ending line " << lines + 1;
            ++lines;
        } else if (ch == '\r') {
            ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR in line " << lines + 1;
        } else {
            ASSERT_TRUE(ch == '\t' || (ch >= 0x20 && ch < 0x7f))
                << "byte " << int(ch) << " in line " << lines + 1;
        }
    }
    EXPECT_EQ(lines, 59);

    std::string lf = text;
    for (size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.erase(at, 1);
    EXPECT_EQ(lf, readFile(QV_UPGRADER_SCRIPT_SOURCE));
}

// Places where the file cannot be made or written, even by root.
struct FailureCase {
    const char* name;
    std::string (*path)(const TempDir& dir);
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

const FailureCase kFailures[] = {
    {"missing_directory", [](const TempDir& d) { return d.file("no-such-dir/fwupgrade2"); }},
    {"directory_in_the_way", [](const TempDir& d) {
         fs::create_directory(d.file("KESTO_UPGRADE.pkg"));
         return d.file("KESTO_UPGRADE.pkg");
     }},
    {"proc_directory", [](const TempDir&) { return std::string("/proc/self/fwupgrade2"); }},
    {"disk_full", [](const TempDir&) { return std::string("/dev/full"); }},
};

class StagingFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StagingFailureTest, ReturnsZeroAndReportsToTheErrorLog) {
    TempDir dir;
    const std::string path = GetParam().path(dir);
    recordingLog->clear();
    EXPECT_EQ(payload::stageItem(path, payload::firmwarePackage2()), 0);
    const std::vector<wxString> errors = recordingLog->errors();
    ASSERT_FALSE(errors.empty());
    bool named = false;
    for (const wxString& e : errors) named = named || e.Contains(wxString(path));
    EXPECT_TRUE(named) << "no error names " << path << "; first: " << errors.front();
}

INSTANTIATE_TEST_SUITE_P(Places, StagingFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether a staged file still holds exactly the item: only a byte-exact
// regular file at the path itself passes.
TEST(StagedItemIntact, OnlyTheExactBytesPass) {
    const payload::EmbeddedItem item = payload::firmwarePackage1();
    const std::string exact = bytesOf(item);
    std::string firstByte = exact, lastByte = exact;
    firstByte[0] = static_cast<char>(firstByte[0] ^ 1);
    lastByte.back() = static_cast<char>(lastByte.back() ^ 1);
    enum class Place { File, Missing, Folder, LinkToExactCopy };
    const struct {
        const char* name;
        Place place;
        std::string content;
        int expected;
    } cases[] = {
        {"exact", Place::File, exact, 1},
        {"first byte changed", Place::File, firstByte, 0},
        {"last byte changed", Place::File, lastByte, 0},
        {"cut short", Place::File, exact.substr(0, exact.size() - 1), 0},
        {"grown", Place::File, exact + "x", 0},
        {"empty", Place::File, "", 0},
        {"the other package", Place::File, bytesOf(payload::firmwarePackage2()), 0},
        {"missing", Place::Missing, "", 0},
        {"a folder", Place::Folder, "", 0},
        {"a link to an exact copy", Place::LinkToExactCopy, exact, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("KESTO_UPGRADE.pkg");
        switch (c.place) {
            case Place::File: std::ofstream(path, std::ios::binary) << c.content; break;
            case Place::Missing: break;
            case Place::Folder: fs::create_directory(path); break;
            case Place::LinkToExactCopy:
                std::ofstream(dir.file("copy"), std::ios::binary) << c.content;
                ASSERT_EQ(symlink(dir.file("copy").c_str(), path.c_str()), 0);
                break;
        }
        EXPECT_EQ(payload::stagedItemIntact(path, item), c.expected);
    }
}

// A symbolic link planted at the staging path, to a file outside the
// folder or to one that does not exist yet: staging fails, reports, and
// neither writes through the link nor creates its target.
struct PlantedLinkCase {
    const char* name;
    bool targetExists;
};

void PrintTo(const PlantedLinkCase& c, std::ostream* os) { *os << c.name; }

class PlantedLinkTest : public ::testing::TestWithParam<PlantedLinkCase> {};

TEST_P(PlantedLinkTest, LinkIsNeverFollowed) {
    TempDir folder, outside;
    const std::string target = outside.file("precious");
    const std::string earlier = "someone else's file\n";
    if (GetParam().targetExists) std::ofstream(target, std::ios::binary) << earlier;
    const std::string staged = folder.file("KESTO_UPGRADE.pkg");
    ASSERT_EQ(symlink(target.c_str(), staged.c_str()), 0);

    recordingLog->clear();
    EXPECT_EQ(payload::stageItem(staged, payload::upgraderScript()), 0);
    EXPECT_FALSE(recordingLog->errors().empty());
    if (GetParam().targetExists)
        EXPECT_EQ(readFile(target), earlier);
    else
        EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(staged));
}

INSTANTIATE_TEST_SUITE_P(Targets, PlantedLinkTest,
                         ::testing::Values(PlantedLinkCase{"existing_file", true},
                                           PlantedLinkCase{"missing_file", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Staging the script into a folder the process may not write to: 0 when
// all went as it should, else which check failed (1 to 3).
int stageIntoUnwritableFolder(const std::string& folder) {
    recordingLog->clear();
    const std::string path = folder + "/fwupgrade2";
    if (payload::stageItem(path, payload::upgraderScript()) != 0) return 1;
    if (recordingLog->errors().empty()) return 2;
    if (fs::exists(path)) return 3;
    return 0;
}

// A working directory without write permission: no file is left behind.
// Permission bits do not stop root, so as root (as in CI) the check runs in
// a child process that has become the unprivileged user nobody.
TEST(StagingFailure, DirectoryWithoutWritePermission) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    if (geteuid() != 0) {
        EXPECT_EQ(stageIntoUnwritableFolder(dir.path()), 0);
        return;
    }
    constexpr uid_t kNobody = 65534;
    constexpr gid_t kNoGroup = 65534;
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNoGroup) != 0 || setuid(kNobody) != 0 ||
            geteuid() != kNobody)
            _exit(10);
        _exit(stageIntoUnwritableFolder(dir.path()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the unprivileged child ended abnormally: " << status;
    const char* const meanings[] = {"passed", "staging reported success",
                                    "nothing reached the error log", "a file was left behind"};
    const int code = WEXITSTATUS(status);
    EXPECT_EQ(code, 0) << (code == 10 ? "could not become nobody"
                           : code < 4 ? meanings[code]
                                      : "unknown exit status");
    EXPECT_FALSE(fs::exists(dir.file("fwupgrade2")));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    wxInitializer toolkit(argc, argv);
    if (!toolkit.IsOk()) {
        std::fprintf(stderr, "cannot initialise wxWidgets\n");
        return 2;
    }
    recordingLog = new RecordingLog;
    delete wxLog::SetActiveTarget(recordingLog);
    const int result = RUN_ALL_TESTS();
    delete wxLog::SetActiveTarget(nullptr);
    return result;
}
