// The login sequence with the factory fallback, FtpChmod on the wire, and
// the conversion of the dialog's texts, against the simulated device.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "tests/support/device_support.h"
#include "transfer/ftp_conventions.h"
#include "transfer/ftp_text.h"

using transfertest::SimDevice;

namespace {

// Counts whole entries equal to the wanted line; an entry that merely contains it does not count.
std::size_t countOf(const std::vector<std::string>& lines, const std::string& wanted) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), wanted));
}

// ---------------------------------------------------------------------------
// Login

struct LoginCase {
    const char* label;
    // Passed to the simulated device with --password. The factory row sets it to kFactory, so the
    // fallback can succeed there.
    std::string devicePassword;  // what the device accepts for root
    std::string entered;
    int result;
    // Compared just for rows whose result is 1; a failed row leaves it unchecked.
    bool usedFactory;
    // Compared as a whole list, in order. The log masks passwords as "PASS ****", so it shows how
    // many logins were tried, while usedFactory shows which password got in.
    std::vector<std::string> commands;  // everything the device received
};

const std::string kFactory = quelvard::factoryPassword();
const std::vector<std::string> kOneLogin = {"USER root", "PASS ****"};
const std::vector<std::string> kTwoLogins = {"USER root", "PASS ****", "USER root", "PASS ****"};

class LoginTest : public ::testing::TestWithParam<LoginCase> {};

TEST_P(LoginTest, FallsBackToTheFactoryPasswordOnTheSameConnection) {
    const LoginCase& c = GetParam();
    SimDevice device({"--generation", "rx350", "--password", c.devicePassword});
    ASSERT_TRUE(device.ready());

    netbuf* handle = nullptr;
    // Starts as the opposite of the expected value, so a call that leaves it untouched fails the
    // check below.
    bool usedFactory = !c.usedFactory;
    const int result =
        transfer::ftpOpenLogged("127.0.0.1", device.portText(), c.entered, &handle, &usedFactory);
    EXPECT_EQ(c.result, result);
    if (result) {
        ASSERT_NE(nullptr, handle);
        EXPECT_EQ(c.usedFactory, usedFactory);
        FtpClose(handle);
    } else {
        EXPECT_EQ(nullptr, handle);
    }
    // Closed without QUIT, and nothing after a refused second login.
    ASSERT_TRUE(device.waitForEvents("DISCONNECT", 1, 5000));
    // Read after the DISCONNECT event, when no further command can arrive on that connection.
    EXPECT_EQ(c.commands, device.commands());
    // One CONNECT for two logins shows that the factory password was tried without reconnecting.
    EXPECT_EQ(1u, device.events("CONNECT").size());
}

INSTANTIATE_TEST_SUITE_P(
    Passwords, LoginTest,
    ::testing::Values(
        LoginCase{"EnteredAccepted", "s3cret-9", "s3cret-9", 1, false, kOneLogin},
        LoginCase{"RefusedThenFactory", kFactory, "wrong", 1, true, kTwoLogins},
        LoginCase{"BothRefused", "changed-1", "wrong", 0, false, kTwoLogins},
        // 58 bytes do not fit "PASS %s" in the library's 64-byte buffer:
        // never sent, the factory password follows at once.
        LoginCase{"Password58BytesNotSent", kFactory, std::string(58, 'x'), 1, true, kOneLogin},
        LoginCase{"Password57BytesSent", kFactory, std::string(57, 'x'), 1, true, kTwoLogins}),
    [](const ::testing::TestParamInfo<LoginCase>& info) { return info.param.label; });

// Gets a port number that refuses connections: binds a socket to a port the system picks, reads
// the number back and closes the socket. The number is not reserved afterwards, so use it at once.
int closedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so sin_port stays 0, which asks the system to choose a free port at bind.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);  // nobody listens there now
    return ntohs(addr.sin_port);
}

TEST(LoginConnectTest, UnreachableOrUnreadableTargetsFailWithoutAHandle) {
    const std::string closedPort = std::to_string(closedLoopbackPort());
    // The library reads a port that does not begin with a digit as a
    // service name; none of these exists.
    for (const std::string& port : {closedPort, std::string(" 21"), std::string("+21")}) {
        // A non-null value that is not a real connection, never to be dereferenced. It makes the
        // null check below prove that the failing call cleared the handle.
        netbuf* handle = reinterpret_cast<netbuf*>(&handle);
        bool usedFactory = true;
        EXPECT_EQ(0, transfer::ftpOpenLogged("127.0.0.1", port, kFactory, &handle, &usedFactory))
            << "port '" << port << "'";
        EXPECT_EQ(nullptr, handle);
        EXPECT_FALSE(usedFactory);
    }
}

TEST(LoginConnectTest, TextsThatWouldBreakTheCommandLineAreNotSent) {
    SimDevice device({"--generation", "rx350"});
    ASSERT_TRUE(device.ready());
    netbuf* handle = nullptr;
    // Sent as it is, this password would end the PASS line early and put "DELE x" on a line of its
    // own.
    EXPECT_EQ(0, transfer::ftpOpenLogged("127.0.0.1", device.portText(), "pw\r\nDELE x", &handle,
                                         nullptr));
    // The explicit length 7 keeps the zero byte and "tail"; built from the literal alone, the
    // string would stop after "pw".
    EXPECT_EQ(0, transfer::ftpOpenLogged("127.0.0.1", device.portText(),
                                         std::string("pw\0tail", 7), &handle, nullptr));
    // No CONNECT at all: both texts are refused before a connection is opened.
    EXPECT_TRUE(device.events("CONNECT").empty());
}

// ---------------------------------------------------------------------------
// Conversion of the dialog's texts to the local 8-bit code page

class LocaleGuard {
public:
    // With a null name setlocale just reports the current locale. The result is copied because a
    // later setlocale call may overwrite the storage it points to.
    explicit LocaleGuard(const char* name) : previous_(std::setlocale(LC_CTYPE, nullptr)) {
        ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    // The locale belongs to the whole process, so it is put back even when an assertion leaves the
    // test early.
    ~LocaleGuard() { std::setlocale(LC_CTYPE, previous_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string previous_;
    bool ok_ = false;
};

struct ConversionCase {
    const char* locale;
    wxString text;
    int result;
    // Expected output for refused texts too: they must leave an empty string, not part of the
    // text.
    std::string bytes;
};

TEST(LocalTextTest, ConvertsOrRefusesWholeTexts) {
    const std::vector<ConversionCase> cases = {
        {"C", wxString::FromUTF8("plain-ascii"), 1, "plain-ascii"},
        {"C", wxString(), 1, ""},
        {"C", wxString::FromUTF8("p\xc3\xa4ss"), 0, ""},       // no ä in ASCII
        {"C.UTF-8", wxString::FromUTF8("p\xc3\xa4ss"), 1, "p\xc3\xa4ss"},
        {"C.UTF-8", wxString(L"a\0b", 3), 0, ""},               // would be cut short
    };
    for (const ConversionCase& c : cases) {
        // Lives for one row, so each row starts from the locale that was set before the test.
        LocaleGuard locale(c.locale);
        ASSERT_TRUE(locale.ok()) << c.locale;
        // Old content shows that the call replaces or clears the output, also for the empty text
        // and the refused ones.
        std::string out = "stale";
        EXPECT_EQ(c.result, transfer::toLocal8Bit(c.text, &out)) << c.locale << " " << c.text;
        EXPECT_EQ(c.bytes, out) << c.locale << " " << c.text;
    }
}

TEST(LocalTextTest, UnconvertibleTextMakesTheConversationFailBeforeConnecting) {
    SimDevice device({"--generation", "rx350"});
    ASSERT_TRUE(device.ready());
    LocaleGuard locale("C");
    ASSERT_TRUE(locale.ok());
    const wxString port = device.portText();
    const wxString bad = wxString::FromUTF8("pw\xe2\x82\xac");  // euro sign
    netbuf* handle = nullptr;
    bool usedFactory = false;
    EXPECT_EQ(0, transfer::ftpOpenLogged(wxString("127.0.0.1"), port, bad, &handle, &usedFactory));
    // Here the password converts and the host does not, so the host text is checked as well.
    EXPECT_EQ(0, transfer::ftpOpenLogged(wxString("127.0.0.1") + bad, port, wxString("x"), &handle,
                                         &usedFactory));
    EXPECT_TRUE(device.events("CONNECT").empty());
    // The same call with convertible texts reaches the device.
    ASSERT_EQ(1, transfer::ftpOpenLogged(wxString("127.0.0.1"), port, wxString("wrong"), &handle,
                                         &usedFactory));
    // "wrong" was refused and the factory password accepted, so this also covers the fallback
    // through the wxString overload.
    EXPECT_TRUE(usedFactory);
    FtpClose(handle);
}

// ---------------------------------------------------------------------------
// FtpChmod

class ChmodTest : public ::testing::Test {
protected:
    // Logs in and changes to /bin, so that a bare "tool" means /bin/tool on the device. An ASSERT
    // here ends just this helper, hence the ASSERT_NO_FATAL_FAILURE around each call.
    void open(const std::vector<std::string>& options) {
        device_ = std::make_unique<SimDevice>(options);
        ASSERT_TRUE(device_->ready());
        netbuf* handle = nullptr;
        ASSERT_EQ(1, transfer::ftpOpenLogged("127.0.0.1", device_->portText(), kFactory, &handle,
                                             nullptr));
        connection_.reset(handle);
        ASSERT_EQ(1, FtpChdir("/bin", connection_.get()));
    }
    std::vector<std::string> siteCommands() const {
        std::vector<std::string> out;
        for (const auto& c : device_->commands()) {
            // rfind from position 0 can match at the start of the command and nowhere else, which
            // makes it a prefix test.
            if (c.rfind("SITE", 0) == 0) out.push_back(c);
        }
        return out;
    }
    // The connection still takes commands after FtpChmod.
    void expectUsable() { EXPECT_EQ(1, FtpChdir("/tmp", connection_.get())); }

    std::unique_ptr<SimDevice> device_;
    // Declared after device_ and so destroyed before it, while the simulated device still exists.
    transfer::FtpConnection connection_;
};

TEST_F(ChmodTest, SendsOneSiteChmodLineWithModeThenPath) {
    ASSERT_NO_FATAL_FAILURE(open({"--generation", "rx350"}));
    const std::string file = device_->path("/bin/tool");
    transfertest::writeFile(file, "#!/bin/sh\n");
    ::chmod(file.c_str(), 0644);

    EXPECT_EQ(1, FtpChmod("tool", "755", connection_.get()));
    struct stat st {};
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
    // The file was set to 0644 first, so 0755 must come from the command.
    EXPECT_EQ(0755u, st.st_mode & 07777);
    EXPECT_EQ(std::vector<std::string>{"SITE CHMOD 755 tool"}, siteCommands());
    expectUsable();
}

TEST_F(ChmodTest, NonSuccessReplyGivesZero) {
    ASSERT_NO_FATAL_FAILURE(open({"--generation", "rx350", "--fault", "refuse-chmod"}));
    transfertest::writeFile(device_->path("/bin/tool"), "x");
    EXPECT_EQ(0, FtpChmod("tool", "755", connection_.get()));
    // The line did go out, so the 0 above comes from the device's reply and not from a local
    // refusal.
    EXPECT_EQ(std::vector<std::string>{"SITE CHMOD 755 tool"}, siteCommands());
    expectUsable();
}

TEST_F(ChmodTest, LineThatDoesNotFitTheCommandBufferIsNotSent) {
    ASSERT_NO_FATAL_FAILURE(open({"--generation", "rx350"}));
    // Whole line "SITE CHMOD 755 <path>" CR LF of these lengths; the buffer
    // holds 1024 bytes including the terminating zero.
    const std::string prefix = "SITE CHMOD 755 ";
    for (const std::size_t lineLength : {1023u, 1024u, 1025u, 4000u}) {
        // The prefix has 15 bytes and CR LF 2, so a line of 1023 leaves 1006 for the path.
        const std::string path(lineLength - prefix.size() - 2, 'p');
        const std::size_t before = siteCommands().size();
        // The result is 0 for all four lengths, even for the line that is sent, since no such file
        // was made. Only the count of logged lines tells the cases apart.
        EXPECT_EQ(0, FtpChmod(path.c_str(), "755", connection_.get())) << lineLength;
        expectUsable();  // also waits for the device to have logged the line
        const std::size_t sent = siteCommands().size() - before;
        // 1023 bytes and the terminating zero fill the 1024 exactly; one byte more and nothing may
        // be sent.
        EXPECT_EQ(lineLength <= 1023 ? 1u : 0u, sent) << lineLength;
    }
}

TEST_F(ChmodTest, RefusesLineBreaksAndDataHandlesWithoutSending) {
    ASSERT_NO_FATAL_FAILURE(open({"--generation", "rx350"}));
    EXPECT_EQ(0, FtpChmod("tool\r\nDELE fwupgrade2", "755", connection_.get()));
    EXPECT_EQ(0, FtpChmod("tool", "7\n55", connection_.get()));
    EXPECT_EQ(0, FtpChmod("tool", "755", nullptr));

    netbuf* data = nullptr;
    // Opens a transfer to get a data handle, which is not the control connection that commands
    // belong on.
    ASSERT_EQ(1, FtpAccess("upload", FTPLIB_FILE_WRITE, FTPLIB_IMAGE, connection_.get(), &data));
    EXPECT_EQ(0, FtpChmod("upload", "755", data));
    // Ends the transfer before the control connection is used again by expectUsable.
    FtpClose(data);

    EXPECT_TRUE(siteCommands().empty());
    expectUsable();
    // Checked after expectUsable has had its reply, so a smuggled DELE sent earlier would already
    // be in the log.
    EXPECT_EQ(0u, countOf(device_->commands(), "DELE fwupgrade2"));
}

}  // namespace
