// text::escaped as a table: what a device could send, and what may be shown.
#include <gtest/gtest.h>

#include <string>

#include "text/device_text.h"

namespace {

struct EscapeCase {
    const char* name;
    std::string device;  // the bytes as sent
    std::string shown;   // what escaped() gives
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

const EscapeCase kCases[] = {
    {"PlainTextKept", "RX350 3.4.2 (build 7), hall: 'north'|1", "RX350 3.4.2 (build 7), hall: 'north'|1"},
    {"Empty", "", ""},
    {"CarriageReturnBeforeAnAddress", "hall\r10.66.0.1 x", "hall\\r10.66.0.1 x"},
    {"LineFeed", "one\ntwo", "one\\ntwo"},
    {"VerticalTabAndFormFeed", "a\vb\fc", "a\\x0bb\\x0cc"},
    {"Tab", "a\tb", "a\\tb"},
    {"EscapeSequences", "\x1b[2J\x1b[1;1H\x1b]0;title\x07", "\\x1b[2J\\x1b[1;1H\\x1b]0;title\\x07"},
    {"Backslash", "C:\\x1b\\", "C:\\\\x1b\\\\"},
    {"NulAndOtherC0", std::string("a\0b\x01\x1c\x1f", 6), "a\\x00b\\x01\\x1c\\x1f"},
    {"Del", "a\x7f", "a\\x7f"},
    {"FormulaLeftAlone", "=cmd|' /C calc'!A0", "=cmd|' /C calc'!A0"},
    // Not UTF-8: each stray byte is shown, the rest stays.
    {"LoneBytes", "caf\xe9 \xff\xfe", "caf\\xe9 \\xff\\xfe"},
    {"ContinuationWithoutLead", "a\x80z", "a\\x80z"},
    {"CutSequenceAtTheEnd", "ok\xe2\x82", "ok\\xe2\\x82"},
    {"CutSequenceInTheMiddle", "\xe2\x82z", "\\xe2\\x82z"},
    {"OverlongSlash", "\xc0\xaf", "\\xc0\\xaf"},
    {"OverlongThreeBytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
    {"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"PastTheLastCodePoint", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    // Well-formed UTF-8 is kept.
    {"Utf8Kept", "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5 \xe6\x97\xa5\xe6\x9c\xac",
     "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5 \xe6\x97\xa5\xe6\x9c\xac"},
    {"HighestCodePointKept", "\xf4\x8f\xbf\xbd", "\xf4\x8f\xbf\xbd"},
    // Characters that are UTF-8 but end lines (Python's splitlines, GTK) or
    // move and hide text: C1 controls, separators, format characters.
    {"NextLineAndCsi", "a\xc2\x85" "b\xc2\x9b" "2J", "a\\u0085b\\u009b2J"},
    {"LineAndParagraphSeparators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
    {"RightToLeftOverride", "txt.\xe2\x80\xae" "exe", "txt.\\u202eexe"},
    {"ZeroWidthAndByteOrderMark", "a\xe2\x80\x8b" "b\xef\xbb\xbf", "a\\u200bb\\ufeff"},
    {"Tag", "a\xf3\xa0\x80\xa1", "a\\U000e0021"},
};

class Escaping : public testing::TestWithParam<EscapeCase> {};

TEST_P(Escaping, Table) {
    const EscapeCase& c = GetParam();
    const std::string shown = text::escaped(c.device);
    EXPECT_EQ(shown, c.shown);
    // Nothing that ends a line or starts a terminal's sequence survives.
    for (char b : shown) {
        const unsigned char u = static_cast<unsigned char>(b);
        EXPECT_TRUE(u >= 0x20 && u != 0x7f) << "byte " << static_cast<int>(u) << " in " << shown;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Escaping, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<EscapeCase>& info) {
                             return std::string(info.param.name);
                         });

// The longest text a device can hand over (the first line of a 4 KiB
// /etc/version), made only of bytes that need escaping: all of it shows,
// four characters a byte.
TEST(EscapingLimits, FourKibibytesOfControls) {
    std::string version;
    for (int i = 0; i < 4096; ++i) version += static_cast<char>(i % 2 == 0 ? 0x1b : 0xff);
    const std::string shown = text::escaped(version);
    ASSERT_EQ(shown.size(), 4 * version.size());
    EXPECT_EQ(shown.substr(0, 8), "\\x1b\\xff");
    EXPECT_EQ(shown.substr(shown.size() - 8), "\\x1b\\xff");
    EXPECT_EQ(text::escaped(std::string(4096, 'v')), std::string(4096, 'v'));
}

}  // namespace
