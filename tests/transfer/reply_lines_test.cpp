// Reply lines at the size of ftplib's 1024-byte reply buffer, which its
// line reader overruns when a line does not fit: a greeting, a login reply
// and a line of a multi-line reply of 1023, 1024 and 1025 bytes (CR LF
// included), each delivered in two pieces cut at every point, every piece
// read by the client on its own. A line of up to transfer::kReplyLineMax
// bytes before its LF logs in; a longer one fails the login, whatever the
// cut. Run under AddressSanitizer as well (scripts/sanitize.sh).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/transfer/script_server.h"
#include "transfer/ftp_conventions.h"
#include "transfer/socket_limits.h"

namespace {

using testsupport::Delivery;
using testsupport::Script;
using testsupport::ScriptServer;

enum class Where { Greeting, LoginReply, MultiLineReply };

struct LineCase {
    const char* label;
    Where where;
    std::size_t lineBytes;  // the long line, its CR LF included
};

// A line of exactly `bytes` bytes: head, filler, CR LF.
std::string lineOf(const std::string& head, std::size_t bytes) {
    return head + std::string(bytes - head.size() - 2, 'x') + "\r\n";
}

// The conversation with the long line, cut at `cut`.
Script scriptFor(const LineCase& c, std::size_t cut) {
    Script script;
    Delivery* longOne = nullptr;
    switch (c.where) {
        case Where::Greeting:
            script.greeting.bytes = lineOf("220 ", c.lineBytes);
            longOne = &script.greeting;
            break;
        case Where::LoginReply:
            script.replies["PASS"].bytes = lineOf("230 ", c.lineBytes);
            longOne = &script.replies["PASS"];
            break;
        case Where::MultiLineReply:
            script.replies["PASS"].bytes = lineOf("230-", c.lineBytes) + "230 Logged in\r\n";
            longOne = &script.replies["PASS"];
            break;
    }
    longOne->cuts = {cut};
    return script;
}

class ReplyLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReplyLineTest, LogsInOrFailsAsTheLimitSaysHoweverTheLineIsCut) {
    const LineCase& c = GetParam();
    const bool fits = c.lineBytes - 1 <= static_cast<std::size_t>(transfer::kReplyLineMax);
    // Every cut into two pieces of the reply that holds the long line.
    Script plain = scriptFor(c, 1);
    const std::size_t length = c.where == Where::Greeting ? plain.greeting.bytes.size()
                                                          : plain.replies["PASS"].bytes.size();
    std::vector<Script> scripts;
    for (std::size_t cut = 1; cut < length; ++cut) scripts.push_back(scriptFor(c, cut));
    ScriptServer server(scripts);

    int wrong = 0;
    for (std::size_t cut = 1; cut < length; ++cut) {
        transfer::clearLimitReached();
        netbuf* handle = nullptr;
        const int in =
            transfer::ftpOpenLogged("127.0.0.1", server.portText(), "pw", &handle, nullptr);
        if (in) FtpClose(handle);
        const bool limited = transfer::limitReached() == transfer::LimitReached::LineLength;
        if (in != (fits ? 1 : 0) || limited == fits) {
            ADD_FAILURE() << "cut after byte " << cut << ": login " << in << ", line limit "
                          << (limited ? "reached" : "not reached");
            if (++wrong == 5) break;
        }
    }
    EXPECT_EQ(server.sessions(), static_cast<int>(length - 1)) << "one connection per cut";
    // A greeting that fails sends nothing; a login reply that fails is not
    // followed by the factory password (its reply never came whole).
    const std::size_t perSession = c.where == Where::Greeting && !fits ? 0 : 2;
    EXPECT_EQ(server.commands().size(), perSession * (length - 1));
}

INSTANTIATE_TEST_SUITE_P(
    ReplyBuffer, ReplyLineTest,
    ::testing::Values(LineCase{"Greeting1023", Where::Greeting, 1023},
                      LineCase{"Greeting1024", Where::Greeting, 1024},
                      LineCase{"Greeting1025", Where::Greeting, 1025},
                      LineCase{"LoginReply1023", Where::LoginReply, 1023},
                      LineCase{"LoginReply1024", Where::LoginReply, 1024},
                      LineCase{"LoginReply1025", Where::LoginReply, 1025},
                      LineCase{"MultiLineReply1023", Where::MultiLineReply, 1023},
                      LineCase{"MultiLineReply1024", Where::MultiLineReply, 1024},
                      LineCase{"MultiLineReply1025", Where::MultiLineReply, 1025}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.label; });

}  // namespace
