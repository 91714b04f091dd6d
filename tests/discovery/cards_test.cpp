// The search on a PC with several network cards and no gateway, in a lab
// made with lab.sh's options (see tests/discovery/CMakeLists.txt):
//   eth0  10.213.0.1/24, devices d1, d2      eth2  10.215.0.1/24, link down
//   eth1  10.214.0.1/24, devices e1, e2      eth3  10.216.0.1/22, a crowd of
//   no route covers 255.255.255.255                250 addresses in one namespace
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "discovery/search.h"
#include "tests/discovery/lab_support.h"

using discovery::DeviceList;
using discovery::DeviceRecord;
using discovery::kHelloSearch;
using labtest::addresses;
using labtest::deviceAddress;
using labtest::Namespaces;
using labtest::occurrences;
using labtest::Responder;
using labtest::SearchRun;
using labtest::secondCardAddress;
using labtest::secondCardNamespace;

namespace {

// Makes every send to the given broadcast addresses fail with "Permission
// denied", as a firewall would, until destroyed: "prohibit" rules ahead of
// the local routing table (which is moved behind them meanwhile).
class Prohibited {
public:
    explicit Prohibited(const std::vector<std::string>& destinations) {
        ok_ = labtest::shell("ip rule add pref 100 lookup local && ip rule del pref 0");
        for (const std::string& to : destinations) {
            ok_ = ok_ && labtest::shell("ip rule add pref 10 to " + to + " prohibit");
        }
    }
    ~Prohibited() {
        labtest::shell("while ip rule del pref 10 2>/dev/null; do :; done; "
                       "ip rule add pref 0 lookup local; ip rule del pref 100");
    }
    Prohibited(const Prohibited&) = delete;
    Prohibited& operator=(const Prohibited&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

std::vector<std::string> sorted(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    return items;
}

// Record of `address` in `list`, or null.
const DeviceRecord* recordOf(const DeviceList& list, const std::string& address) {
    for (const DeviceRecord* r = list.get(); r != nullptr; r = r->next.get()) {
        if (r->address == address) return r;
    }
    return nullptr;
}

class Cards : public ::testing::Test {
protected:
    void SetUp() override {
        // Outside its lab the test fails rather than skips: a skip would
        // pass unnoticed, and no probe may leave in another namespace.
        if (!labtest::inLab()) GTEST_FAIL() << labtest::notInLabReason();
        ASSERT_TRUE(!labtest::hasBroadcastRoute() && labtest::deviceCount() >= 2 &&
                    labtest::secondCardDevices() >= 2 && labtest::hasDownCard() &&
                    labtest::crowdSize() >= 250)
            << "needs lab.sh run --no-broadcast-route --second-card 2 --down-card --crowd 250 2";
        discovery::setListeningLimits(discovery::ListeningLimits{});
    }
    void TearDown() override { discovery::setListeningLimits(discovery::ListeningLimits{}); }
};

TEST_F(Cards, WithOnlySubnetRoutesTheDevicesOfACardAreListed) {
    // No route for 255.255.255.255 and a card that is down: the probe goes
    // to each up card's own broadcast, and neither is reported as an error
    // (a probe tried on the down card would fail: "Network is unreachable").
    Responder first({1}, {"--hello", "1.00|M1|one|1.1|a"});
    Responder second({2}, {"--delay", "0.2", "--hello", "2.00|M2|two|2.2|b"});
    ASSERT_TRUE(first.ready() && second.ready());

    SearchRun run = labtest::runSearch(kHelloSearch);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(addresses(run.list), (std::vector<std::string>{deviceAddress(1), deviceAddress(2)}));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(occurrences(run.out, "received message: "), 2u);
    EXPECT_GE(run.seconds, 3.15);  // 3 s after the later reply
    EXPECT_LT(run.seconds, 4.7);
}

TEST_F(Cards, DevicesBehindTwoCardsAreEachListedOnceWithTheirCard) {
    Responder onEth0({1, 2}, {"--kinds", "hello"});
    Responder onEth1(Namespaces(secondCardNamespace(1) + "," + secondCardNamespace(2)),
                     {"--kinds", "hello"});
    ASSERT_TRUE(onEth0.ready() && onEth1.ready());

    SearchRun run = labtest::runSearch(kHelloSearch);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(sorted(addresses(run.list)),
              sorted({deviceAddress(1), deviceAddress(2), secondCardAddress(1),
                      secondCardAddress(2)}));
    EXPECT_EQ(occurrences(run.out, "received message: "), 4u);  // one probe reached each
    EXPECT_EQ(run.err, "");
    for (const auto& [address, card] : std::vector<std::pair<std::string, std::string>>{
             {deviceAddress(1), "eth0"}, {deviceAddress(2), "eth0"},
             {secondCardAddress(1), "eth1"}, {secondCardAddress(2), "eth1"}}) {
        const DeviceRecord* record = recordOf(run.list, address);
        ASSERT_NE(record, nullptr) << address;
        EXPECT_EQ(record->interfaceName, card) << address;
    }
}

TEST_F(Cards, ACardWhoseSendFailsIsReportedAndTheOthersAreStillSearched) {
    Prohibited firewall({"10.214.0.255"});
    ASSERT_TRUE(firewall.ok());
    Responder onEth0({1}, {"--kinds", "hello"});
    Responder onEth1(Namespaces(secondCardNamespace(1)), {"--kinds", "hello"});
    ASSERT_TRUE(onEth0.ready() && onEth1.ready());

    SearchRun run = labtest::runSearch(kHelloSearch);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(addresses(run.list), std::vector<std::string>{deviceAddress(1)});
    EXPECT_EQ(run.err, "sendto 10.214.0.255 (eth1): Permission denied\n");
}

TEST_F(Cards, WhenEverySendFailsTheSearchFailsAndKeepsTheList) {
    Prohibited firewall({"10.213.0.255", "10.214.0.255", "10.216.3.255"});
    ASSERT_TRUE(firewall.ok());

    DeviceList list = std::make_unique<DeviceRecord>();
    const DeviceRecord* before = list.get();
    int result = 7;
    std::string out;
    const std::string err = testsupport::captureStderr([&] {
        out = testsupport::captureStdout(
            [&] { result = discovery::searchDevices(kHelloSearch, list); });
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(list.get(), before);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err,
              "sendto 10.213.0.255 (eth0): Permission denied\n"
              "sendto 10.214.0.255 (eth1): Permission denied\n"
              "sendto 10.216.3.255 (eth3): Permission denied\n"
              "sendto: Permission denied\n");
}

TEST_F(Cards, TwoHundredFiftyDevicesAnsweringAtOnceAreAllListed) {
    const int count = 250;
    std::vector<std::string> expected;
    for (int i = 1; i <= count; ++i) expected.push_back(labtest::crowdAddress(i));
    const std::string addressRange = expected.front() + "+" + std::to_string(count);
    Responder crowd(Namespaces(labtest::crowdNamespace()),
                    {"--kinds", "hello", "--addresses", addressRange});
    ASSERT_TRUE(crowd.ready());
    const long dropsBefore = labtest::udpReceiveBufferErrors();
    ASSERT_GE(dropsBefore, 0) << "cannot read /proc/net/snmp";

    SearchRun run = labtest::runSearch(kHelloSearch);
    const long dropsAfter = labtest::udpReceiveBufferErrors();
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(sorted(addresses(run.list)), sorted(expected));
    EXPECT_EQ(occurrences(run.out, "received message: "), static_cast<std::size_t>(count));
    EXPECT_EQ(dropsAfter, dropsBefore) << "datagrams dropped for a full receive buffer";
    EXPECT_LT(run.seconds, 5.0);
    std::size_t onEth3 = 0;
    for (const DeviceRecord* r = run.list.get(); r != nullptr; r = r->next.get()) {
        onEth3 += r->interfaceName == "eth3";
    }
    EXPECT_EQ(onEth3, static_cast<std::size_t>(count));
    printf("[ search    ] %d devices at once: %zu records in %.2f s, RcvbufErrors %ld -> %ld\n",
           count, discovery::countRecords(run.list), run.seconds, dropsBefore, dropsAfter);
}

}  // namespace
