// The search on a PC whose cards have addresses but no broadcast address,
// as `ip addr add A/24 dev eth0` leaves them: labs made with lab.sh --no-brd,
// with and without a second card and a route for 255.255.255.255 (which
// tests run in which lab: tests/discovery/CMakeLists.txt).
//   eth0  10.213.0.1/24, devices d1, d2
//   eth1  10.214.0.1/24, devices e1, e2      (labs with --second-card 2)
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
using discovery::ProbeReport;
using discovery::SearchScope;
using labtest::Namespaces;
using labtest::occurrences;
using labtest::Responder;
using labtest::SearchRun;

namespace {

// A probe as card and destination, for comparing reports.
using Probes = std::vector<std::pair<std::string, std::string>>;

Probes probesOf(const std::vector<discovery::ProbeTarget>& targets) {
    Probes out;
    for (const auto& t : targets) out.emplace_back(t.card, t.destination);
    return out;
}

bool named(const std::vector<std::string>& cards, const std::string& card) {
    return std::find(cards.begin(), cards.end(), card) != cards.end();
}

// Where a search limited to `cards` must send the probe in this lab: eth0
// gets 255.255.255.255 where the route allows it, else its subnet's
// broadcast; eth1 its subnet's.
Probes expectedProbes(const std::vector<std::string>& cards) {
    Probes out;
    if (named(cards, "eth0") && labtest::hasBroadcastRoute()) {
        out.emplace_back("eth0", "255.255.255.255");
    }
    if (named(cards, "eth0") && !labtest::hasBroadcastRoute()) {
        out.emplace_back("eth0", "10.213.0.255");
    }
    if (named(cards, "eth1") && labtest::secondCardDevices() > 0) {
        out.emplace_back("eth1", "10.214.0.255");
    }
    return out;
}

struct LabDevice {
    std::string address;
    std::string card;
};

// The lab's devices (d1, d2 and, with a second card, e1, e2), by address.
std::vector<LabDevice> labDevices() {
    std::vector<LabDevice> out = {{labtest::deviceAddress(1), "eth0"},
                                  {labtest::deviceAddress(2), "eth0"}};
    if (labtest::secondCardDevices() > 0) {
        out.push_back({labtest::secondCardAddress(1), "eth1"});
        out.push_back({labtest::secondCardAddress(2), "eth1"});
    }
    std::sort(out.begin(), out.end(),
              [](const LabDevice& a, const LabDevice& b) { return a.address < b.address; });
    return out;
}

// The records as address and card, by address.
std::vector<std::pair<std::string, std::string>> listed(const DeviceList& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const DeviceRecord* r = list.get(); r != nullptr; r = r->next.get()) {
        out.emplace_back(r->address, r->interfaceName);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::pair<std::string, std::string>> expectedOn(const std::vector<std::string>& cards) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const LabDevice& d : labDevices()) {
        if (named(cards, d.card)) out.emplace_back(d.address, d.card);
    }
    return out;
}

// Gives `card` the address `replacement` instead of `original` until
// destroyed. The new address comes before the old one goes: a card left
// without any address loses its routes, 255.255.255.255's included.
class Readdressed {
public:
    Readdressed(std::string card, std::string original, std::string replacement)
        : card_(std::move(card)), original_(std::move(original)),
          replacement_(std::move(replacement)) {
        ok_ = labtest::shell("ip addr add " + replacement_ + " dev " + card_ + " && ip addr del " +
                             original_ + " dev " + card_);
    }
    ~Readdressed() {
        labtest::shell("ip addr add " + original_ + " dev " + card_ + "; ip addr del " +
                       replacement_ + " dev " + card_);
    }
    Readdressed(const Readdressed&) = delete;
    Readdressed& operator=(const Readdressed&) = delete;
    bool ok() const { return ok_; }

private:
    std::string card_, original_, replacement_;
    bool ok_ = false;
};

// Responders for every device of the lab, answering the hello probe.
struct AllDevices {
    AllDevices() {
        onEth0 = std::make_unique<Responder>(std::vector<int>{1, 2},
                                             std::vector<std::string>{"--kinds", "hello"});
        if (labtest::secondCardDevices() > 0) {
            onEth1 = std::make_unique<Responder>(
                Namespaces(labtest::secondCardNamespace(1) + "," + labtest::secondCardNamespace(2)),
                std::vector<std::string>{"--kinds", "hello"});
        }
    }
    bool ready() const { return onEth0->ready() && (!onEth1 || onEth1->ready()); }
    std::unique_ptr<Responder> onEth0, onEth1;
};

class NoBrd : public ::testing::Test {
protected:
    void SetUp() override {
        // Outside its lab the test fails rather than skips: a skip would
        // pass unnoticed, and no probe may leave in another namespace.
        if (!labtest::inLab()) GTEST_FAIL() << labtest::notInLabReason();
        ASSERT_TRUE(!labtest::hasBroadcastAddresses() && labtest::deviceCount() >= 2)
            << "needs lab.sh run --no-brd [--no-broadcast-route] [--second-card 2] 2";
        discovery::setListeningLimits(discovery::ListeningLimits{});
    }
    void TearDown() override { discovery::setListeningLimits(discovery::ListeningLimits{}); }
};

TEST_F(NoBrd, EveryDeviceIsListedOnceWithItsCard) {
    AllDevices devices;
    ASSERT_TRUE(devices.ready());

    ProbeReport report;
    std::vector<ProbeReport> told;
    SearchScope scope;
    scope.probed = [&told](const ProbeReport& r) {
        told.push_back(r);
        printf("-- probed --\n");
    };
    SearchRun run = labtest::runSearch(kHelloSearch, scope, &report);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(listed(run.list), expectedOn({"eth0", "eth1"}));
    // One probe reached each device: a second one would show as a second reply.
    EXPECT_EQ(occurrences(run.out, "received message: "), labDevices().size());
    EXPECT_EQ(probesOf(report.sent), expectedProbes({"eth0", "eth1"}));
    EXPECT_TRUE(report.failed.empty());
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(probesOf(told[0].sent), probesOf(report.sent));
    EXPECT_EQ(run.out.rfind("-- probed --\n", 0), 0u) << "told after listening began:\n" << run.out;
}

TEST_F(NoBrd, OnlyTheNamedCardsAreProbed) {
    ASSERT_GE(labtest::secondCardDevices(), 2) << "needs --second-card 2";
    AllDevices devices;
    ASSERT_TRUE(devices.ready());

    // eth1 alone also shows that 255.255.255.255, whose route leaves
    // through eth0, is not sent.
    const std::vector<std::vector<std::string>> cases = {{"eth0"}, {"eth1"}, {"eth1", "eth0"}};
    for (const auto& cards : cases) {
        SCOPED_TRACE(cards.front() + (cards.size() > 1 ? "," + cards.back() : ""));
        ProbeReport report;
        SearchScope scope;
        scope.cards = cards;
        SearchRun run = labtest::runSearch(kHelloSearch, scope, &report);
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(listed(run.list), expectedOn(cards));
        // The other card's devices got no probe: each answers every probe.
        EXPECT_EQ(occurrences(run.out, "received message: "), expectedOn(cards).size());
        EXPECT_EQ(probesOf(report.sent), expectedProbes(cards));
    }
}

TEST_F(NoBrd, AnAddressWithoutASubnetBroadcastGetsNoProbe) {
    ASSERT_GE(labtest::secondCardDevices(), 1) << "needs --second-card";
    AllDevices devices;
    ASSERT_TRUE(devices.ready());

    for (const char* prefix : {"31", "32"}) {
        SCOPED_TRACE(std::string("eth1 10.214.0.1/") + prefix);
        Readdressed narrow("eth1", "10.214.0.1/24", std::string("10.214.0.1/") + prefix);
        ASSERT_TRUE(narrow.ok());
        ProbeReport report;
        SearchRun run = labtest::runSearch(kHelloSearch, {}, &report);
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(run.err, "");  // not tried, so not failed
        EXPECT_EQ(listed(run.list), expectedOn({"eth0"}));
        EXPECT_EQ(probesOf(report.sent), expectedProbes({"eth0"}));
        EXPECT_TRUE(report.failed.empty());
    }
}

TEST_F(NoBrd, WithNoCardToSearchOnTheSearchFailsAndNothingIsTried) {
    ASSERT_TRUE(!labtest::hasBroadcastRoute() && labtest::secondCardDevices() == 0)
        << "needs --no-broadcast-route and no second card";
    for (const char* prefix : {"31", "32"}) {
        SCOPED_TRACE(std::string("eth0 10.213.0.1/") + prefix);
        Readdressed narrow("eth0", "10.213.0.1/24", std::string("10.213.0.1/") + prefix);
        ASSERT_TRUE(narrow.ok());
        DeviceList list = std::make_unique<DeviceRecord>();
        const DeviceRecord* before = list.get();
        ProbeReport report;
        report.sent.push_back({"stale", "0.0.0.0"});
        bool told = false;
        SearchScope scope;
        scope.probed = [&told](const ProbeReport&) { told = true; };
        int result = 7;
        std::string out;
        const std::string err = testsupport::captureStderr([&] {
            out = testsupport::captureStdout(
                [&] { result = discovery::searchDevices(kHelloSearch, list, scope, &report); });
        });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(list.get(), before);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "sendto: Network is unreachable\n");
        EXPECT_TRUE(report.tried);
        EXPECT_TRUE(report.sent.empty() && report.failed.empty());
        EXPECT_FALSE(told);
    }
}

}  // namespace
