// The discovery search for real: probes and replies over the lab's bridge,
// devices played by devicesim/responder.py in their own namespaces.
// Runs only inside the pc namespace of a lab (devicesim/lab.sh run N).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "discovery/search.h"
#include "tests/discovery/lab_support.h"

using discovery::DeviceList;
using discovery::DeviceRecord;
using discovery::kFindSearch;
using discovery::kHelloSearch;
using labtest::addresses;
using labtest::deviceAddress;
using labtest::occurrences;
using labtest::Responder;
using labtest::SearchRun;

namespace {

SearchRun search(int kind) { return labtest::runSearch(kind); }

class Search : public ::testing::Test {
protected:
    void SetUp() override {
        // Outside its lab the test fails rather than skips: a skip would
        // pass unnoticed, and no probe may leave in another namespace.
        if (!labtest::inLab()) GTEST_FAIL() << labtest::notInLabReason();
        discovery::setListeningLimits(discovery::ListeningLimits{});
    }
    void TearDown() override { discovery::setListeningLimits(discovery::ListeningLimits{}); }
};

TEST_F(Search, NoDeviceGivesAnEmptyListAfterOneWait) {
    SearchRun run = search(kHelloSearch);
    EXPECT_EQ(run.result, 1);
    EXPECT_FALSE(run.list);
    EXPECT_EQ(run.out, "ip.list null");
    EXPECT_GE(run.seconds, 2.95);
    EXPECT_LT(run.seconds, 4.5);
}

TEST_F(Search, RecordsFollowArrivalOrderAndListeningEndsThreeSecondsAfterTheLastReply) {
    // Device 2 answers at once, device 1 a second later. The lab routes
    // 255.255.255.255 through eth0, so eth0 gets that probe alone: each
    // device answers once (the trace below would show a second probe).
    Responder late({1}, {"--delay", "1.0", "--hello", "1.00|M1|late|1.1|a"});
    Responder early({2}, {"--hello", "2.00|M2|early|2.2|b"});
    ASSERT_TRUE(late.ready() && early.ready());

    SearchRun run = search(kHelloSearch);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(addresses(run.list), (std::vector<std::string>{deviceAddress(2), deviceAddress(1)}));
    EXPECT_EQ(run.list->description, "early");
    EXPECT_EQ(run.list->next->version, "Kest/G 1.1");
    EXPECT_EQ(run.list->interfaceName, "eth0");
    EXPECT_EQ(run.err, "");
    EXPECT_GE(run.seconds, 3.9);
    EXPECT_LT(run.seconds, 5.5);
    EXPECT_EQ(run.out,
              "select:1\n"
              "received message: \"2.00|M2|early|2.2|b\"\n"
              "listener: got packet from " + deviceAddress(2) + "\n"
              "select:1\n"
              "received message: \"1.00|M1|late|1.1|a\"\n"
              "listener: got packet from " + deviceAddress(1) + "\n");
}

TEST_F(Search, SecondReplyOfOneDeviceIsTracedButChangesNothing) {
    Responder twice({1}, {"--hello", "1.00|first|d|1|x", "--hello", "2.00|second|d|2|y",
                          "--interval", "0.3"});
    ASSERT_TRUE(twice.ready());

    SearchRun run = search(kHelloSearch);
    ASSERT_EQ(addresses(run.list), std::vector<std::string>{deviceAddress(1)});
    EXPECT_EQ(run.list->model, "first");
    EXPECT_EQ(occurrences(run.out, "received message: "), 2u);
    EXPECT_EQ(occurrences(run.out, "listener: got packet from " + deviceAddress(1) + "\n"), 2u);
}

TEST_F(Search, DatagramOver2048BytesIsSkippedWithoutTrace) {
    Responder oversize({1}, {"--hello", "fill:2049"});
    Responder largest({2}, {"--delay", "0.3", "--hello", "fill:2048"});
    ASSERT_TRUE(oversize.ready() && largest.ready());

    SearchRun run = search(kHelloSearch);
    ASSERT_EQ(addresses(run.list), std::vector<std::string>{deviceAddress(2)});
    EXPECT_EQ(run.list->panelVersion, "xxxxx");
    EXPECT_EQ(occurrences(run.out, "select:1\n"), 2u);  // both datagrams woke the search
    EXPECT_EQ(occurrences(run.out, "received message: "), 1u);
    EXPECT_EQ(occurrences(run.out, "received message: \"" + std::string(2048, 'x') + "\"\n"), 1u);
    EXPECT_EQ(occurrences(run.out, deviceAddress(1)), 0u);
}

TEST_F(Search, FindSearchReadsBinaryReplies) {
    Responder device({3}, {"--kinds", "find", "--find", "find:384"});
    Responder helloOnly({1}, {"--kinds", "hello"});
    ASSERT_TRUE(device.ready() && helloOnly.ready());

    SearchRun run = search(kFindSearch);
    ASSERT_EQ(addresses(run.list), std::vector<std::string>{deviceAddress(3)});
    EXPECT_EQ(run.list->version, "Kest/S");
    EXPECT_EQ(run.list->extra, "384");
    EXPECT_EQ(run.list->description, "");
}

// Search time and completeness with many devices answering at once.
class ManyDevices : public Search, public ::testing::WithParamInterface<int> {};

TEST_P(ManyDevices, EveryDeviceIsListedOnce) {
    const int count = GetParam();
    ASSERT_GE(labtest::deviceCount(), count) << "the lab has fewer devices than this test needs";
    std::vector<int> devices;
    std::vector<std::string> expected;
    for (int i = 1; i <= count; ++i) {
        devices.push_back(i);
        expected.push_back(deviceAddress(i));
    }
    Responder all(devices, {"--kinds", "hello"});
    ASSERT_TRUE(all.ready());

    SearchRun run = search(kHelloSearch);
    std::vector<std::string> found = addresses(run.list);
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    EXPECT_EQ(occurrences(run.out, "received message: "), static_cast<std::size_t>(count));
    EXPECT_LT(run.seconds, 5.0);
    RecordProperty("search_seconds", std::to_string(run.seconds));
    printf("[ search    ] %d devices: %zu records in %.2f s\n", count, found.size(), run.seconds);
}

INSTANTIATE_TEST_SUITE_P(Lab, ManyDevices, ::testing::Values(1, 10, 50));

TEST_F(Search, OverallBoundEndsAFloodOfReplies) {
    discovery::setListeningLimits(discovery::ListeningLimits{3000, 2500});
    // A datagram every 0.2 s for far longer than the bound.
    Responder flood({1}, {"--repeat", "500", "--interval", "0.2"});
    ASSERT_TRUE(flood.ready());

    SearchRun run = search(kHelloSearch);
    EXPECT_EQ(addresses(run.list), std::vector<std::string>{deviceAddress(1)});
    EXPECT_GE(occurrences(run.out, "received message: "), 5u);
    EXPECT_GE(run.seconds, 2.4);
    EXPECT_LT(run.seconds, 3.8);
}

TEST_F(Search, BindFailureReturnsMinusOneAndKeepsTheList) {
    // The local port is taken by a socket that does not allow reuse.
    const int blocker = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(7001);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);

    DeviceList list = std::make_unique<DeviceRecord>();
    const DeviceRecord* before = list.get();
    int result = 0;
    const std::string err =
        testsupport::captureStderr([&] { result = discovery::searchDevices(kHelloSearch, list); });
    close(blocker);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(list.get(), before);
    EXPECT_EQ(err, "bind failed: Address already in use\n");
}

TEST_F(Search, SendFailureReturnsZeroAndTheProcessGoesOn) {
    // A thread of its own in a fresh network namespace: no interface is up
    // and there is no route, so the probe cannot be sent.
    DeviceList list = std::make_unique<DeviceRecord>();
    const DeviceRecord* before = list.get();
    int result = 7;
    int unshared = -1;
    std::string out;
    const std::string err = testsupport::captureStderr([&] {
        out = testsupport::captureStdout([&] {
            std::thread isolated([&] {
                unshared = unshare(CLONE_NEWNET);
                if (unshared == 0) result = discovery::searchDevices(kHelloSearch, list);
            });
            isolated.join();
        });
    });
    ASSERT_EQ(unshared, 0) << "cannot make a network namespace";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(list.get(), before);
    EXPECT_EQ(err, "sendto: Network is unreachable\n");
    EXPECT_EQ(out, "");
}

}  // namespace
