// What a job makes of the bytes of a name listing or a file read: bounded
// reads of the tool's own, a look that could not be made never taken for
// a miss, several names in one listing, and a polling search held to its
// deadline. The scripted server (script_server.h) plays the listings the
// simulated device cannot send; devicesim plays the rest.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings.h"
#include "tests/support/device_support.h"
#include "tests/transfer/script_server.h"
#include "transfer/ftp_job_thread.h"
#include "transfer/socket_limits.h"

using transfertest::Delivery;
using transfertest::Script;
using transfertest::ScriptServer;
using transfertest::SimDevice;
using namespace std::string_literals;

namespace {

const std::string kFactory = quelvard::factoryPassword();
constexpr int kJobLimitMs = 20000;
const char* const kMarker = "KESTO_ZB4410";

// A search job (a single look in "/etc" unless polling) run to its end.
struct Search {
    std::unique_ptr<FtpJobThread> job;
    void run() {
        transfertest::StdoutCapture quiet;
        ASSERT_TRUE(transfertest::runToEnd(*job, kJobLimitMs));
        quiet.finish();
    }
};

Search searchFor(const std::string& port, const std::string& name,
                 std::vector<wxString> alsoLookFor = {}) {
    Search s{transfertest::makeJob(FtpJobThread::kSearchJob, "127.0.0.1", port, kFactory)};
    s.job->remoteName = name;
    s.job->alsoLookFor = std::move(alsoLookFor);
    s.job->useSystemDir = 1;
    return s;
}

std::vector<std::string> texts(const std::vector<wxString>& names) {
    std::vector<std::string> out;
    for (const wxString& n : names) out.push_back(n.ToStdString());
    return out;
}

std::string names(std::size_t count, std::size_t bytes, const std::string& last) {
    std::string out;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        std::string name = std::to_string(i);
        out += name + std::string(bytes - name.size(), 'n') + "\r\n";
    }
    return out + last + "\r\n";
}

// ---------------------------------------------------------------------------
// One listing's bytes and what the look makes of them

struct ListingCase {
    const char* label;
    std::string data;             // the data connection's bytes
    std::vector<std::size_t> cuts;
    std::string finalReply;       // "": 226
    Look look;
    std::vector<std::string> seen;  // of kMarker, then "ethers"
    transfer::LimitReached limit = transfer::LimitReached::None;
};

class ListingBytesTest : public ::testing::TestWithParam<ListingCase> {
protected:
    transfertest::ScopedWorkDir work_;
};

TEST_P(ListingBytesTest, DecidesOnlyFromAWholeValidListing) {
    const ListingCase& c = GetParam();
    Script script;
    script.data = Delivery{c.data, c.cuts};
    if (!c.finalReply.empty()) script.finalReply.bytes = c.finalReply;
    ScriptServer server(script);
    Search search = searchFor(server.portText(), kMarker, {"ethers"});
    ASSERT_NO_FATAL_FAILURE(search.run());

    EXPECT_EQ(search.job->look(), c.look) << describe(search.job->look());
    const JobOutcome expected = c.look == Look::Seen     ? JobOutcome::Succeeded
                                : c.look == Look::Absent ? JobOutcome::NotFound
                                                         : JobOutcome::LookFailed;
    EXPECT_EQ(search.job->outcome(), expected) << describe(search.job->outcome());
    EXPECT_EQ(texts(search.job->seen()), c.seen);
    EXPECT_EQ(search.job->found, c.look == Look::Seen ? 1 : 0);
    if (c.limit != transfer::LimitReached::None) {
        EXPECT_EQ(search.job->limitReached(), c.limit);
    }
    EXPECT_FALSE(transfertest::fileExists(work_.file(FtpJobThread::kListingFileName)));
    const std::vector<std::string> commands = server.commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), "NLST");
}

const std::string kLong1030 = std::string(1030, 'x');

INSTANTIATE_TEST_SUITE_P(
    Listings, ListingBytesTest,
    ::testing::Values(
        ListingCase{"CrLfLines", "bin\r\nethers\r\nKESTO_ZB4410\r\n", {}, "", Look::Seen,
                    {kMarker, "ethers"}},
        ListingCase{"LfLines", "bin\nkesto_zb4410\n", {}, "", Look::Seen, {kMarker}},
        ListingCase{"EmptyLinesPassedOver", "\r\nbin\r\n\r\n\nethers\r\n", {}, "", Look::Seen,
                    {"ethers"}},
        ListingCase{"NoneOfTheNames", "bin\r\nversion\r\n", {}, "", Look::Absent, {}},
        ListingCase{"EmptyListing", "", {}, "", Look::Absent, {}},
        ListingCase{"LoneCrStaysInTheName", "KESTO_ZB4410\r\r\n", {}, "", Look::Absent, {}},
        ListingCase{"Name255Bytes", std::string(255, 'a') + "\r\nKESTO_ZB4410\r\n", {}, "",
                    Look::Seen, {kMarker}},
        ListingCase{"Line256Bytes", std::string(256, 'a') + "\r\nKESTO_ZB4410\r\n", {}, "",
                    Look::Failed, {}, transfer::LimitReached::LineLength},
        // The listing that passed as whole without its last name.
        ListingCase{"LongLineBetweenNames",
                    "ethers\r\n" + std::string(9000, 'x') + "\r\nKESTO_ZB4410\r\n", {}, "",
                    Look::Failed, {}, transfer::LimitReached::LineLength},
        // The line that crashed the tool through the library's line reader.
        ListingCase{"LineSplitAt1024", kLong1030 + "\r\nKESTO_ZB4410\r\n", {1024}, "",
                    Look::Failed, {}, transfer::LimitReached::LineLength},
        ListingCase{"LineSplitAt1024AfterANameInTheSameRead",
                    "ethers\r\n" + kLong1030 + "\r\n", {8 + 1024}, "", Look::Failed, {},
                    transfer::LimitReached::LineLength},
        ListingCase{"NameWithASlash", "bin\r\n/etc/KESTO_ZB4410\r\n", {}, "", Look::Failed, {}},
        ListingCase{"NameWithAZeroByte", "eth\0ers\r\nKESTO_ZB4410\r\n"s, {}, "",
                    Look::Failed, {}},
        ListingCase{"LastLineWithoutItsEnd", "ethers\r\nKESTO_ZB4410", {}, "", Look::Failed, {}},
        ListingCase{"TransferAborted", "ethers\r\nKESTO_ZB4410\r\n", {},
                    "426 Connection closed; transfer aborted.\r\n", Look::Failed, {}},
        ListingCase{"MaxNames", names(transfer::kListingMaxNames, 8, kMarker), {}, "",
                    Look::Seen, {kMarker}},
        ListingCase{"OneNameTooMany", names(transfer::kListingMaxNames + 1, 8, kMarker), {}, "",
                    Look::Failed, {}, transfer::LimitReached::ListingSize},
        ListingCase{"MoreBytesThanTheCap", names(4200, 250, kMarker), {}, "", Look::Failed, {},
                    transfer::LimitReached::ListingSize}),
    [](const ::testing::TestParamInfo<ListingCase>& info) { return info.param.label; });

// A whole listing is the same listing however its bytes are cut.
TEST(ListingPiecesTest, EveryCutOfAListingFindsTheSameNames) {
    transfertest::ScopedWorkDir work;
    const std::string data = "bin\r\nethers\r\nKESTO_ZB4410\r\nversion\n";
    std::vector<Script> scripts;
    for (const Delivery& d : transfertest::everySplit(data)) {
        scripts.emplace_back();
        scripts.back().data = d;
    }
    ScriptServer server(scripts);
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        Search search = searchFor(server.portText(), kMarker, {"ethers"});
        ASSERT_NO_FATAL_FAILURE(search.run());
        EXPECT_EQ(texts(search.job->seen()), (std::vector<std::string>{kMarker, "ethers"}))
            << "cut after byte " << scripts[i].data.cuts.front();
    }
}

// A line over the limit fails the look wherever the piece it arrives in
// ends, around the sizes of the library's buffers and of the tool's own.
TEST(ListingPiecesTest, LongLineFailsTheLookWhereverItIsCut) {
    transfertest::ScopedWorkDir work;
    const std::string data = "ethers\r\n" + std::string(9000, 'x') + "\r\nKESTO_ZB4410\r\n";
    const std::size_t cuts[] = {1, 8, 9, 263, 264, 519, 520, 1030, 1031, 1032, 1033, 4104, 8200};
    std::vector<Script> scripts;
    for (const std::size_t cut : cuts) {
        scripts.emplace_back();
        scripts.back().data = Delivery{data, {cut}, 1};
    }
    ScriptServer server(scripts);
    for (const std::size_t cut : cuts) {
        Search search = searchFor(server.portText(), kMarker);
        ASSERT_NO_FATAL_FAILURE(search.run());
        EXPECT_EQ(search.job->look(), Look::Failed) << "cut after byte " << cut;
    }
}

// ---------------------------------------------------------------------------
// Which command a refusal answers

struct RefusalCase {
    const char* label;
    const char* verb;  // answered with reply
    const char* reply;
    bool resetData;
    JobOutcome read;    // a read job of /etc/version
    JobOutcome search;  // a single look in /etc
    std::size_t cut = 0;  // the reply cut there, the rest after the reply limit
};

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {
protected:
    static constexpr int kReplyMs = 300;
    // Each job carries these: a cut reply costs one short reply limit.
    static constexpr transfer::FtpLimits kLimits{5000, kReplyMs, 5000};
    transfertest::ScopedWorkDir work_;
};

TEST_P(RefusalTest, OnlyARefusedTransferSaysTheFileIsNotThere) {
    const RefusalCase& c = GetParam();
    Script script;
    if (c.verb != nullptr) script.replies[c.verb].bytes = c.reply;
    if (c.cut != 0) script.replies[c.verb].cuts = {c.cut};
    if (c.cut != 0) script.replies[c.verb].pauseMs = 2 * kReplyMs;
    script.data.bytes = "RX350 3.4.2\nethers\r\n";
    script.resetData = c.resetData;
    ScriptServer server(script);

    auto read = transfertest::makeJob(FtpJobThread::kReadJob, "127.0.0.1", server.portText(),
                                      kFactory);
    read->remoteName = "/etc/version";
    read->setLimits(kLimits);
    ASSERT_TRUE(transfertest::runToEnd(*read, kJobLimitMs));
    EXPECT_EQ(read->outcome(), c.read) << describe(read->outcome());
    EXPECT_EQ(read->look() == Look::Absent, c.read == JobOutcome::NotFound);

    // A server of its own: the first one may still be in its pause (a cut
    // reply's rest), which would hold this greeting past the reply limit.
    ScriptServer listingServer(script);
    Search search = searchFor(listingServer.portText(), "ethers");
    search.job->setLimits(kLimits);
    ASSERT_NO_FATAL_FAILURE(search.run());
    EXPECT_EQ(search.job->outcome(), c.search) << describe(search.job->outcome());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RefusalTest,
    ::testing::Values(
        RefusalCase{"Served", nullptr, "", false, JobOutcome::Succeeded, JobOutcome::Succeeded},
        RefusalCase{"TypeRefused", "TYPE", "504 Type not implemented\r\n", false,
                    JobOutcome::LookFailed, JobOutcome::LookFailed},
        RefusalCase{"PasvRefused", "PASV", "502 Passive not allowed\r\n", false,
                    JobOutcome::LookFailed, JobOutcome::LookFailed},
        RefusalCase{"TransferRefused", "RETR", "550 No such file\r\n", false,
                    JobOutcome::NotFound, JobOutcome::Succeeded},
        RefusalCase{"ListingRefused", "NLST", "550 No files\r\n", false, JobOutcome::Succeeded,
                    JobOutcome::LookFailed},
        RefusalCase{"BusyNotRefused", "RETR", "450 Busy\r\n", false, JobOutcome::LookFailed,
                    JobOutcome::Succeeded},
        // The library reads one more reply when the first is no refusal.
        RefusalCase{"RefusalAfterAnotherReply", "RETR", "226 Done\r\n550 No such file\r\n",
                    false, JobOutcome::LookFailed, JobOutcome::Succeeded},
        // "55", the reply limit, then the rest: the reply never came whole.
        RefusalCase{"RefusalCutByTheReplyLimit", "RETR", "550 No such file\r\n", false,
                    JobOutcome::LookFailed, JobOutcome::Succeeded, 2},
        // A refusal sent with the PASV reply, ahead of the transfer's command.
        RefusalCase{"RefusalSentAhead", "PASV", "227 (made)\r\n550 No such file\r\n", false,
                    JobOutcome::LookFailed, JobOutcome::LookFailed},
        // A data connection reset after its bytes, then a 226 all the same.
        RefusalCase{"DataReset", nullptr, "", true, JobOutcome::LookFailed,
                    JobOutcome::LookFailed}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.label; });

// ---------------------------------------------------------------------------
// Several names in one listing, on the simulated device

class SeveralNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        device_ = std::make_unique<SimDevice>(std::vector<std::string>{"--generation", "rx350"});
        ASSERT_TRUE(device_->ready());
    }
    Search poll(const std::string& name, std::vector<wxString> also, int attempts = 3) {
        Search s = searchFor(device_->portText(), name, std::move(also));
        s.job->useSystemDir = 0;
        s.job->pollAttempts = attempts;
        s.job->pollPauseMs = 300;
        s.job->pauseAfterSeen = false;
        return s;
    }
    std::size_t listings() const {
        std::size_t n = 0;
        for (const auto& c : device_->commands()) n += c == "NLST" ? 1 : 0;
        return n;
    }

    transfertest::ScopedWorkDir work_;
    std::unique_ptr<SimDevice> device_;
};

TEST_F(SeveralNamesTest, OneLookTellsWhichNamesAreListed) {
    Search look = searchFor(device_->portText(), "KESTO_ZB4410", {"ethers", "passwd", "group"});
    transfertest::writeFile(device_->path("/etc/group"), "");
    ASSERT_NO_FATAL_FAILURE(look.run());
    EXPECT_EQ(look.job->outcome(), JobOutcome::Succeeded);
    EXPECT_EQ(texts(look.job->seen()), (std::vector<std::string>{"KESTO_ZB4410", "group"}));
    EXPECT_EQ(listings(), 1u);

    // Only the extra names listed still makes the look a hit.
    Search other = searchFor(device_->portText(), "ethers", {"group"});
    ASSERT_NO_FATAL_FAILURE(other.run());
    EXPECT_EQ(other.job->outcome(), JobOutcome::Succeeded);
    EXPECT_EQ(texts(other.job->seen()), (std::vector<std::string>{"group"}));
}

TEST_F(SeveralNamesTest, PollingEndsAtTheFirstListingThatNamesAnyOfThem) {
    // The archive never comes; the done marker appears after the first look.
    Search search = poll("KESTO_UPGRADE.tar", {"KESTO_UPGRADE_done"});
    std::thread device([this] {
        if (device_->waitForEvents("DISCONNECT", 1, 10000)) {
            transfertest::writeFile(device_->path("/tmp/KESTO_UPGRADE_done"), "");
        }
    });
    ASSERT_NO_FATAL_FAILURE(search.run());
    device.join();
    EXPECT_EQ(search.job->outcome(), JobOutcome::Succeeded);
    EXPECT_EQ(texts(search.job->seen()), (std::vector<std::string>{"KESTO_UPGRADE_done"}));
    EXPECT_EQ(listings(), 2u);
}

TEST_F(SeveralNamesTest, OneListingOfTmpTellsWhetherTheResetIsStillThere) {
    transfertest::writeFile(device_->path("/tmp/reset"), "");
    transfertest::writeFile(device_->path("/tmp/KESTO_UPGRADE_done"), "");
    Search both = poll("KESTO_UPGRADE_done", {"reset"}, 1);
    ASSERT_NO_FATAL_FAILURE(both.run());
    EXPECT_EQ(texts(both.job->seen()), (std::vector<std::string>{"KESTO_UPGRADE_done", "reset"}));

    Search none = poll("KESTO_UPGRADE.tar", {"KESTO_UPGRADE_go"}, 1);
    ASSERT_NO_FATAL_FAILURE(none.run());
    EXPECT_EQ(none.job->outcome(), JobOutcome::PollsExhausted);
    EXPECT_TRUE(none.job->seen().empty());
}

// ---------------------------------------------------------------------------
// A polling search's deadline holds as a whole

struct DeadlineCase {
    const char* label;
    std::vector<std::string> device;  // empty: no device at all
    int deadlineMs;                   // from the start; negative: already past
    JobOutcome outcome;
    std::size_t listings;
};

class PollDeadlineTest : public ::testing::TestWithParam<DeadlineCase> {
protected:
    transfertest::ScopedWorkDir work_;
};

TEST_P(PollDeadlineTest, NoAttemptStartsAndNoPauseLastsPastIt) {
    const DeadlineCase& c = GetParam();
    std::unique_ptr<SimDevice> device;
    std::string port = "1";  // nothing listens there
    if (!c.device.empty()) {
        device = std::make_unique<SimDevice>(c.device);
        ASSERT_TRUE(device->ready());
        port = device->portText();
    }
    Search search = searchFor(port, "KESTO_UPGRADE.tar");
    search.job->useSystemDir = 0;
    search.job->pollAttempts = 50;
    search.job->pollPauseMs = 5000;
    const auto started = std::chrono::steady_clock::now();
    search.job->limitUntil(started + std::chrono::milliseconds(c.deadlineMs));
    ASSERT_NO_FATAL_FAILURE(search.run());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();

    EXPECT_EQ(search.job->outcome(), c.outcome) << describe(search.job->outcome());
    EXPECT_EQ(search.job->limitReached(), transfer::LimitReached::Deadline);
    EXPECT_TRUE(search.job->timedOut);
    EXPECT_GE(took, std::max(c.deadlineMs, 0) - 5);
    EXPECT_LT(took, std::max(c.deadlineMs, 0) + 1500) << "the deadline holds as a whole";
    if (device) {
        std::size_t n = 0;
        for (const auto& command : device->commands()) n += command == "NLST" ? 1 : 0;
        EXPECT_EQ(n, c.listings);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Deadlines, PollDeadlineTest,
    ::testing::Values(
        // One listing, then a pause that the deadline cuts short.
        DeadlineCase{"PauseCutShort", {"--generation", "rx350"}, 700, JobOutcome::PollsExhausted, 1},
        DeadlineCase{"AlreadyPast", {"--generation", "rx350"}, -1, JobOutcome::LookFailed, 0},
        // Each look fails at its connect; the pauses between them end at the deadline.
        DeadlineCase{"NoDevice", {}, 700, JobOutcome::ConnectFailed, 0},
        // The listing that the deadline cuts is the last one.
        DeadlineCase{"ListingCut", {"--generation", "rx350", "--fault", "silent-data"}, 700,
                     JobOutcome::LookFailed, 1}),
    [](const ::testing::TestParamInfo<DeadlineCase>& info) { return info.param.label; });

}  // namespace
