// Reading of discovery replies into device records, as one table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/device_record.h"

using discovery::DeviceList;
using discovery::DeviceRecord;
using discovery::kFindSearch;
using discovery::kHelloSearch;
using discovery::parseReply;

namespace {

// One datagram and the record it must produce. The name also becomes part of the test's name, so
// it has to be unique and hold only letters and digits.
struct ReplyCase {
    const char* name;
    std::string reply;  // datagram bytes (may hold zero bytes)
    int kind;
    // Expected fields.
    std::string panelVersion, model, description, version, extra;
};

// GoogleTest finds this by its name and parameter type and prints the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Builds a zero-filled datagram with the given values at offsets 23 and 24, its 24th and 25th
// bytes. A value whose offset lies beyond the size is dropped, so size 24 keeps b23 and loses b24.
std::string bytes24and25(unsigned char b23, unsigned char b24, std::size_t size = 25) {
    std::string datagram(size, '\0');
    if (size > 23) datagram[23] = static_cast<char>(b23);
    if (size > 24) datagram[24] = static_cast<char>(b24);
    return datagram;
}

// One character more than a description may hold, so its first 49 characters serve as the longest
// that fits. It has to stay above kCases, which uses it while being initialized.
const std::string k50 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";  // 50 characters

// Text replies are cut to 5, 6, 49, 15 and 11 characters, counted after line feeds are removed:
// "12\n\n\n345" still gives "12345". The fourth field gets "Kest/G " in front, outside its 15, and
// only when a third bar is present: "||||" gives the bare prefix, three fields give nothing.
// Binary replies give offset 23 times 256 plus offset 24, so 1 and 128 make 384, and a missing
// byte counts as zero. The text with a zero byte needs its length of 20 spelled out, or the string
// would end at that byte.
const std::vector<ReplyCase> kCases = {
    {"Example", "2.04|AB12|Hall panel|6.15|1", kHelloSearch,
     "2.04", "AB12", "Hall panel", "Kest/G 6.15", "1"},
    {"FieldsAtTheirMaxima", "12345|123456|" + k50.substr(0, 49) + "|123456789012345|12345678901",
     kHelloSearch, "12345", "123456", k50.substr(0, 49), "Kest/G 123456789012345", "12345678901"},
    {"FieldsOneOverTheirMaxima",
     "123456|1234567|" + k50 + "|1234567890123456|123456789012", kHelloSearch,
     "12345", "123456", k50.substr(0, 49), "Kest/G 123456789012345", "12345678901"},
    {"VeryLongFieldsStillReadFromTheirPlaces",
     repeat('p', 300) + "|" + repeat('m', 300) + "|" + repeat('d', 300) + "|" + repeat('v', 300) +
         "|" + repeat('e', 300),
     kHelloSearch, repeat('p', 5), repeat('m', 6), repeat('d', 49), "Kest/G " + repeat('v', 15),
     repeat('e', 11)},
    {"LineFeedsRemovedAndFieldsCloseUp", "\n2.\n04|A\nB12|Hall\n panel|6.1\n5|1\n", kHelloSearch,
     "2.04", "AB12", "Hall panel", "Kest/G 6.15", "1"},
    {"LineFeedsDoNotCountTowardsTheMaximum", "12\n\n\n345|m|d|v|e", kHelloSearch,
     "12345", "m", "d", "Kest/G v", "e"},
    {"CarriageReturnsKept", "2.0\r|AB\r\n|d\r|6.15\r|1\r\n", kHelloSearch,
     "2.0\r", "AB\r", "d\r", "Kest/G 6.15\r", "1\r"},
    {"ErrAtFirstByte", "err|AB12|Hall panel|6.15|1", kHelloSearch, "", "", "", "", ""},
    {"ErrAlone", "err", kHelloSearch, "", "", "", "", ""},
    {"ErrPrefixOfAWord", "errata|AB12|x|1|2", kHelloSearch, "", "", "", "", ""},
    {"ErrUpperCaseIsNotAnError", "ERR|AB12|x|1|2", kHelloSearch, "ERR", "AB12", "x", "Kest/G 1", "2"},
    {"ErrLaterIsReadNormally", " err|err|err|err|err", kHelloSearch,
     " err", "err", "err", "Kest/G err", "err"},
    {"BarsInsideFifthField", "a|b|c|d|e|f|g", kHelloSearch, "a", "b", "c", "Kest/G d", "e|f|g"},
    {"BarsInsideFifthFieldCut", "a|b|c|d|123|567|9012|", kHelloSearch,
     "a", "b", "c", "Kest/G d", "123|567|901"},
    {"EmptyFields", "||||", kHelloSearch, "", "", "", "Kest/G ", ""},
    {"EmptyReply", "", kHelloSearch, "", "", "", "", ""},
    {"OneFieldOnly", "2.04", kHelloSearch, "2.04", "", "", "", ""},
    {"ThreeFields", "2.04|AB12|Hall", kHelloSearch, "2.04", "AB12", "Hall", "", ""},
    {"FourFieldsNoFifth", "2.04|AB12|Hall|6.15", kHelloSearch, "2.04", "AB12", "Hall", "Kest/G 6.15", ""},
    {"TextEndsAtZeroByte", std::string("2.04|AB\0|Hall|6.15|1", 20), kHelloSearch,
     "2.04", "AB", "", "", ""},
    {"BinaryTenBytes", std::string("0123456789"), kFindSearch, "", "", "", "Kest/S", "0"},
    {"BinaryEmpty", "", kFindSearch, "", "", "", "Kest/S", "0"},
    {"Binary1And128", bytes24and25(1, 128), kFindSearch, "", "", "", "Kest/S", "384"},
    {"BinaryLargest", bytes24and25(255, 255, 40), kFindSearch, "", "", "", "Kest/S", "65535"},
    {"BinaryLacksByte24", bytes24and25(1, 0, 24), kFindSearch, "", "", "", "Kest/S", "256"},
    {"BinaryTextIsNotRead", "2.04|AB12|Hall|6.15|1", kFindSearch, "", "", "", "Kest/S", "0"},
    {"BinaryErr", "err" + bytes24and25(1, 128).substr(3), kFindSearch, "", "", "", "", ""},
    {"UnknownKind", "2.04|AB12|Hall panel|6.15|1", 3, "", "", "", "", ""},
};

class ParseReplyTable : public ::testing::TestWithParam<ReplyCase> {};

// Runs once for each row of kCases, starting from an empty list.
TEST_P(ParseReplyTable, FillsTheRecord) {
    const ReplyCase& c = GetParam();
    // The datagram is handed over in a buffer of exactly its size, without a
    // terminator, so that a read past its end shows up under the sanitizers.
    std::vector<char> datagram(c.reply.begin(), c.reply.end());
    DeviceList list;
    // The result is 1 even for error, empty and unknown-kind replies: the sender still gets a
    // record, with its fields left empty or at their defaults for the kind. For the empty reply
    // data() may be null, paired with size 0.
    ASSERT_EQ(parseReply(list, "10.213.0.11", datagram.data(), datagram.size(), c.kind), 1);
    // Fatal, because the checks below dereference the list.
    ASSERT_TRUE(list);
    EXPECT_EQ(list->address, "10.213.0.11");
    EXPECT_EQ(list->panelVersion, c.panelVersion);
    EXPECT_EQ(list->model, c.model);
    EXPECT_EQ(list->description, c.description);
    EXPECT_EQ(list->version, c.version);
    EXPECT_EQ(list->extra, c.extra);
    // One datagram makes exactly one record.
    EXPECT_FALSE(list->next);
}

INSTANTIATE_TEST_SUITE_P(Replies, ParseReplyTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A small list of two devices to append to.
class RecordList : public ::testing::Test {
protected:
    // The higher address arrives first, so a list sorted by address would not pass for one in
    // arrival order. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        const std::string a = "1.0|M1|first|1|x", b = "2.0|M2|second|2|y";
        ASSERT_EQ(parseReply(list, "10.213.0.12", a.data(), a.size(), kHelloSearch), 1);
        ASSERT_EQ(parseReply(list, "10.213.0.11", b.data(), b.size(), kHelloSearch), 1);
    }
    std::vector<std::string> addresses() const {
        std::vector<std::string> out;
        for (const DeviceRecord* r = list.get(); r != nullptr; r = r->next.get()) {
            out.push_back(r->address);
        }
        return out;
    }
    // Empty at the start of each test, as GoogleTest builds a new fixture object every time.
    DeviceList list;
};

TEST_F(RecordList, NewSendersAreAppendedInArrivalOrder) {
    const std::string c = "3.0|M3|third|3|z";
    // The lowest address of the three still goes last, and a different search kind from the
    // earlier records makes no difference to where it is added.
    EXPECT_EQ(parseReply(list, "10.213.0.5", c.data(), c.size(), kFindSearch), 1);
    EXPECT_EQ(addresses(), (std::vector<std::string>{"10.213.0.12", "10.213.0.11", "10.213.0.5"}));
    EXPECT_EQ(discovery::countRecords(list), 3u);
}

TEST_F(RecordList, DuplicateAddressLeavesTheListUnchanged) {
    // A full reply, an error and an empty datagram: a known address is turned down whatever the
    // content.
    for (const std::string reply : {"9.9|M9|other|9|w", "err", ""}) {
        EXPECT_EQ(parseReply(list, "10.213.0.11", reply.data(), reply.size(), kHelloSearch), 0);
    }
    EXPECT_EQ(addresses(), (std::vector<std::string>{"10.213.0.12", "10.213.0.11"}));
    // The record of 10.213.0.11. Its fields are checked as well, since overwriting them in place
    // would leave the addresses above unchanged.
    const DeviceRecord& second = *list->next;
    EXPECT_EQ(second.panelVersion, "2.0");
    EXPECT_EQ(second.description, "second");
    EXPECT_EQ(second.extra, "y");
}

TEST_F(RecordList, AddressComparisonIsExactText) {
    // "10.213.0.1" is a prefix of "10.213.0.12" but another device.
    EXPECT_EQ(parseReply(list, "10.213.0.1", "", 0, kHelloSearch), 1);
    EXPECT_EQ(discovery::countRecords(list), 3u);
}

// With plain unique_ptr links each record's destructor would call the next one's, and a million
// nested calls can exhaust the stack. A failure here would show as a crash, not as a failed
// expectation.
TEST(DeviceRecordList, LongListIsReleasedWithoutDeepRecursion) {
    DeviceList list;
    // Points at the empty link at the end of the list, so each record is added without walking the
    // ones before it.
    DeviceList* tail = &list;
    for (int i = 0; i < 1000000; ++i) {
        *tail = std::make_unique<DeviceRecord>();
        tail = &(*tail)->next;
    }
    // Releases the whole chain here, within the test body.
    list.reset();
    EXPECT_FALSE(list);
}

}  // namespace
