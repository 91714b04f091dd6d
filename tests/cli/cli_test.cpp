// quelvard-cli and the fleet library below it, without a network lab: the
// command line, addresses and passwords as tables; the CSV report as it is
// on the disk after each row; the progress output; a fleet run cancelled
// half-way; and the real program against simulated devices on loopback:
// verify, the dry run, the stop signals, a password through a pipe.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "cli/options.h"
#include "cli/progress.h"
#include "settings/settings.h"
#include "tests/support/device_support.h"
#include "transfer/socket_limits.h"
#include "text/device_text.h"
#include "cli/prompt.h"
#include "upgrade/reasons.h"
#include "upgrade/rollout.h"

namespace {

using testsupport::readFile;
using testsupport::writeFile;
using upgrade::DeviceAddress;
using upgrade::DeviceReport;

// The first tests call the cli and upgrade functions directly, mostly as tables whose loop names
// each case with SCOPED_TRACE. The later ones start quelvard-cli with startCli(), collect its
// status and output with outcomeOf(), and hold them against what the simulated devices recorded:
// connections, stored files, restarts. OnTerminal does the same on a pseudo-terminal. Tests keep
// their files in a ScopedWorkDir, and wait for an event or a line of output before they send a
// signal, so that the program is known to be where the case needs it.
int count(const std::string& text, const std::string& what) {
    int n = 0;
    // The search moves on by one character, so overlapping matches count too: "aa" is found twice
    // in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Sets an environment variable for the scope (unset when value is null).
class ScopedEnv {
public:
    // The old value is copied into old_ before setenv() runs, because the pointer from getenv()
    // may not survive a change of the environment.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        // Remembered apart from the value, so that a variable that was unset is unset again and
        // not left behind as an empty one.
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value != nullptr) setenv(name, value, 1);
        else unsetenv(name);
        // Makes the C library take up a changed TZ at once. For other variables the call changes
        // nothing.
        tzset();
    }
    // Restores in reverse order of construction when scopes are nested, which the time tests rely
    // on for TZ, HOME and XDG_STATE_HOME.
    ~ScopedEnv() {
        if (had_) setenv(name_.c_str(), old_.c_str(), 1);
        else unsetenv(name_.c_str());
        tzset();
    }

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

// --- the command line ---------------------------------------------------------

struct CommandCase {
    // The words after the program's name, as parseCommandLine() takes them.
    std::vector<std::string> args;
    bool ok;
    // Compared when the line is accepted. In the refused rows the command and the parallel count
    // are fillers.
    cli::Command command;
    std::vector<std::string> devices;  // text() of each, when ok
    int parallel;
    std::string errorHas;              // when not ok
};

TEST(CommandLine, Table) {
    using C = cli::Command;
    const std::vector<CommandCase> cases = {
        {{"upgrade", "10.0.0.1"}, true, C::Upgrade, {"10.0.0.1"}, 4, ""},
        {{"upgrade", "--parallel", "8", "10.0.0.1:2121", "10.0.0.2"}, true, C::Upgrade,
         {"10.0.0.1:2121", "10.0.0.2"}, 8, ""},
        {{"upgrade", "10.0.0.1", "--parallel=2"}, true, C::Upgrade, {"10.0.0.1"}, 2, ""},
        {{"upgrade", "--", "10.0.0.1"}, true, C::Upgrade, {"10.0.0.1"}, 4, ""},
        {{"verify", "10.0.0.1:21", "10.0.0.1:2121"}, true, C::Verify,
         {"10.0.0.1", "10.0.0.1:2121"}, 4, ""},
        {{"verify", "--password-file", "pw", "10.0.0.3"}, true, C::Verify, {"10.0.0.3"}, 4, ""},
        {{"search"}, true, C::Search, {}, 4, ""},
        {{"search", "--seconds", "5"}, true, C::Search, {}, 4, ""},
        {{"--help"}, true, C::Help, {}, 4, ""},
        {{"upgrade", "10.0.0.1", "-h"}, true, C::Help, {}, 4, ""},
        {{"help"}, true, C::Help, {}, 4, ""},
        {{"--version"}, true, C::Version, {}, 4, ""},
        {{}, false, C::Help, {}, 0, "no command"},
        {{"frobnicate", "10.0.0.1"}, false, C::Help, {}, 0, "unknown command"},
        {{"verify"}, false, C::Help, {}, 0, "at least one"},
        {{"upgrade", "--parallel", "2"}, false, C::Help, {}, 0, "at least one"},
        {{"verify", "10.0.0.1", "10.0.0.1:21"}, false, C::Help, {}, 0, "10.0.0.1 is given twice"},
        {{"upgrade", "10.0.0"}, false, C::Help, {}, 0, "not an address"},
        {{"upgrade", "10.0.0.1:0"}, false, C::Help, {}, 0, "not an address"},
        {{"upgrade", "--parallel", "0", "10.0.0.1"}, false, C::Help, {}, 0, "1 to 64"},
        {{"upgrade", "--parallel", "65", "10.0.0.1"}, false, C::Help, {}, 0, "1 to 64"},
        {{"upgrade", "--parallel", "4x", "10.0.0.1"}, false, C::Help, {}, 0, "1 to 64"},
        {{"upgrade", "10.0.0.1", "--parallel"}, false, C::Help, {}, 0, "needs a value"},
        {{"upgrade", "--back-within", "0", "10.0.0.1"}, false, C::Help, {}, 0, "--back-within"},
        {{"upgrade", "--report=", "10.0.0.1"}, false, C::Help, {}, 0, "needs a file name"},
        {{"verify", "--parallel", "2", "10.0.0.1"}, false, C::Help, {}, 0, "does not go with verify"},
        {{"verify", "--report", "r.csv", "10.0.0.1"}, false, C::Help, {}, 0, "does not go with"},
        {{"search", "10.0.0.1"}, false, C::Help, {}, 0, "search takes no address"},
        {{"upgrade", "--verbose", "10.0.0.1"}, false, C::Help, {}, 0, "unknown option '--verbose'"},
        {{"upgrade", "--canary", "0", "10.0.0.1"}, false, C::Help, {}, 0, "--canary"},
        {{"upgrade", "--max-failures", "x", "10.0.0.1"}, false, C::Help, {}, 0, "--max-failures"},
        {{"upgrade", "--force=yes", "10.0.0.1"}, false, C::Help, {}, 0, "--force takes no value"},
        {{"verify", "--force", "10.0.0.1"}, false, C::Help, {}, 0, "does not go with verify"},
        {{"verify", "--canary", "1", "10.0.0.1"}, false, C::Help, {}, 0, "does not go with verify"},
        {{"verify", "--dry-run", "10.0.0.1"}, false, C::Help, {}, 0, "does not go with verify"},
        {{"upgrade", "--dry-run=no", "10.0.0.1"}, false, C::Help, {}, 0, "--dry-run takes no value"},
        // --devices: the files are read later (loadDevices); the command
        // line's addresses are optional beside them.
        {{"verify", "--devices", "site.txt"}, true, C::Verify, {}, 4, ""},
        {{"upgrade", "--devices=a.txt", "--devices", "-", "10.0.0.9"}, true, C::Upgrade,
         {"10.0.0.9"}, 4, ""},
        {{"verify", "--devices="}, false, C::Help, {}, 0, "--devices needs a file name"},
        {{"search", "--devices", "a.txt"}, false, C::Help, {}, 0, "does not go with search"},
        {{"verify", "--devices", "-", "--devices", "-"}, false, C::Help, {}, 0,
         "--devices - is given twice"},
        {{"verify", "--devices", "-", "--devices", "/dev/stdin"}, false, C::Help, {}, 0,
         "--devices - is given twice"},
        {{"verify", "--devices", "/dev/fd/0", "--password-file", "-"}, false, C::Help, {}, 0,
         "cannot both read standard input"},
        {{"verify", "--devices", "-", "--password-file", "/dev/stdin"}, false, C::Help, {}, 0,
         "cannot both read standard input"},
        {{"upgrade", "--password-file", "-", "--devices", "-"}, false, C::Help, {}, 0,
         "cannot both read standard input"},
    };
    for (const CommandCase& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        cli::Options options;
        std::string error;
        // Stops the table on a wrong verdict, since the options of a refused line, or the error of
        // an accepted one, would make the checks below meaningless.
        ASSERT_EQ(cli::parseCommandLine(c.args, &options, &error), c.ok ? 1 : 0) << error;
        if (!c.ok) {
            // A fragment is enough: it ties the refusal to its cause and leaves the rest of the
            // wording free.
            EXPECT_NE(error.find(c.errorHas), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(options.command, c.command);
        std::vector<std::string> devices;
        // Devices are compared by text(), which leaves out the default port, and in the order they
        // were given.
        for (const DeviceAddress& d : options.devices) devices.push_back(d.text());
        EXPECT_EQ(devices, c.devices);
        EXPECT_EQ(options.parallel, c.parallel);
    }
}

TEST(CommandLine, EveryOptionOfUpgrade) {
    cli::Options options;
    std::string error;
    // Mixes "--name value" with "--name=value" and puts --force before another option, so a flag
    // that swallowed the next word would lose --canary.
    ASSERT_EQ(cli::parseCommandLine({"upgrade", "--report", "r.csv", "--back-within", "30",
                                     "--password-file=pw.txt", "--force", "--canary", "2",
                                     "--max-failures=3", "10.0.0.1", "10.0.0.2"},
                                    &options, &error),
              1)
        << error;
    EXPECT_EQ(options.reportPath, "r.csv");
    EXPECT_EQ(options.backWithinSeconds, 30);
    EXPECT_EQ(options.passwordFile, "pw.txt");
    EXPECT_TRUE(options.force);
    EXPECT_EQ(options.canary, 2);
    EXPECT_EQ(options.maxFailures, 3);
    EXPECT_FALSE(options.dryRun);
    EXPECT_EQ(options.devices.size(), 2u) << "--force takes no value: the next word is an address";
    cli::Options defaults;
    ASSERT_EQ(cli::parseCommandLine({"upgrade", "10.0.0.1"}, &defaults, &error), 1);
    // The value that applies when --back-within is not given, against the 30 set above.
    EXPECT_EQ(defaults.backWithinSeconds, 180);
    EXPECT_EQ(defaults.reportPath, "");
    EXPECT_FALSE(defaults.force);
    EXPECT_FALSE(defaults.dryRun);
    EXPECT_EQ(defaults.canary, 0);
    // Each flag sets its own, and neither takes the next word.
    cli::Options dry;
    ASSERT_EQ(cli::parseCommandLine({"upgrade", "--dry-run", "10.0.0.1"}, &dry, &error), 1) << error;
    EXPECT_TRUE(dry.dryRun);
    EXPECT_FALSE(dry.force);
    EXPECT_EQ(dry.devices.size(), 1u);
    EXPECT_EQ(defaults.maxFailures, 0);
}

// --interface NAME: repeatable, each card once, for search only. Whether
// the card exists is checked by the program (tests/cli/search_cards_in_lab.sh).
TEST(CommandLine, InterfaceTable) {
    // Cards keep the order given, eth1 before eth0 in the third row. A repeated card is merged
    // into one, unlike a repeated device address, which is refused.
    const struct {
        std::vector<std::string> args;
        bool ok;
        std::vector<std::string> cards;  // when ok
        std::string errorHas;            // when not ok
    } cases[] = {
        {{"search"}, true, {}, ""},
        {{"search", "--interface", "eth0"}, true, {"eth0"}, ""},
        {{"search", "--interface=eth1", "--seconds", "2", "--interface", "eth0"}, true,
         {"eth1", "eth0"}, ""},
        {{"search", "--interface", "eth0", "--interface=eth0"}, true, {"eth0"}, ""},
        {{"search", "--interface"}, false, {}, "--interface needs a value"},
        {{"search", "--interface="}, false, {}, "--interface needs a network card's name"},
        {{"verify", "--interface", "eth0", "10.0.0.1"}, false, {}, "does not go with verify"},
        {{"upgrade", "--interface=eth0", "10.0.0.1"}, false, {}, "does not go with upgrade"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        cli::Options options;
        std::string error;
        ASSERT_EQ(cli::parseCommandLine(c.args, &options, &error), c.ok ? 1 : 0) << error;
        if (c.ok) {
            EXPECT_EQ(options.searchCards, c.cards);
        } else {
            EXPECT_NE(error.find(c.errorHas), std::string::npos) << error;
        }
    }
}

// A password never comes from the command line, and the refusal never
// repeats it.
TEST(CommandLine, PasswordOptionsAreRefusedWithoutEcho) {
    // The secret is placed both as a separate word and behind "=", and also under the shorter
    // spellings --passwd and --pass.
    const std::vector<std::vector<std::string>> cases = {
        {"upgrade", "--password", "Zq9secret", "10.0.0.1"},
        {"upgrade", "--password=Zq9secret", "10.0.0.1"},
        {"verify", "--passwd=Zq9secret", "10.0.0.1"},
        {"upgrade", "10.0.0.1", "--pass=Zq9secret"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[1] + " " + args[2]);
        cli::Options options;
        std::string error;
        EXPECT_EQ(cli::parseCommandLine(args, &options, &error), 0);
        // The refusal has to point to the two ways that do work, the environment variable and the
        // password file.
        EXPECT_NE(error.find("QUELVARD_PASSWORD"), std::string::npos) << error;
        EXPECT_NE(error.find("--password-file"), std::string::npos) << error;
        // The value was in the arguments, so quoting the rejected word, as other refusals do,
        // would show it here.
        EXPECT_EQ(error.find("Zq9secret"), std::string::npos) << error;
    }
}

TEST(Addresses, Table) {
    // Ports run from 1 to 65535 and are normalised, so "021" becomes "21". Signs, trailing
    // letters, blanks and a second colon are refused, as are host names and incomplete addresses.
    const struct {
        const char* text;
        bool ok;
        const char* host;
        const char* port;
    } cases[] = {
        {"10.213.0.11", true, "10.213.0.11", "21"},
        {"10.213.0.11:2121", true, "10.213.0.11", "2121"},
        {"10.213.0.11:021", true, "10.213.0.11", "21"},
        {"10.213.0.11:1", true, "10.213.0.11", "1"},
        {"10.213.0.11:65535", true, "10.213.0.11", "65535"},
        {"10.213.0.11:0", false, "", ""},
        {"10.213.0.11:65536", false, "", ""},
        {"10.213.0.11:", false, "", ""},
        {"10.213.0.11:21x", false, "", ""},
        {"10.213.0.11:+21", false, "", ""},
        {"10.213.0.11:21:22", false, "", ""},
        {"10.213.0", false, "", ""},
        {"10.213.0.256", false, "", ""},
        {" 10.213.0.11", false, "", ""},
        {"device.example", false, "", ""},
        {"", false, "", ""},
        {":21", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Filled with recognisable values first, so that a refused text can be shown to leave the
        // caller's address untouched.
        DeviceAddress address{"unchanged", "99"};
        EXPECT_EQ(upgrade::parseAddress(c.text, &address), c.ok ? 1 : 0);
        EXPECT_EQ(address.host, c.ok ? c.host : "unchanged");
        EXPECT_EQ(address.port, c.ok ? c.port : "99");
    }
    // The default port is left out and any other is kept; error texts, output lines and table rows
    // all use this form.
    EXPECT_EQ((DeviceAddress{"10.0.0.1", "21"}.text()), "10.0.0.1");
    EXPECT_EQ((DeviceAddress{"10.0.0.1", "2121"}.text()), "10.0.0.1:2121");
}

// Declared here because the device list test needs it before its definition. The default for tabs
// comes with the definition further down, so calls before that have to pass both arguments.
std::string controlsIn(const std::string& text, bool tabs);

// A device list written to a file, "site.txt", read with the command
// line's addresses after it. In errorHas, "@" stands for the file's path.
TEST(DeviceList, FilesAsTheyAreWritten) {
    testsupport::ScopedWorkDir dir;
    // A search line carries the address up to its first tab. The "#" in "Hall # 2, door" stands in
    // a later field and must not upset the reading of the line.
    const std::string searchLines =
        "10.0.0.7\tKest/G RX350 3.4.2\tHall # 2, door\tRX350\tP1\teth0\n"
        "10.0.0.8:2121\tKest/G \t\t\t\t\n";
    std::string tooMany, justEnough;
    for (std::size_t i = 0; i < cli::kMaxDevices; ++i)
        justEnough += "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "\n";
    // The extra address lies outside 10.1.x.x, so the refusal is due to the count and not to a
    // repeat.
    tooMany = justEnough + "10.2.0.1\n";
    // Starts as blanks of exactly the permitted size. The nine characters put over the first nine
    // keep that size, which makes one more "\n" the smallest file that is too large.
    std::string atTheLimit(cli::kMaxDeviceListBytes, ' ');
    atTheLimit.replace(0, 9, "10.0.0.1\n");
    const struct {
        const char* name;
        // The case with a zero byte passes its length of 18, or the text would end at that byte.
        // The byte order mark is a literal of its own, because its last hex escape would otherwise
        // take in the digits that follow.
        std::string file;
        std::vector<std::string> args;  // the command line's addresses
        std::vector<std::string> devices;
        std::string errorHas;           // empty when it is read
    } cases[] = {
        {"comments, blanks and blanks around",
         "# north site\n\n   \n  10.0.0.1  \n10.0.0.2:2121 # the gate\n\t10.0.0.3\t# tabbed\n",
         {}, {"10.0.0.1", "10.0.0.2:2121", "10.0.0.3"}, ""},
        {"Windows line ends, no last one", "# site\r\n10.0.0.1\r\n\r\n10.0.0.2 # b\r\n10.0.0.3",
         {}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, ""},
        {"a byte order mark", "\xEF\xBB\xBF" "10.0.0.1\r\n", {}, {"10.0.0.1"}, ""},
        {"search's lines as they are", "# from search\n" + searchLines, {},
         {"10.0.0.7", "10.0.0.8:2121"}, ""},
        {"the file first, then the command line", "10.0.0.2\n", {"10.0.0.1"},
         {"10.0.0.2", "10.0.0.1"}, ""},
        {"only comments, an address given", "# none yet\n", {"10.0.0.1"}, {"10.0.0.1"}, ""},
        {"10000 devices", justEnough, {}, {}, ""},
        {"1 MiB", atTheLimit, {}, {"10.0.0.1"}, ""},
        {"a wrong address names its line", "10.0.0.1\n\n# next\n10.0.0.300\n", {}, {},
         "@:4: '10.0.0.300' is not an address"},
        {"its line with Windows line ends", "10.0.0.1\r\n10.0.0.2:0\r\n", {}, {},
         "@:2: '10.0.0.2:0' is not an address"},
        {"two on one line", "10.0.0.1 10.0.0.2\n", {}, {}, "@:1: '10.0.0.1 10.0.0.2' is not"},
        {"a name", "gate.example\n", {}, {}, "@:1: 'gate.example' is not an address"},
        {"bytes not UTF-8, shown escaped", "10.0.0.1\xff\n", {}, {},
         "@:1: '10.0.0.1\\xff' is not an address"},
        {"a repeat names both lines", "10.0.0.1\n10.0.0.2\n# again\n10.0.0.1:21\n", {}, {},
         "@:4: 10.0.0.1 is given twice (first at @:1)"},
        {"a repeat of search's line", searchLines + searchLines, {}, {},
         "@:3: 10.0.0.7 is given twice (first at @:1)"},
        {"in the file and on the command line", "10.0.0.1\n10.0.0.5\n", {"10.0.0.5"}, {},
         "10.0.0.5 is given twice: at @:2 and on the command line"},
        {"nothing listed", "# nothing yet\n\n", {}, {}, "the device list holds none"},
        {"a NUL", std::string("10.0.0.1\n10.0.\0.2\n", 18), {}, {}, "@:2: a control byte (0x00)"},
        {"a terminal's escape", "10.0.0.1 \x1b[2J\n", {}, {}, "@:1: a control byte (0x1b)"},
        {"a carriage return alone", "10.0.0.1\r10.0.0.2\n", {}, {}, "@:1: a control byte (0x0d)"},
        {"more than 10000 devices", tooMany, {}, {}, "more than 10000 devices"},
        {"one past 10000 on the command line", justEnough, {"10.2.0.1"}, {},
         "more than 10000 devices"},
        {"larger than 1 MiB", atTheLimit + "\n", {}, {}, "is larger than 1024 KiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("site.txt");
        writeFile(path, c.file);
        std::vector<std::string> args = {"verify", "--devices", path};
        // The addresses follow the --devices option, but the list's devices are still expected
        // first.
        args.insert(args.end(), c.args.begin(), c.args.end());
        cli::Options options;
        std::string error;
        // Parsing notes the file's name and does not read it, so it succeeds even for the cases
        // whose file is refused later.
        ASSERT_EQ(cli::parseCommandLine(args, &options, &error), 1) << error;
        // The descriptor for standard input is -1, since no case in this table names "-".
        const int read = cli::loadDevices(&options, -1, &error);
        if (!c.errorHas.empty()) {
            EXPECT_EQ(read, 0);
            std::string expected = c.errorHas;
            // Puts the real path in for every "@", as a repeat names its file twice. The loop
            // relies on the path holding no "@" of its own.
            for (std::size_t at; (at = expected.find('@')) != std::string::npos;)
                expected.replace(at, 1, path);
            EXPECT_NE(error.find(expected), std::string::npos) << error;
            // Messages quote lines of the file, so they have to show its control bytes in escaped
            // form, for instance (0x1b), and not pass them on to a terminal.
            EXPECT_EQ(controlsIn(error, false), "") << "the file's bytes reached the message";
            continue;
        }
        ASSERT_EQ(read, 1) << error;
        // For the list of 10000 the count is compared instead of every address. The case with one
        // more on the command line has the same file, but has left the loop above with its error.
        if (c.file == justEnough) {
            EXPECT_EQ(options.devices.size(), cli::kMaxDevices);
            continue;
        }
        std::vector<std::string> devices;
        for (const DeviceAddress& d : options.devices) devices.push_back(d.text());
        EXPECT_EQ(devices, c.devices);
    }
}

// Standard input and several files: each file's addresses in the order
// given, errors naming standard input; an endless input read no further
// than the limit; files that cannot be read.
TEST(DeviceList, StandardInputAndSeveralFiles) {
    testsupport::ScopedWorkDir dir;
    writeFile(dir.file("a.txt"), "10.0.0.1\n");
    // Listed as 4 before 3, so that a result sorted by address would differ from one in the order
    // of the file.
    writeFile(dir.file("b.txt"), "10.0.0.4\n10.0.0.3\n");
    std::filesystem::create_directory(dir.file("folder"));
    const struct {
        const char* name;
        // "-" stands for the open descriptor handed to loadDevices(), which here is an ordinary
        // file with the piped text.
        std::vector<std::string> files;
        std::string piped;  // standard input
        std::vector<std::string> devices;
        std::string errorHas;
    } cases[] = {
        {"in the order given", {dir.file("b.txt"), "-", dir.file("a.txt")}, "10.0.0.2\r\n",
         {"10.0.0.4", "10.0.0.3", "10.0.0.2", "10.0.0.1"}, ""},
        {"a wrong line of standard input", {"-"}, "# one\n10.0.0.x\n", {},
         "standard input:2: '10.0.0.x' is not an address"},
        {"a repeat across files", {dir.file("a.txt"), "-"}, "\n10.0.0.1\n", {},
         "standard input:2: 10.0.0.1 is given twice (first at " + dir.file("a.txt") + ":1)"},
        {"a missing file", {dir.file("none.txt")}, "", {}, "cannot read the device list"},
        {"a folder", {dir.file("folder")}, "", {}, "is a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("piped"), c.piped);
        const int in = open(dir.file("piped").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(in, 0);
        cli::Options options;
        // The options are filled in directly, without parsing, so the test covers the loading
        // alone.
        options.command = cli::Command::Verify;
        options.deviceFiles = c.files;
        std::string error;
        const int read = cli::loadDevices(&options, in, &error);
        close(in);
        if (!c.errorHas.empty()) {
            EXPECT_EQ(read, 0);
            EXPECT_NE(error.find(c.errorHas), std::string::npos) << error;
            continue;
        }
        ASSERT_EQ(read, 1) << error;
        std::vector<std::string> devices;
        for (const DeviceAddress& d : options.devices) devices.push_back(d.text());
        EXPECT_EQ(devices, c.devices);
    }
    // A source that never ends is read one block past the limit, no more.
    const int endless = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(endless, 0);
    std::string text, error;
    // The source has no end, so the call can return only because reading stops once the limit is
    // passed.
    EXPECT_EQ(cli::readDeviceFile("-", endless, &text, &error), 0);
    close(endless);
    EXPECT_NE(error.find("standard input is larger than 1024 KiB"), std::string::npos) << error;
}

TEST(Password, WhereItComesFrom) {
    testsupport::ScopedWorkDir dir;
    writeFile(dir.file("plain"), "from-file\n");
    writeFile(dir.file("crlf"), "from-file\r\nsecond line\n");
    writeFile(dir.file("no-newline"), "from-file");
    writeFile(dir.file("empty"), "");
    writeFile(dir.file("blank-first"), "\nfrom-file\n");
    const std::string factory = quelvard::factoryPassword();
    // The order of the sources is file, environment, factory. An empty variable counts as not set.
    // A named file that is missing, empty or blank on its first line is an error, even with a
    // usable variable beside it: the "empty" row must not fall back to "from-env".
    const struct {
        const char* file;  // --password-file, or null
        const char* env;   // QUELVARD_PASSWORD, or null
        bool ok;
        std::string password;
    } cases[] = {
        {nullptr, nullptr, true, factory},
        {nullptr, "", true, factory},
        {nullptr, "from-env", true, "from-env"},
        {"plain", nullptr, true, "from-file"},
        {"plain", "from-env", true, "from-file"},
        {"crlf", nullptr, true, "from-file"},
        {"no-newline", nullptr, true, "from-file"},
        {"empty", "from-env", false, ""},
        {"blank-first", nullptr, false, ""},
        {"missing", nullptr, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file ? c.file : "-") + " / " + (c.env ? c.env : "-"));
        cli::Options options;
        if (c.file != nullptr) options.passwordFile = dir.file(c.file);
        std::string password = "untouched";
        std::string error;
        EXPECT_EQ(cli::choosePassword(options, c.env, &password, &error), c.ok ? 1 : 0);
        if (c.ok) {
            EXPECT_EQ(password, c.password);
        } else {
            // Each refused case names a file, so c.file is not null here, and the message has to
            // say which file it was.
            EXPECT_NE(error.find(dir.file(c.file)), std::string::npos) << error;
            // The blank-first file has the password on its second line, and a message that quoted
            // the content would show it.
            EXPECT_EQ(error.find("from-file"), std::string::npos) << error;
        }
    }
}

// --- names, times and the report --------------------------------------------------

std::chrono::system_clock::time_point at(std::time_t seconds, int ms = 0) {
    // Builds a fixed point in time, so that names and stamps can be compared as exact text.
    return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(ms);
}
constexpr std::time_t k20250307_140509 = 1741356309;  // 2025-03-07 14:05:09 UTC

TEST(Names, TimesAndFolders) {
    {
        // A TZ value with the offset written out needs no time zone data on the machine.
        ScopedEnv tz("TZ", "UTC0");
        // The 250 ms are dropped, not rounded, unless the second argument asks for them as in the
        // next check.
        EXPECT_EQ(upgrade::isoTime(at(k20250307_140509, 250)), "2025-03-07T14:05:09+00:00");
        EXPECT_EQ(upgrade::isoTime(at(k20250307_140509, 250), true),
                  "2025-03-07T14:05:09.250+00:00");
        EXPECT_EQ(upgrade::defaultReportName(at(k20250307_140509)),
                  "quelvard-report-20250307-140509.csv");
    }
    {
        // POSIX writes the offset as what is added to local time to reach UTC, so a minus sign
        // means east: 14:05:09 UTC becomes 19:35:09.
        ScopedEnv tz("TZ", "QVT-5:30");  // five and a half hours east of UTC
        EXPECT_EQ(upgrade::isoTime(at(k20250307_140509)), "2025-03-07T19:35:09+05:30");
        ScopedEnv home("HOME", "/home/tech");
        {
            ScopedEnv state("XDG_STATE_HOME", "/var/lib/st");
            EXPECT_EQ(upgrade::defaultStepLogDir(at(k20250307_140509)),
                      "/var/lib/st/quelvard-upgrader/runs/20250307-193509");
        }
        // A relative path, an empty value and an unset variable all lead to the folder under HOME.
        // The cast is needed for the list to have one element type, and the null makes ScopedEnv
        // unset the variable.
        for (const char* ignored : {"relative/state", "", static_cast<const char*>(nullptr)}) {
            ScopedEnv state("XDG_STATE_HOME", ignored);
            EXPECT_EQ(upgrade::defaultStepLogDir(at(k20250307_140509)),
                      "/home/tech/.local/state/quelvard-upgrader/runs/20250307-193509");
        }
    }
}

// Gives a finished report with a fixed start and end. Results other than upgraded and failed are
// set by the caller afterwards, as are another port and the firmware versions.
DeviceReport row(const std::string& host, bool upgraded, const std::string& detail,
                 upgrade::Generation generation = upgrade::Generation::Rx350) {
    DeviceReport r;
    r.address = {host, "21"};
    r.generation = generation;
    r.result = upgraded ? upgrade::Result::Upgraded : upgrade::Result::Failed;
    r.detail = detail;
    r.started = at(k20250307_140509);
    // The run lasts 42.34 s, which the report and the progress lines show as 42.3.
    r.endedAt = at(k20250307_140509 + 42, 340);
    return r;
}

// The report's lines (a line break inside a quoted field would split one).
std::vector<std::string> csvLines(const std::string& path) {
    // Line ends are removed, and a last line without one is still returned.
    std::vector<std::string> out;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(Report, EachRowIsOnTheDiskAsItComes) {
    // The stamps below are local times with their offset, so a fixed zone makes them the same on
    // any machine.
    ScopedEnv tz("TZ", "UTC0");
    testsupport::ScopedWorkDir dir;
    const std::string path = dir.file("report.csv");
    const std::string header =
        "address,port,generation,result,detail,started,finished,seconds,before,after\n";
    upgrade::CsvReport report(path);
    ASSERT_TRUE(report.ok());
    // The header is there as soon as the report is opened, before any device has ended.
    EXPECT_EQ(readFile(path), header);

    DeviceReport good = row("10.0.0.1", true, "");
    good.firmwareBefore = "RX350 3.4.1";
    good.firmwareAfter = "RX350 3.4.2";
    ASSERT_EQ(report.append(good), 1);
    const std::string first =
        "10.0.0.1,21,RX350,upgraded,,2025-03-07T14:05:09+00:00,2025-03-07T14:05:51+00:00,42.3,"
        "RX350 3.4.1,RX350 3.4.2\n";
    // readFile() opens the file by itself, so a row still waiting in the report's own buffer would
    // be missing.
    EXPECT_EQ(readFile(path), header + first) << "the row must be there before the report closes";

    // Covers three rules in one row. The quotes inside are doubled and the whole field is quoted,
    // the line break becomes a backslash and an n so that the row stays on one line, and an
    // unknown generation is an empty cell.
    DeviceReport odd = row("10.0.0.2", false, "said \"no\", twice\nthen left",
                           upgrade::Generation::Unknown);
    odd.address.port = "2121";
    ASSERT_EQ(report.append(odd), 1);
    EXPECT_EQ(readFile(path),
              header + first +
                  "10.0.0.2,2121,,failed,\"said \"\"no\"\", twice\\nthen left\","
                  "2025-03-07T14:05:09+00:00,2025-03-07T14:05:51+00:00,42.3,,\n");

    // A device already current: its result word, and the version both times.
    DeviceReport current = row("10.0.0.3", true, "");
    current.result = upgrade::Result::Current;
    current.firmwareBefore = "RX350 3.4.2, build \"7\"";
    ASSERT_EQ(report.append(current), 1);
    EXPECT_NE(readFile(path).find("10.0.0.3,21,RX350,current,,"), std::string::npos);
    // With no version read afterwards, the last cell stays empty, so the row ends in a comma.
    EXPECT_NE(readFile(path).find(",42.3,\"RX350 3.4.2, build \"\"7\"\"\",\n"), std::string::npos)
        << "a version is quoted like any other field";
}

TEST(Report, WholeReportAndFilesItMustNotTouch) {
    testsupport::ScopedWorkDir dir;
    ASSERT_EQ(upgrade::writeCsvReport(dir.file("all.csv"),
                                      {row("10.0.0.1", true, ""), row("10.0.0.2", false, "no archive"),
                                       row("10.0.0.3", false, "did not come back")}),
              1);
    const std::string all = readFile(dir.file("all.csv"));
    // One header and three rows, each with its line end.
    EXPECT_EQ(count(all, "\n"), 4);
    EXPECT_NE(all.find(",failed,no archive,"), std::string::npos);

    // A link planted at the report's name is not followed.
    writeFile(dir.file("precious"), "keep me");
    ASSERT_EQ(symlink(dir.file("precious").c_str(), dir.file("linked.csv").c_str()), 0);
    // Opening is refused instead of writing through the link, and the target's content is checked
    // next.
    EXPECT_FALSE(upgrade::CsvReport(dir.file("linked.csv")).ok());
    EXPECT_EQ(readFile(dir.file("precious")), "keep me");
    // Without a folder to write to the call reports failure even though there are no rows.
    EXPECT_EQ(upgrade::writeCsvReport(dir.file("no/such/folder.csv"), {}), 0);
}

// What a device sent reaches its cells escaped, and a cell a spreadsheet
// would run starts with ' (docs/report.md): the rule of the sites' merge,
// which therefore leaves such a report's cells as they are.
TEST(Report, DeviceTextIsEscapedAndNeverAFormula) {
    // The steps come in a fixed order: control bytes are escaped, then the first character is
    // checked for a formula, then the field is quoted if needed. So a leading tab becomes a
    // backslash and needs no apostrophe, while =a,"b" gets its apostrophe first and is wrapped in
    // quotes with it.
    const struct {
        const char* name;
        std::string version;  // the first line of the device's /etc/version
        std::string cell;     // its before and after cells
    } cases[] = {
        {"plain", "RX350 3.4.2", "RX350 3.4.2"},
        {"formula", "=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
        {"plus", "+1.2", "'+1.2"},
        {"minus", "-2+3", "'-2+3"},
        {"at", "@SUM(A1)", "'@SUM(A1)"},
        {"no version", upgrade::kNoVersion, "'-"},
        {"a formula with an escape sequence", "=1\x1b[2J\x1b[H", "'=1\\x1b[2J\\x1b[H"},
        // Escaped, a tab or a carriage return no longer starts the cell.
        {"tab first", "\t=1+2", "\\t=1+2"},
        {"line ends", "RX350\r\n3.4\v9", "RX350\\r\\n3.4\\x0b9"},
        {"comma and quotes", "=a,\"b\"", "\"'=a,\"\"b\"\"\""},
        {"not UTF-8", "3.4\xff\xfe", "3.4\\xff\\xfe"},
        {"a backslash", "C:\\x41", "C:\\\\x41"},
    };
    testsupport::ScopedWorkDir dir;
    // The merge takes a folder of sites, with the site's name as the name of the subfolder.
    std::filesystem::create_directories(dir.file("rollout/north"));
    const std::string path = dir.file("rollout/north/quelvard-report.csv");
    std::vector<DeviceReport> rows;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The version is placed in the middle of the detail as well. That cell starts with "came",
        // so the formula rule leaves it alone, but the escaping applies there too.
        DeviceReport r = row("10.0.0." + std::to_string(i + 1), false,
                             "came back running " + cases[i].version + ", not RX350 3.4.2");
        r.firmwareBefore = r.firmwareAfter = cases[i].version;
        rows.push_back(r);
    }
    ASSERT_EQ(upgrade::writeCsvReport(path, rows), 1);
    const std::vector<std::string> lines = csvLines(path);
    // An unescaped line break in a version or a detail would split a row and raise this count.
    ASSERT_EQ(lines.size(), 1 + std::size(cases)) << readFile(path);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string& line = lines[i + 1];
        // The before and after cells are the last two of the row, so the comparison is made from
        // the end, whatever the detail in the middle looks like.
        const std::string ending = "," + cases[i].cell + "," + cases[i].cell;
        // The length is checked first, because the subtraction would wrap around for a line
        // shorter than the ending.
        EXPECT_TRUE(line.size() > ending.size() &&
                    line.compare(line.size() - ending.size(), ending.size(), ending) == 0)
            << line;
        // The cast keeps bytes above 0x7f from turning negative and failing the comparison.
        for (char c : line) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20) << line;
    }

    // The sites' merge of this report changes none of its cells: each
    // merged row is the site, the report's row, and the merge's own three
    // (empty) columns.
    writeFile(dir.file("rollout/north/status.json"), "{\"state\": \"ended\"}");
    // The script is taken from the source tree and run as it is, so a change of its cell rule that
    // no longer matches the report's shows here.
    const std::string merge = testsupport::sourceDir() +
                              "/deploy/ansible/roles/quelvard_site_upgrade/files/merge_reports.py";
    testsupport::ChildProcess::Options how;
    how.stdoutPath = dir.file("merge.out");
    testsupport::ChildProcess merging({"/usr/bin/python3", merge, dir.file("rollout"), "north"}, how);
    ASSERT_TRUE(merging.waitExit(30000));
    ASSERT_EQ(merging.exitStatus(), 0);
    const std::vector<std::string> merged = csvLines(dir.file("rollout/all-sites.csv"));
    ASSERT_EQ(merged.size(), lines.size());
    // Starts at 1: the headers of the two files are not compared, the rows are.
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_EQ(merged[i], "north," + lines[i] + ",,,") << cases[i - 1].name;
}

// --- progress output ------------------------------------------------------------------

std::string viewOutput(bool terminal, int rows, const std::function<void(cli::ProgressView&)>& body,
                       const std::vector<DeviceAddress>& devices) {
    testsupport::ScopedWorkDir dir;
    // An ordinary file takes the place of the terminal, so that everything written, redraws
    // included, can be read back.
    std::FILE* out = std::fopen(dir.file("out").c_str(), "w+");
    {
        // The view lives in a block of its own, so it is gone before the stream it writes to is
        // closed. The width is fixed at 80 columns.
        cli::ProgressView view(out, devices, terminal, rows, 80);
        body(view);
        view.close();
    }
    std::fclose(out);
    return readFile(dir.file("out"));
}

TEST(Progress, PlainLinesOnEveryStepAndEveryTenth) {
    const DeviceAddress a{"10.0.0.1", "21"}, b{"10.0.0.2", "2121"};
    const std::string out = viewOutput(
        false, 24,
        [&](cli::ProgressView& view) {
            // A plain line is due when the step changes or the share enters a new tenth. So 0 is
            // shown and 2 is not, 41 is shown because the step is new, 47 is in the same tenth and
            // skipped, and 52 is shown.
            view.progress(a, upgrade::Phase::Checking, "checking login", 0);
            view.progress(a, upgrade::Phase::Checking, "checking login", 2);  // same tenth
            view.progress(a, upgrade::Phase::WaitingDone, "writing firmware", 41);
            view.progress(a, upgrade::Phase::WaitingDone, "writing firmware", 47);
            view.progress(a, upgrade::Phase::WaitingDone, "writing firmware", 52);
            view.progress(b, upgrade::Phase::SendingPackage, "sending package", 12);
            view.deviceEnded(row("10.0.0.1", true, ""));
            // The address is padded to 22 columns in the lines for ended devices. With its port
            // this one takes 13 characters and nine blanks, so both results start in the same
            // column.
            DeviceReport failed = row("10.0.0.2", false, "package refused");
            failed.address.port = "2121";
            view.deviceEnded(failed);
        },
        {a, b});
    const std::vector<std::string> expected = {
        "10.0.0.1                0%  checking login",
        "10.0.0.1               41%  writing firmware",
        "10.0.0.1               52%  writing firmware",
        "10.0.0.2:2121          12%  sending package",
        "10.0.0.1              upgraded (42.3 s)",
        "10.0.0.2:2121         failed: package refused",
    };
    std::string joined;
    for (const std::string& line : expected) joined += line + "\n";
    EXPECT_EQ(out, joined);
}

// More devices than the terminal has rows: each ended device is written
// once above the block, which keeps only the running ones and a count.
TEST(Progress, SmallTerminalShowsEachEndOnce) {
    std::vector<DeviceAddress> devices;
    // Six devices against the four rows given below, so they cannot all have a line in the block.
    for (int i = 1; i <= 6; ++i) devices.push_back({"10.0.0." + std::to_string(i), "21"});
    const std::string out = viewOutput(
        true, 4,
        [&](cli::ProgressView& view) {
            for (const DeviceAddress& d : devices) {
                view.progress(d, upgrade::Phase::WaitingDone, "writing firmware", 50);
                // The pause lets time pass between two updates, so that the block is drawn again
                // and a line repeated by mistake would show up in the counts.
                std::this_thread::sleep_for(std::chrono::milliseconds(250));  // a redraw
                view.deviceEnded(row(d.host, true, ""));
            }
        },
        devices);
    // The text includes the padding and the result, so the device's running lines do not count. A
    // device that was redrawn after its end would be counted twice.
    for (const DeviceAddress& d : devices)
        EXPECT_EQ(count(out, d.host + "              upgraded"), 1) << d.host << "\n" << out;
    EXPECT_NE(out.find("6 of 6 ended, 0 waiting"), std::string::npos);
}

// --- a fleet run in this process --------------------------------------------------------

class Recorder : public upgrade::RolloutObserver {
public:
    void progress(const DeviceAddress& d, upgrade::Phase phase, const std::string&,
                  int percent) override {
        // Devices run in parallel and report from their own threads, so the fields below are
        // touched under the lock.
        std::lock_guard<std::mutex> lock(mutex);
        if (phase == upgrade::Phase::WaitingArchive) archiveWait = true;
        // A device not seen before reads as 0 from the map, so its first report cannot count as a
        // step back.
        if (percent < lastPercent[d.text()]) wentBack = true;
        lastPercent[d.text()] = percent;
    }
    void deviceEnded(const DeviceReport& r) override {
        std::lock_guard<std::mutex> lock(mutex);
        ended.push_back(r.address.text() + " " + r.detail);
    }
    std::mutex mutex;
    bool archiveWait = false;
    bool wentBack = false;
    std::map<std::string, int> lastPercent;
    // One entry per ended device: its address, a blank and the detail.
    std::vector<std::string> ended;
};

TEST(Rollout, CancelledHalfWayStoresNothingMoreAndReportsEveryDevice) {
    // This device takes the files but never unpacks them, which holds the run at a point that is
    // easy to hit with a cancel.
    testsupport::SimDevice stuck({"--generation", "rx210", "--fault", "no-archive"});
    testsupport::SimDevice untouched({"--generation", "rx350"});
    ASSERT_TRUE(stuck.ready() && untouched.ready());
    testsupport::ScopedWorkDir dir;
    const DeviceAddress first{"127.0.0.1", stuck.portText()};
    const DeviceAddress second{"127.0.0.1", untouched.portText()};
    upgrade::RolloutOptions options;
    // With one device at a time the second is certain to be still waiting when the run is
    // cancelled.
    options.parallel = 1;
    options.workDir = dir.file("work");
    options.stepLogDir = dir.file("logs");
    options.reportPath = dir.file("report.csv");
    Recorder recorder;
    // The first address is passed twice. The repeat is not dropped silently: it keeps its place in
    // the result with a row that says so.
    upgrade::Rollout run({first, first, second}, options, recorder);

    std::vector<DeviceReport> rows;
    // run() returns when all devices are done, so it needs a thread of its own for cancel() to be
    // called meanwhile.
    std::thread runner([&] { rows = run.run(); });
    // The device has the package and its trigger, and never unpacks.
    const bool triggered = stuck.waitForEvents("STORED", 2, 20000);
    // Gives the run time to go from the stored trigger to waiting for the archive, a phase that is
    // checked further down.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto cancelled = std::chrono::steady_clock::now();
    run.cancel();
    runner.join();
    // Checked after join(), not where it is measured: leaving the test with the thread still
    // running would end the whole test program.
    EXPECT_TRUE(triggered);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(5));

    ASSERT_EQ(rows.size(), 3u);
    // Its installer was started: it is interrupted, not failed.
    EXPECT_EQ(rows[0].result, upgrade::Result::Interrupted);
    // rfind with position 0 asks whether the text starts so; what follows in the detail is left
    // open.
    EXPECT_EQ(rows[0].detail.rfind("stopped while the device writes its firmware", 0), 0u)
        << rows[0].detail;
    EXPECT_EQ(rows[0].generation, upgrade::Generation::Rx210);
    EXPECT_EQ(rows[1].detail, "given twice");
    EXPECT_EQ(rows[2].detail, "not started: cancelled");
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].result, upgrade::Result::Failed);
        // Tells a device that was not attempted from one that was tried and failed, as both have
        // the result Failed.
        EXPECT_TRUE(rows[i].neverStarted);
    }
    EXPECT_TRUE(untouched.events("CONNECT").empty()) << "a device not started was contacted";
    // The count is taken after the cancelled run has ended and compared again 800 ms later, so a
    // store still under way would be noticed.
    const std::size_t stored = stuck.events("STORED").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(stuck.events("STORED").size(), stored);

    // Every device is in the report and was told to the observer; the step
    // log shows the steps; the private folder is gone.
    const std::string report = readFile(options.reportPath);
    // The header and three rows, one of them for the repeated address.
    EXPECT_EQ(count(report, "\n"), 4) << report;
    EXPECT_EQ(recorder.ended.size(), 3u);
    EXPECT_TRUE(recorder.archiveWait);
    EXPECT_FALSE(recorder.wentBack) << "a device's share went backwards";
    const std::string log = readFile(options.stepLogDir + "/" + upgrade::stepLogName(first.host, first.port));
    EXPECT_NE(log.find("phase: waiting for unpacking"), std::string::npos) << log;
    EXPECT_NE(log.find("result: interrupted: stopped while"), std::string::npos) << log;
    // The step log describes the login too, so it is searched for the password that was used.
    EXPECT_EQ(log.find(quelvard::factoryPassword()), std::string::npos);
    // The work folder itself stays; what the run put into it has to be gone.
    EXPECT_TRUE(std::filesystem::is_empty(options.workDir));
}

// A rollout that stops itself: devices that never start still get their
// row, "failed" with "not started: <why>", and are never contacted.
TEST(Rollout, CanaryAndFailureLimitStopTheRollout) {
    // A refused login is a quick failure with a fixed reason, which suits both the canary and the
    // failure limit.
    const std::vector<std::string> refusing = {"--fault", "refuse-login"};
    // These devices already run the carried firmware, so they succeed as "current" without a
    // package being sent or a restart.
    const std::vector<std::string> current = {"--factory-package", QV_FIRMWARE_PACKAGE2};
    const struct {
        const char* name;
        std::vector<std::vector<std::string>> devices;
        int parallel;
        int canary;
        int maxFailures;
        // "#" stands for the address of the first device, whose port is known once it has started.
        std::vector<std::string> results;  // per device: "current", "failed: <detail>"
        std::vector<bool> contacted;
    } cases[] = {
        {"a canary that fails starts no other device",
         {refusing, current, current}, 2, 1, 0,
         {"failed: login refused", "failed: not started: canary # failed",
          "failed: not started: canary # failed"},
         {true, false, false}},
        {"the failure limit starts no further device",
         {refusing, refusing, refusing}, 1, 0, 2,
         {"failed: login refused", "failed: login refused",
          "failed: not started: 2 device(s) failed, the limit"},
         {true, true, false}},
        {"canaries that succeed are followed by the rest",
         {current, current, current}, 3, 2, 0, {"current", "current", "current"},
         {true, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Held by pointer, so that the devices can be made one by one in the loop and stay where
        // they are as the vector grows.
        std::vector<std::unique_ptr<testsupport::SimDevice>> sims;
        std::vector<DeviceAddress> addresses;
        for (const auto& options : c.devices) {
            sims.push_back(std::make_unique<testsupport::SimDevice>(options));
            ASSERT_TRUE(sims.back()->ready());
            addresses.push_back({"127.0.0.1", sims.back()->portText()});
        }
        testsupport::ScopedWorkDir dir;
        upgrade::RolloutOptions options;
        options.parallel = c.parallel;
        options.canary = c.canary;
        options.maxFailures = c.maxFailures;
        options.workDir = dir.file("work");
        options.reportPath = dir.file("report.csv");
        // The base class is used as it is: this test has no interest in the progress calls.
        upgrade::RolloutObserver quiet;
        const std::vector<DeviceReport> rows = upgrade::Rollout(addresses, options, quiet).run();
        ASSERT_EQ(rows.size(), addresses.size());
        const std::string report = readFile(options.reportPath);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            std::string expected = c.results[i];
            const std::size_t hash = expected.find('#');
            // Only the canary case has the mark. The text of the other cases is compared
            // unchanged.
            if (hash != std::string::npos) expected.replace(hash, 1, addresses[0].text());
            // A reason's first words, up to the next step it names.
            const std::string got =
                rows[i].result == upgrade::Result::Failed
                    ? "failed: " + rows[i].detail.substr(
                                       0, rows[i].detail.rfind("not started", 0) == 0
                                              ? std::string::npos
                                              : rows[i].detail.find(" with the site password"))
                    : upgrade::describe(rows[i].result);
            // For a device that was tried, got is the detail up to " with the site password", or
            // all of it when those words are absent. For one that was not started it is the full
            // detail, so the reason for holding it back is compared word for word.
            EXPECT_EQ(got, expected) << "device " << i;
            EXPECT_EQ(!sims[i]->events("CONNECT").empty(), c.contacted[i]) << "device " << i;
            // Each simulated device has its own port, so the port is enough to find its row.
            EXPECT_NE(report.find(addresses[i].port + ","), std::string::npos)
                << "device " << i << " has no row in the report";
        }
        // True for the last case alone: the second has no canaries and the first has one that
        // fails. Rows 0 and 1 are then the two canaries.
        if (c.canary > 0 && rows[0].succeeded()) {
            // Nothing after the canaries started before every canary had ended.
            const auto lastCanaryEnd = std::max(rows[0].endedAt, rows[1].endedAt);
            // Up to three devices may run at once here, so without the canary rule the third would
            // have started together with the first two.
            EXPECT_GE(rows[2].started, lastCanaryEnd);
        }
    }
}

// --- the program ---------------------------------------------------------------------------

struct Outcome {
    // Stays at -1 when the program could not be started, which no expected status equals.
    int status = -1;
    std::string out;
    std::string err;
};

// quelvard-cli started with args and extra environment in dir, its output
// going to dir/cli.out and dir/cli.err. With a shell script instead, the
// program is the script's $0 and args follow it.
std::unique_ptr<testsupport::ChildProcess> startCli(const std::vector<std::string>& args,
                                                    const std::vector<std::string>& env,
                                                    const std::string& dir,
                                                    const std::string& shellScript = "") {
    std::vector<std::string> argv = {QV_CLI_PROGRAM};
    // The shell takes the word after its script as $0, so the program's path ends up there and the
    // arguments become $1 and on. A script can then run the program as "$0" "$@".
    if (!shellScript.empty()) argv.insert(argv.begin(), {"/bin/sh", "-c", shellScript});
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::ChildProcess::Options how;
    how.environment = env;
    // A password in the environment of whoever runs the tests must not decide a case. Tests that
    // want one pass it in env with its value.
    how.environment.push_back("QUELVARD_PASSWORD");  // never the caller's
    how.workingDir = dir;
    how.stdoutPath = dir + "/cli.out";
    how.stderrPath = dir + "/cli.err";
    return std::make_unique<testsupport::ChildProcess>(argv, how);
}

// What a started program ended with; at most timeoutMs.
Outcome outcomeOf(testsupport::ChildProcess& cli, const std::string& dir, int timeoutMs = 60000) {
    Outcome outcome;
    // Returns the untouched outcome, so the caller's check of the status fails and nothing waits
    // for a process that does not exist.
    if (!cli.started()) return outcome;
    if (!cli.waitExit(timeoutMs)) {
        ADD_FAILURE() << "quelvard-cli did not end within " << timeoutMs << " ms";
        // A program that hangs is stopped after the failure is noted, so that its status and the
        // output so far can still be collected.
        cli.stop();
    }
    outcome.status = cli.exitStatus();
    outcome.out = readFile(dir + "/cli.out");
    outcome.err = readFile(dir + "/cli.err");
    return outcome;
}

// Runs quelvard-cli with args and extra environment in dir; at most 60 s.
Outcome runCli(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& dir, const std::string& shellScript = "") {
    // The pointer from startCli() lives until the end of this statement, so the process object is
    // there for as long as outcomeOf() uses it.
    return outcomeOf(*startCli(args, env, dir, shellScript), dir);
}

TEST(Program, AnswersWithoutADevice) {
    testsupport::ScopedWorkDir dir;
    const struct {
        std::vector<std::string> args;
        int status;
        const char* outHas;
        const char* errHas;
    } cases[] = {
        {{"--help"}, 0, "upgrade [OPTION...] ADDRESS[:PORT]...", ""},
        {{"--version"}, 0, "\ncarries firmware RX350 3.4.2 (RX350), RX210 2.8.14 (RX210)\n", ""},
        {{"upgrade", "--json", "--report", "-", "127.0.0.1:1"}, 2, "", "both take standard output"},
        {{}, 2, "", "Try 'quelvard-cli --help'"},
        {{"upgrade", "--password", "Zq9secret", "127.0.0.1:1"}, 2, "", "QUELVARD_PASSWORD"},
        {{"verify", "127.0.0.1:1"}, 1, "127.0.0.1:1\terror: not reachable\n", ""},
        {{"verify", "--password-file", "missing", "127.0.0.1:1"}, 2, "", "password file"},
        {{"upgrade", "--report", "no/such/folder/r.csv", "127.0.0.1:1"}, 2, "",
         "cannot write the report"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + c.args.back());
        const Outcome o = runCli(c.args, {}, dir.path());
        EXPECT_EQ(o.status, c.status) << o.err;
        // An empty expectation is found in any text, so a row with "" makes no claim about that
        // stream.
        EXPECT_NE(o.out.find(c.outHas), std::string::npos) << o.out;
        EXPECT_NE(o.err.find(c.errHas), std::string::npos) << o.err;
        // Both streams are searched in every case, though one case alone passes the secret.
        EXPECT_EQ((o.out + o.err).find("Zq9secret"), std::string::npos);
    }
}

// A second run in the same second keeps the first one's report.
TEST(Program, DefaultReportNeverOverwritesAnother) {
    testsupport::ScopedWorkDir dir;
    const auto now = std::chrono::system_clock::now();
    std::vector<std::string> earlier;
    // The name holds the time to the second. Covering this second and the next two makes a clash
    // likely even if the program takes a moment to start.
    for (int s = 0; s < 3; ++s) {
        earlier.push_back(upgrade::defaultReportName(now + std::chrono::seconds(s)));
        writeFile(dir.file(earlier.back()), "an earlier run's report\n");
    }
    const Outcome o = runCli({"upgrade", "127.0.0.1:1"}, {"XDG_STATE_HOME=" + dir.file("state")},
                             dir.path());
    EXPECT_EQ(o.status, 1) << o.err;
    // The table's row: address, generation "-", result, seconds, firmware
    // "-", and the detail.
    std::vector<std::string> row;
    std::istringstream table(o.out);
    for (std::string line; std::getline(table, line);) {
        // The blank after the address keeps out other lines that merely mention it.
        if (line.rfind("127.0.0.1:1 ", 0) != 0) continue;
        std::istringstream words(line);
        for (std::string w; words >> w;) row.push_back(w);
    }
    // Seven words are read by index below.
    ASSERT_GE(row.size(), 7u) << o.out;
    EXPECT_EQ(row[1] + " " + row[2], "- failed") << o.out;
    EXPECT_TRUE(!row[3].empty() && row[3].find_first_not_of("0123456789.") == std::string::npos)
        << o.out;
    EXPECT_EQ(row[4] + " " + row[5] + " " + row[6], "- not reachable:") << o.out;
    for (const std::string& name : earlier)
        EXPECT_EQ(readFile(dir.file(name)), "an earlier run's report\n") << name;
    int reports = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        // Counts the reports that were not there before, whatever name the program chose to avoid
        // the clash. Exactly one is expected.
        if (name.rfind("quelvard-report-", 0) == 0 &&
            std::find(earlier.begin(), earlier.end(), name) == earlier.end()) {
            ++reports;
            EXPECT_NE(readFile(entry.path().string()).find(",failed,\"not reachable: "),
                      std::string::npos);
        }
    }
    EXPECT_EQ(reports, 1);
}

// verify against real devices: a wrong password falls back to the factory
// one, each line names the generation or the reason, in the order given.
TEST(Program, VerifiesDevicesInTheOrderGiven) {
    testsupport::SimDevice rx350({"--generation", "rx350"});
    testsupport::SimDevice rx210({"--generation", "rx210"});
    testsupport::SimDevice refusing({"--fault", "refuse-login"});
    ASSERT_TRUE(rx350.ready() && rx210.ready() && refusing.ready());
    testsupport::ScopedWorkDir dir;
    // Named apart from the order used: the devices are given as b, c, a, so output sorted by port
    // or by time of completion would probably differ.
    const std::string a = "127.0.0.1:" + rx350.portText(), b = "127.0.0.1:" + rx210.portText(),
                      c = "127.0.0.1:" + refusing.portText();

    // The site password is wrong for all three. Two let the factory password in and the third
    // refuses every login, which makes the status 1.
    const Outcome all = runCli({"verify", b, c, a}, {"QUELVARD_PASSWORD=Wrong-pw-41"}, dir.path());
    EXPECT_EQ(all.status, 1) << all.err;
    // The third column is the first line of the device's /etc/version.
    EXPECT_EQ(all.out, b + "\tRX210\tRX210 factory\n" + c + "\terror: login refused\n" + a +
                           "\tRX350\tRX350 factory\n");
    // Neither the password that was tried first nor the one that worked may appear in the output.
    EXPECT_EQ((all.out + all.err).find("Wrong-pw-41"), std::string::npos);
    EXPECT_EQ((all.out + all.err).find(quelvard::factoryPassword()), std::string::npos);

    // TMPDIR points to an empty folder, so that a private file left behind is easy to find.
    const std::string tmp = dir.file("tmp");
    std::filesystem::create_directory(tmp);
    // A device that will not give its version file is verified, with "-".
    testsupport::SimDevice silent({"--generation", "rx350", "--fault", "refuse-retr"});
    ASSERT_TRUE(silent.ready());
    const std::string d = "127.0.0.1:" + silent.portText();
    // No password is given this time, so the factory one is tried straight away. The missing
    // version of the third device is not a failure, and the status is 0.
    const Outcome good = runCli({"verify", a, b, d}, {"TMPDIR=" + tmp}, dir.path());
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.out, a + "\tRX350\tRX350 factory\n" + b + "\tRX210\tRX210 factory\n" + d +
                            "\tRX350\t-\n");
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the program's private files stayed";
}

// Bytes a terminal acts on, or a line-by-line reader splits at: every one
// but the line feed (and the tab, where `tabs` allows it).
std::string controlsIn(const std::string& text, bool tabs = false) {
    // The bytes found are listed as text and not just reported as present, so a failed comparison
    // with "" shows which ones got through.
    std::string found;
    for (char c : text) {
        // Bytes of 0x80 and above have to count as large values. As plain char they could be
        // negative and would pass for control bytes.
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 || u == 0x7f) && c != '\n' && !(tabs && c == '\t'))
            found += "\\x" + std::to_string(u);
    }
    return found;
}

// A device whose version line is a formula with terminal sequences and a
// carriage return in it, and which falls back to that image after its
// upgrade: verify's line, the progress lines, the final table, the step
// log and the report all show the version escaped, and the report's cells
// are never a formula.
TEST(Program, DeviceVersionIsShownEscapedEverywhere) {
    const std::string version = "=cmd|' /C calc'!A0\x1b[2J\x1b[H\rRX350 3.4.2\x1b]0;t\x07";
    // The same text as it has to appear everywhere: each control byte is written out as a
    // backslash sequence, and the printable characters stay as they are.
    const std::string shown =
        "=cmd|' /C calc'!A0\\x1b[2J\\x1b[H\\rRX350 3.4.2\\x1b]0;t\\x07";
    testsupport::SimDevice device({"--generation", "rx350", "--fault", "fall-back"});
    ASSERT_TRUE(device.ready());
    // The second line is there to show that the version is the first line alone.
    writeFile(device.path("/etc/version"), version + "\nbuilt on a Tuesday\n");
    const std::string address = "127.0.0.1:" + device.portText();
    testsupport::ScopedWorkDir dir;
    const std::vector<std::string> env = {"XDG_STATE_HOME=" + dir.file("state")};

    const Outcome verified = runCli({"verify", address}, env, dir.path());
    EXPECT_EQ(verified.status, 0) << verified.err;
    // The formula mark is missing here on purpose: the apostrophe belongs to the report's cells,
    // while the escaping applies to all output.
    EXPECT_EQ(verified.out, address + "\tRX350\t" + shown + "\n");

    // Standard error is a file: the progress lines are plain lines.
    const Outcome run = outcomeOf(
        *startCli({"upgrade", "--report", "r.csv", "--back-within", "60", address}, env, dir.path()),
        dir.path(), 100000);
    EXPECT_EQ(run.status, 1) << run.err;
    const std::string detail =
        "came back running " + shown + ", not RX350 3.4.2: it fell back to its old firmware: run again";
    // The address padded to its column, as the program prints it.
    const std::string padded = address + std::string(22 - address.size(), ' ');
    EXPECT_NE(run.err.find(padded + "failed: " + detail + "\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("RX350       failed       "), std::string::npos) << run.out;
    // Before and after are equal, since the device came back with its old image.
    EXPECT_NE(run.out.find(" " + shown + " -> " + shown + "  "), std::string::npos)
        << "the firmware before and after: " << run.out;
    EXPECT_NE(run.out.find(detail + "\n"), std::string::npos) << run.out;
    // Tabs are not allowed either, because the final table is aligned with blanks.
    EXPECT_EQ(controlsIn(run.out), "") << run.out;
    EXPECT_EQ(controlsIn(run.err), "") << run.err;

    std::string log;
    // The log lies in a folder named after the time of the run, which the test does not know, so
    // it is looked up by its file name.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.file("state")))
        if (entry.path().filename() == upgrade::stepLogName("127.0.0.1", device.portText()))
            log = readFile(entry.path().string());
    EXPECT_NE(log.find(" generation: RX350, version: " + shown + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" return: came back running another version, version: " + shown + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" result: failed: " + detail + "\n"), std::string::npos) << log;
    EXPECT_EQ(controlsIn(log), "") << log;

    const std::vector<std::string> csv = csvLines(dir.file("r.csv"));
    ASSERT_EQ(csv.size(), 2u) << readFile(dir.file("r.csv"));
    // The detail contains a comma, so the cell is expected in quotes.
    EXPECT_NE(csv[1].find(",\"" + detail + "\","), std::string::npos) << csv[1];
    const std::string ending = ",'" + shown + ",'" + shown;
    // The smaller of the two lengths keeps substr() in range for a row that is too short, which
    // then fails as a plain mismatch.
    EXPECT_EQ(csv[1].substr(csv[1].size() - std::min(csv[1].size(), ending.size())), ending)
        << "before and after, neutralised";
    EXPECT_EQ(controlsIn(readFile(dir.file("r.csv"))), "");
}

// verify of one device under the product's limits: its exit status, its
// peak resident memory and the largest file it had in its working folder
// (looked at every 5 ms while it ran).
struct Measured {
    // Stays at -1 when the program was killed by a signal or did not end in time.
    int status = -1;
    long peakKb = 0;
    std::uintmax_t largestFile = 0;
};

Measured measureVerify(const std::string& address, const std::string& tmp) {
    Measured m;
    // The process is started by hand because wait4() is needed: it returns the resource use of
    // this one child together with its status.
    const pid_t pid = fork();
    if (pid == 0) {
        // Set in the child, so the test's own environment stays as it was.
        setenv("TMPDIR", tmp.c_str(), 1);
        unsetenv("QUELVARD_PASSWORD");
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        dup2(quiet, 2);
        execl(QV_CLI_PROGRAM, QV_CLI_PROGRAM, "verify", address.c_str(), static_cast<char*>(nullptr));
        // Reached when the program could not be executed. _exit() leaves without running the
        // clean-up of the test process that was copied.
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
        int status = 0;
        rusage usage{};
        // WNOHANG returns at once while the program runs, which leaves time to look at the folder
        // between two polls.
        const pid_t ended = wait4(pid, &status, WNOHANG, &usage);
        if (ended == pid) {
            m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            // On Linux this peak is given in kilobytes, so it is good for a comparison with
            // another run measured the same way.
            m.peakKb = usage.ru_maxrss;
            return m;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Collects the killed process, so that it does not remain as a zombie for the rest of
            // the tests.
            waitpid(pid, nullptr, 0);
            ADD_FAILURE() << "verify did not end within 90 s";
            return m;
        }
        std::error_code error;
        // The program creates and removes files during the walk. With the error_code forms a
        // folder that has just gone ends this walk quietly, and the next round looks again.
        for (std::filesystem::recursive_directory_iterator it(tmp, error), end; !error && it != end;
             it.increment(error)) {
            std::error_code ignored;
            // A file may go between the walk and the look at its size.
            if (!it->is_regular_file(ignored)) continue;
            const std::uintmax_t size = it->file_size(ignored);
            // A size that could not be read is skipped, because file_size() then returns its
            // largest value and would spoil the maximum.
            if (!ignored) m.largestFile = std::max(m.largestFile, size);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A device that streams a listing or its version file for ever costs the
// tool no more memory than a normal one, and no more disk than the
// listing's cap.
TEST(Program, EndlessListingOrVersionCostsNoMemoryOrDisk) {
    testsupport::ScopedWorkDir dir;
    const std::string tmp = dir.file("tmp");
    std::filesystem::create_directory(tmp);
    testsupport::SimDevice normal({"--generation", "rx350"});
    ASSERT_TRUE(normal.ready());
    // A normal device sets the measure, so the limit below follows the program's usual size on
    // this machine and needs no fixed number.
    const Measured baseline = measureVerify("127.0.0.1:" + normal.portText(), tmp);
    ASSERT_EQ(baseline.status, 0);
    // With a peak of 0 the comparison with twice the baseline would mean nothing.
    ASSERT_GT(baseline.peakKb, 0);

    const struct {
        const char* fault;
        // A listing without end makes verification fail. A version without end does not, since a
        // device is verified even when its version cannot be had.
        int status;
    } cases[] = {{"endless-listing", 1}, {"endless-version", 0}};
    for (const auto& c : cases) {
        testsupport::SimDevice device({"--generation", "rx350", "--fault", c.fault});
        ASSERT_TRUE(device.ready());
        const Measured m = measureVerify("127.0.0.1:" + device.portText(), tmp);
        EXPECT_EQ(m.status, c.status) << c.fault;
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
        // Under a sanitizer the peak is mostly the sanitizer's own shadow
        // memory and varies from run to run: the plain build holds this.
        EXPECT_LE(m.peakKb, 2 * baseline.peakKb)
            << c.fault << ": peak " << m.peakKb << " kB, normal " << baseline.peakKb << " kB";
#endif
        // The working files are sampled while the program runs, so this bounds the largest size
        // seen, also for a file that is deleted before the program ends.
        EXPECT_LE(m.largestFile, transfer::kListingMaxBytes)
            << c.fault << ": a working file of " << m.largestFile << " bytes";
        EXPECT_TRUE(std::filesystem::is_empty(tmp)) << c.fault << ": private files stayed";
    }
}

// The fields of a CSV line, quoted ones unquoted (RFC 4180).
std::vector<std::string> csvFields(const std::string& line) {
    // Begins with one empty field, so that n commas outside quotes give n + 1 fields, empty ones
    // included.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Tested before the single quote, or a doubled one would close the field and open it
        // again. From "x""y" the first quote opens, x is taken, the pair adds one quote, y is
        // taken and the last quote closes, giving x"y.
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            fields.back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            // Only a comma outside quotes starts a new field. One inside falls through and is kept
            // as text.
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// upgrade --dry-run: one line per device, in the order given, saying what a
// run would do; the report's rows say the same; no device is written to or
// restarted, and the done marker that waits for its reset stays.
TEST(Program, DryRunSaysWhatARunWouldDoAndStoresNothing) {
    const std::vector<std::string> carried = {"--factory-package", QV_FIRMWARE_PACKAGE2};
    testsupport::SimDevice older({"--generation", "rx350"});
    // All three run the carried firmware. What sets them apart are the files placed below, so the
    // plan has to depend on more than the version.
    testsupport::SimDevice current(carried), written(carried), unpacking(carried);
    testsupport::SimDevice noVersion({"--generation", "rx210", "--fault", "refuse-retr"});
    testsupport::SimDevice refusing({"--fault", "refuse-login"});
    const std::vector<const testsupport::SimDevice*> sims = {&older,     &current,   &written,
                                                             &unpacking, &noVersion, &refusing};
    for (const testsupport::SimDevice* sim : sims) ASSERT_TRUE(sim->ready());
    // The marker of a finished write: this device lacks just its restart, so the plan is to finish
    // and not to upgrade.
    writeFile(written.path("/tmp/KESTO_UPGRADE_done"), "");
    // An archive without the done marker means that the firmware is not known to be complete, so
    // the plan is a full upgrade although the version already matches.
    writeFile(unpacking.path("/tmp/KESTO_UPGRADE.tar"), "");
    const auto address = [](const testsupport::SimDevice& d) { return "127.0.0.1:" + d.portText(); };
    testsupport::ScopedWorkDir dir;
    const std::vector<std::string> env = {"XDG_STATE_HOME=" + dir.file("state")};

    const struct {
        std::string address;
        // One text serves for both places, which also shows that the output and the report agree.
        std::string plan;    // the line after the tab, and the report's detail
        std::string result;  // the report's
        std::string before;
    } expected[] = {
        {address(older), "would upgrade from RX350 factory to RX350 3.4.2", "would-upgrade",
         "RX350 factory"},
        {address(current), "current", "current", "RX350 3.4.2"},
        {"127.0.0.1:1", upgrade::verifyReason(upgrade::VerifyOutcome::NotReachable, ""), "failed",
         ""},
        {address(written), "would finish a written upgrade", "would-finish", "RX350 3.4.2"},
        {address(unpacking), "would upgrade from RX350 3.4.2 to RX350 3.4.2", "would-upgrade",
         "RX350 3.4.2"},
        // No version is "-", which the formula rule makes "'-".
        {address(noVersion), "would upgrade from no version to RX210 2.8.14", "would-upgrade", "'-"},
        {address(refusing), upgrade::verifyReason(upgrade::VerifyOutcome::LoginRefused, ""),
         "failed", ""},
    };
    std::vector<std::string> args = {"upgrade", "--dry-run", "--parallel", "3", "--report",
                                     "plan.csv", "--canary", "1"};
    std::string lines;
    for (const auto& e : expected) {
        args.push_back(e.address);
        lines += e.address + "\t" + e.plan + "\n";
    }
    // Three devices are handled at once, yet the lines are expected in the order given.
    const Outcome all = runCli(args, env, dir.path());
    EXPECT_EQ(all.status, 1) << all.err;  // two could not be verified
    // The failed canary holds nothing back: a dry run plans every device.
    EXPECT_EQ(all.out, lines) << all.err;
    EXPECT_NE(all.err.find("nothing is stored"), std::string::npos) << all.err;
    const std::vector<std::string> csv = csvLines(dir.file("plan.csv"));
    ASSERT_EQ(csv.size(), 1 + std::size(expected));
    EXPECT_EQ(csv[0], "address,port,generation,result,detail,started,finished,seconds,before,after");
    // Rows come as devices end.
    std::map<std::string, std::vector<std::string>> rows;
    // The rows are keyed by address and port, so this check does not depend on their order in the
    // file.
    for (std::size_t i = 1; i < csv.size(); ++i) {
        const std::vector<std::string> f = csvFields(csv[i]);
        ASSERT_EQ(f.size(), 10u) << csv[i];
        rows[f[0] + ":" + f[1]] = f;
    }
    for (const auto& e : expected) {
        SCOPED_TRACE(e.address);
        // Checked before the access with [], which would otherwise add an empty row for a missing
        // device.
        ASSERT_EQ(rows.count(e.address), 1u);
        const std::vector<std::string>& f = rows[e.address];
        EXPECT_EQ(f[3], e.result);
        EXPECT_EQ(f[4], e.plan);
        EXPECT_EQ(f[8], e.before);
        EXPECT_EQ(f[9], "") << "nothing restarted, nothing read after";
    }
    for (const testsupport::SimDevice* sim : sims) {
        // Asks the device and not the program: it recorded no write at all, not even of a marker
        // or a trigger.
        EXPECT_EQ(sim->writes(), std::vector<std::string>{}) << "port " << sim->port();
        EXPECT_TRUE(sim->events("REBOOT").empty()) << "port " << sim->port();
    }
    EXPECT_TRUE(testsupport::fileExists(written.path("/tmp/KESTO_UPGRADE_done")));
    // Each device has its step log, as in a run.
    int logs = 0;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(dir.file("state/quelvard-upgrader/runs")))
        logs += entry.path().extension() == ".log" ? 1 : 0;
    // Devices that could not be reached or refused the login have a log as well.
    EXPECT_EQ(logs, static_cast<int>(std::size(expected)));

    // --force plans an upgrade for current devices too; every one verified: 0.
    const Outcome forced =
        runCli({"upgrade", "--dry-run", "--force", "--report", "forced.csv", address(current),
                address(written)},
               env, dir.path());
    EXPECT_EQ(forced.status, 0) << forced.err;
    // With --force the device that has a finished write is planned for a full upgrade too, and no
    // longer just to be finished.
    EXPECT_EQ(forced.out, address(current) + "\twould upgrade from RX350 3.4.2 to RX350 3.4.2\n" +
                              address(written) + "\twould upgrade from RX350 3.4.2 to RX350 3.4.2\n");
    EXPECT_EQ(current.writes(), std::vector<std::string>{});
    EXPECT_EQ(written.writes(), std::vector<std::string>{});
}

// SIGINT, SIGTERM and SIGHUP alike: verify ends at once with 128+N and
// leaves no private file; upgrade (and its dry run) starts no further
// device, writes every row to the report and prints its lines, then ends
// with 128+N.
TEST(Program, EachStopSignalEndsTheRunWithItsOwnStatus) {
    const struct {
        // Serves as the label of the case and, up to the first blank, as the command to run.
        const char* command;
        std::vector<std::string> options;
    } commands[] = {
        {"verify", {}},
        {"upgrade", {"--parallel", "1", "--report", "r.csv"}},
        {"upgrade --dry-run", {"--dry-run", "--parallel", "1", "--report", "r.csv"}},
    };
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        for (const auto& c : commands) {
            SCOPED_TRACE(std::string(c.command) + ", signal " + std::to_string(signal));
            // It takes the connection and never says a word.
            testsupport::SimDevice hanging({"--fault", "never-answer"});
            ASSERT_TRUE(hanging.ready());
            const std::string silent = "127.0.0.1:" + hanging.portText();
            testsupport::ScopedWorkDir dir;
            std::filesystem::create_directory(dir.file("tmp"));
            const std::string command = c.command;
            // "upgrade --dry-run" is cut to "upgrade", since the flag is already among the
            // options. "verify" has no blank, so find() returns npos and the whole word stays.
            std::vector<std::string> args = {command.substr(0, command.find(' '))};
            args.insert(args.end(), c.options.begin(), c.options.end());
            // The silent device comes first. With one at a time it keeps upgrade from starting the
            // second, which is how that one comes to be reported as not started.
            args.insert(args.end(), {silent, "127.0.0.1:1"});
            auto cli = startCli(args, {"TMPDIR=" + dir.file("tmp"),
                                       "XDG_STATE_HOME=" + dir.file("state")},
                                dir.path());
            ASSERT_TRUE(cli->started());
            // The event shows that the program is connected and waiting for an answer, the moment
            // at which a stop is hardest to notice.
            ASSERT_TRUE(hanging.waitForEvents("FAULT", 1, 20000))
                << "the program never reached the device";
            const auto sent = std::chrono::steady_clock::now();
            ASSERT_EQ(kill(cli->pid(), signal), 0);
            const Outcome o = outcomeOf(*cli, dir.path(), 15000);
            // The device would keep the program waiting far longer, so a quick end shows that the
            // wait itself is broken off.
            EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
            // For the three signals this is 130, 143 and 129.
            EXPECT_EQ(o.status, 128 + signal) << o.err;
            // The signal was handled, not the death it would be by default.
            EXPECT_TRUE(std::filesystem::is_empty(dir.file("tmp")))
                << "the program's private files stayed";
            if (command == "verify") {
                // With the first device unfinished and the run stopped, verify has no line to
                // print.
                EXPECT_EQ(o.out, "");
                continue;
            }
            EXPECT_NE(o.err.find("stopping: devices not started yet"), std::string::npos) << o.err;
            const std::vector<std::string> csv = csvLines(dir.file("r.csv"));
            // The header and both devices: a stopped run still accounts for the one it did not
            // start.
            ASSERT_EQ(csv.size(), 3u) << readFile(dir.file("r.csv"));
            EXPECT_NE(csv[1].find(",failed,cancelled: nothing was sent"), std::string::npos)
                << csv[1];
            // The generation is empty because this device was not contacted.
            EXPECT_EQ(csv[2].rfind("127.0.0.1,1,,failed,not started: cancelled,", 0), 0u) << csv[2];
            // Safe to index, since verify, the one command without options, has left the loop
            // above.
            if (c.options[0] == "--dry-run") {
                EXPECT_EQ(o.out, silent + "\t" +
                                     upgrade::verifyReason(upgrade::VerifyOutcome::Cancelled, "") +
                                     "\n127.0.0.1:1\tnot started: cancelled\n");
            } else {
                EXPECT_NE(o.out.find("not started: cancelled"), std::string::npos) << o.out;
            }
        }
    }
}

// --password-file /dev/stdin: the password comes through a pipe, so that
// no copy of it stays in an environment. The device takes only that
// password: its factory one is refused, so a verified device shows that
// the piped one got through.
TEST(Program, PasswordThroughAPipe) {
    const std::string password = "Piped-pw-73";
    testsupport::SimDevice device({"--generation", "rx350", "--password", password});
    ASSERT_TRUE(device.ready());
    const std::string address = "127.0.0.1:" + device.portText();
    testsupport::ScopedWorkDir dir;
    // A wrong password ends in status 1, as a device that refused. An empty pipe ends in status 2,
    // because there is no password to try and no device is asked.
    const struct {
        const char* name;
        std::string piped;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string errHas;
    } cases[] = {
        {"verify", password + "\n", {"verify"}, 0, address + "\tRX350\tRX350 factory\n", ""},
        {"a dry run", password + "\n", {"upgrade", "--dry-run", "--report", "r.csv"}, 0,
         address + "\twould upgrade from RX350 factory to RX350 3.4.2\n", ""},
        {"another password", "Wrong-pw-12\n", {"verify"}, 1, address + "\terror: login refused\n",
         ""},
        {"nothing piped", "", {"verify"}, 2, "", "empty first line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("piped"), c.piped);
        // The first argument is the file for the script: it takes it as $1, shifts it away, and
        // passes the rest on to the program. A shell pipeline ends with the status of its last
        // command, which is the program.
        std::vector<std::string> args = {dir.file("piped")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--password-file", "/dev/stdin", address});
        // cat makes it a pipe, not a file the program could open by name.
        const Outcome o = runCli(args, {"XDG_STATE_HOME=" + dir.file("state")}, dir.path(),
                                 "file=$1; shift; cat \"$file\" | \"$0\" \"$@\"");
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_EQ(o.out, c.out) << o.err;
        EXPECT_NE(o.err.find(c.errHas), std::string::npos) << o.err;
        // The output and every file in the working folder are searched together: the report, the
        // step logs and the captured streams. The source of the pipe is left out because the
        // password has to be in it.
        std::string written = o.out + o.err;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
            if (entry.is_regular_file() && entry.path() != dir.file("piped"))
                written += readFile(entry.path());
        EXPECT_EQ(written.find(password), std::string::npos) << "the password showed";
    }
}

// `quelvard-cli search`'s lines piped into `verify --devices -`, as a
// technician's `search | verify` gives them: each device verified in the
// list's order, then the command line's; a wrong list costs no device a
// login; the list and the password cannot both come from the pipe.
TEST(Program, VerifiesTheDevicesOfAPipedList) {
    testsupport::SimDevice rx350({"--generation", "rx350"});
    testsupport::SimDevice rx210({"--generation", "rx210"});
    ASSERT_TRUE(rx350.ready() && rx210.ready());
    const std::string a = "127.0.0.1:" + rx350.portText(), b = "127.0.0.1:" + rx210.portText();
    const std::string searched = a + "\tKest/G RX350 factory\tHall # 2\tRX350\tP1\tlo\r\n" +
                                 "# added by hand\r\n\r\n" + b + "\tKest/G RX210 factory\t\t\t\t\n";
    testsupport::ScopedWorkDir dir;
    const struct {
        const char* name;
        std::string piped;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string errHas;
    } cases[] = {
        {"search's lines", searched, {"verify", "--devices", "-"}, 0,
         a + "\tRX350\tRX350 factory\n" + b + "\tRX210\tRX210 factory\n", ""},
        {"then the command line", a + "\n", {"verify", "--devices", "-", "127.0.0.1:1"}, 1,
         a + "\tRX350\tRX350 factory\n127.0.0.1:1\terror: not reachable\n", ""},
        {"a dry run", b + "\n", {"upgrade", "--dry-run", "--report", "r.csv", "--devices", "-"}, 0,
         b + "\twould upgrade from RX210 factory to RX210 2.8.14\n", ""},
        {"a wrong line", searched + "10.0.0.300\n", {"verify", "--devices", "-"}, 2, "",
         "quelvard-cli: standard input:5: '10.0.0.300' is not an address"},
        {"the password from it too", searched,
         {"verify", "--devices", "-", "--password-file", "/dev/stdin"}, 2, "",
         "cannot both read standard input"},
        {"an empty pipe", "", {"verify", "--devices", "-"}, 2, "", "holds none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("piped"), c.piped);
        std::vector<std::string> args = {dir.file("piped")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = runCli(args, {"XDG_STATE_HOME=" + dir.file("state")}, dir.path(),
                                 "file=$1; shift; cat \"$file\" | \"$0\" \"$@\"");
        EXPECT_EQ(o.status, c.status) << o.err;
        // Compared exactly: for the refused lists the output must be empty, so not even the valid
        // devices before the wrong line were verified.
        EXPECT_EQ(o.out, c.out) << o.err;
        EXPECT_NE(o.err.find(c.errHas), std::string::npos) << o.err;
    }
}

// Waits up to timeoutMs until the file holds `text`.
bool fileShows(const std::string& path, const std::string& text, int timeoutMs) {
    // Polls the file while the program is still writing to it, so that a test can act at a certain
    // point of the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // The file is created by the started program, so it may not exist at the first look.
        if (testsupport::fileExists(path) && readFile(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string lastLine(const std::string& text) {
    // The line ends at the tail go first, or the text after the last one would be empty.
    std::string trimmed = text;
    while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
    // Without a line break left, the text is a single line and is returned whole.
    return trimmed.substr(trimmed.rfind('\n') == std::string::npos ? 0 : trimmed.rfind('\n') + 1);
}

// The row of the final table that starts with `address`.
std::string tableRow(const std::string& table, const std::string& address) {
    std::istringstream in(table);
    // The blank after the address keeps port 212 from matching a row for port 2121.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(address + " ", 0) == 0) return line;
    return "";
}

// A run stopped while a device writes its firmware: its line, its row and
// the summary say it is interrupted and must stay on, the last line says
// the same command finishes it, the never-started device is counted apart
// and the report's rows are in the order given though the devices ended
// in another. The same command again finishes it, with the version it ran
// before the first run.
TEST(Program, InterruptedDeviceIsFinishedByTheSameCommand) {
    // The package takes about 20 s to be written at 1 MB/s.
    testsupport::SimDevice writing({"--generation", "rx350", "--flash-speed", "1.0"});
    testsupport::SimDevice refusing({"--fault", "refuse-login"});
    testsupport::SimDevice held({"--generation", "rx350"});
    ASSERT_TRUE(writing.ready() && refusing.ready() && held.ready());
    const std::string w = "127.0.0.1:" + writing.portText(), r = "127.0.0.1:" + refusing.portText(),
                      h = "127.0.0.1:" + held.portText();
    testsupport::ScopedWorkDir dir;
    const std::vector<std::string> env = {"XDG_STATE_HOME=" + dir.file("state")};
    // The refusing device fails at once: the limit holds the third back.
    const std::vector<std::string> args = {"upgrade", "--parallel", "2", "--max-failures", "1",
                                           "--report", "r.csv", w, r, h};
    // Two devices run at once: the slow one and the one that refuses. The refusal reaches the
    // limit of one failure, so the third is held back while the first goes on writing.
    auto first = startCli(args, env, dir.path());
    ASSERT_TRUE(first->started());
    // Waits for the writing step before the signal. Stopped earlier, the device would have nothing
    // to finish and would not count as interrupted.
    ASSERT_TRUE(fileShows(dir.file("cli.err"), "writing firmware", 60000)) << readFile(dir.file("cli.err"));
    ASSERT_EQ(kill(first->pid(), SIGINT), 0);
    const Outcome stopped = outcomeOf(*first, dir.path(), 30000);
    EXPECT_EQ(stopped.status, 128 + SIGINT) << stopped.err;
    // Taken from the program's own table of reasons, so the line, the table row and the report are
    // held to the same wording.
    const std::string interrupted = upgrade::interruptedReason(upgrade::StoppedAt::Writing);
    EXPECT_NE(stopped.err.find(w + std::string(22 - w.size(), ' ') + "interrupted: " + interrupted),
              std::string::npos)
        << stopped.err;
    const std::string row = tableRow(stopped.out, w);
    EXPECT_NE(row.find(" interrupted "), std::string::npos) << stopped.out;
    EXPECT_NE(row.find(interrupted), std::string::npos) << stopped.out;
    // Each device falls into one group: the stopped one is not counted as failed, nor is the one
    // that was not started.
    EXPECT_NE(stopped.err.find("0 of 3 device(s) upgraded, 0 current, 1 failed, 1 interrupted, "
                               "1 not started; report: r.csv"),
              std::string::npos)
        << stopped.err;
    EXPECT_EQ(lastLine(stopped.err),
              "quelvard-cli: 1 device(s) still writing their firmware or restarting: do not "
              "switch them off; run the same command again to finish them");
    EXPECT_TRUE(held.events("CONNECT").empty());
    // In the order given, though the refusing device ended first.
    std::vector<std::string> csv = csvLines(dir.file("r.csv"));
    ASSERT_EQ(csv.size(), 4u) << readFile(dir.file("r.csv"));
    const struct {
        std::string address;
        std::string result;
        std::string detailStart;
    } rows[] = {{w, "interrupted", interrupted},
                {r, "failed", "login refused"},
                {h, "failed", "not started: 1 device(s) failed, the limit"}};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const std::vector<std::string> f = csvFields(csv[i + 1]);
        ASSERT_EQ(f.size(), 10u) << csv[i + 1];
        EXPECT_EQ(f[0] + ":" + f[1], rows[i].address);
        EXPECT_EQ(f[3], rows[i].result) << csv[i + 1];
        // The beginning is compared, as the details go on with advice on the next step.
        EXPECT_EQ(f[4].rfind(rows[i].detailStart, 0), 0u) << csv[i + 1];
    }

    // The device finishes writing on its own, and waits for its restart.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // The device writes on without the program. The marker shows that its part is done and that
    // the restart is what remains.
    while (!testsupport::fileExists(writing.path("/tmp/KESTO_UPGRADE_done")) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(testsupport::fileExists(writing.path("/tmp/KESTO_UPGRADE_done")));
    // The marker alone is not enough: the device has to be through with its own script before the
    // second run connects.
    ASSERT_TRUE(writing.waitForEvents("HOOK-END", 1, 30000));
    // The same arguments, as the last line told the user. The finished marker on the device is
    // what turns this run into a completion.
    const Outcome again = outcomeOf(*startCli(args, env, dir.path()), dir.path(), 100000);
    EXPECT_EQ(again.status, 1) << again.err;  // the refusing device, as before
    const std::string finished = tableRow(again.out, w);
    EXPECT_NE(finished.find(" upgraded "), std::string::npos) << again.out;
    EXPECT_NE(finished.find(" RX350 factory -> RX350 3.4.2 "), std::string::npos) << again.out;
    EXPECT_NE(finished.find("finished an upgrade written earlier"), std::string::npos) << again.out;
    // The refusing device fails again and holds the third back again, so those two counts are
    // unchanged.
    EXPECT_NE(again.err.find("1 of 3 device(s) upgraded, 0 current, 1 failed, 1 not started;"),
              std::string::npos)
        << again.err;
    EXPECT_EQ(again.err.find("still writing"), std::string::npos) << again.err;
    csv = csvLines(dir.file("r.csv"));
    ASSERT_EQ(csv.size(), 4u);
    const std::vector<std::string> f = csvFields(csv[1]);
    ASSERT_EQ(f.size(), 10u) << csv[1];
    EXPECT_EQ(f[3], "upgraded");
    // The device still ran its old image until this restart, so the version from before the first
    // run can be reported.
    EXPECT_EQ(f[8] + " / " + f[9], "RX350 factory / RX350 3.4.2") << "before is the original";
}

// A device that only its factory password let in: the warning on standard
// error with every command, verify's and the dry run's lines unchanged for
// scripts, the upgrade's table row with it; none without a site password.
TEST(Program, WarnsWhenOnlyTheFactoryPasswordGotIn) {
    // Already on the carried firmware, so that upgrade ends as "current" and the same device can
    // serve all the runs below.
    testsupport::SimDevice device({"--factory-package", QV_FIRMWARE_PACKAGE2});
    ASSERT_TRUE(device.ready());
    const std::string address = "127.0.0.1:" + device.portText();
    testsupport::ScopedWorkDir dir;
    const std::string warning =
        "quelvard-cli: warning: " + address + ": " + upgrade::kFactoryPasswordWarning + "\n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        // For verify and the dry run the output is compared in full, which shows that the warning
        // did not get into lines that scripts read.
        std::string out;  // empty: the table, checked apart
    } cases[] = {
        {"verify", {"verify"}, address + "\tRX350\tRX350 3.4.2\n"},
        {"dry run", {"upgrade", "--dry-run", "--report", "r.csv"}, address + "\tcurrent\n"},
        {"upgrade", {"upgrade", "--report", "r.csv"}, ""},
    };
    for (const auto& c : cases) {
        for (const bool sitePassword : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (sitePassword ? ", a site password" : ", none"));
            std::vector<std::string> args = c.args;
            args.push_back(address);
            std::vector<std::string> env = {"XDG_STATE_HOME=" + dir.file("state")};
            // This is not the device's password, so the login succeeds with the factory one and
            // the warning is due. Without it the factory password is the expected one, and no
            // warning appears.
            if (sitePassword) env.push_back("QUELVARD_PASSWORD=Site-pw-19");
            // --quiet keeps warnings.
            for (const bool quiet : {false, true}) {
                std::vector<std::string> withQuiet = args;
                // Inserted after the command word, which has to stay first.
                if (quiet) withQuiet.insert(withQuiet.begin() + 1, "--quiet");
                const Outcome o = runCli(withQuiet, env, dir.path());
                EXPECT_EQ(o.status, 0) << o.err;
                EXPECT_EQ(count(o.err, warning), sitePassword ? 1 : 0) << o.err;
                if (!c.out.empty()) {
                    EXPECT_EQ(o.out, c.out);
                } else {
                    // Compares two truth values: the table row has to carry the warning exactly
                    // when a site password was given.
                    EXPECT_EQ(tableRow(o.out, address).find(upgrade::kFactoryPasswordWarning) !=
                                  std::string::npos,
                              sitePassword)
                        << o.out;
                }
                if (quiet) {
                    // With --quiet the warning has to be the whole of standard error, not just a
                    // part of it.
                    EXPECT_EQ(o.err, sitePassword ? warning : "");
                }
            }
        }
    }
}

// quelvard-cli on a pseudo-terminal of its own, as a technician runs it:
// standard input, output and error on the terminal, which is also its
// controlling one (/dev/tty).
class OnTerminal {
public:
    // stdinPath: standard input from that file, not the terminal.
    OnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
               const std::string& dir, const std::string& stdinPath = "") {
        // Everything the child needs is made before fork(): after it only
        // calls that are safe in a copy of a threaded process.
        std::vector<std::string> env;
        // Copies the environment without a password of the caller's, since one would keep the
        // program from asking.
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("QUELVARD_PASSWORD=", 0) != 0) env.push_back(*e);
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<std::string> argv = {QV_CLI_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv, cenv;
        // The pointers refer to the strings' own memory, so they are taken after the last string
        // has been added, and neither vector may change before execve().
        for (std::string& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (std::string& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        // On failure pid_ stays at -1, so started() is false and the destructor has no process to
        // deal with.
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
        const int in = stdinPath.empty() ? -1 : open(stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
        pid_ = fork();
        if (pid_ == 0) {
            // A new session is needed first: only a session leader without a controlling terminal
            // can take one with the ioctl that follows.
            setsid();
            ioctl(slave_, TIOCSCTTY, 0);
            // dup2() gives a copy without the close-on-exec flag, so the list stays open in the
            // program while the original descriptor closes.
            dup2(in >= 0 ? in : slave_, 0);
            dup2(slave_, 1);
            dup2(slave_, 2);
            // 126 and 127 follow the shell's habit for a program that could not be run, and are
            // not statuses that a test here expects.
            if (chdir(dir.c_str()) != 0) _exit(126);
            execve(cargv[0], cargv.data(), cenv.data());
            _exit(127);
        }
        if (in >= 0) close(in);
        // Without this the read loop in drain() would block once the output so far has been taken.
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~OnTerminal() {
        // A status already collected means that the process is gone, and its number may belong to
        // another one by now.
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }
    // A copy would close the same descriptors and kill the same process a second time.
    OnTerminal(const OnTerminal&) = delete;
    OnTerminal& operator=(const OnTerminal&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // What it wrote so far, line ends as "\n".
    std::string output() {
        drain(0);
        std::string text;
        // The terminal turns each "\n" into "\r\n" on its way out. Dropping the carriage returns
        // lets tests compare with the text as the program wrote it.
        for (char c : output_)
            if (c != '\r') text += c;
        return text;
    }
    bool waitFor(const std::string& text, int timeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // output() takes in what has arrived before each search, so text that is already there is
        // found without waiting.
        while (output().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            drain(50);
        }
        return true;
    }
    bool echoes() const {
        termios t{};
        // Asks the terminal itself through the side the test keeps open, so the answer is
        // available while the program runs and after it has ended.
        tcgetattr(slave_, &t);
        return (t.c_lflag & ECHO) != 0;
    }
    // Writing to the master side is like typing at the keyboard. The result is dropped, since a
    // lost input shows as a failed wait later.
    void type(const std::string& text) { (void)!write(master_, text.data(), text.size()); }
    bool running() {
        // Once the status is known waitpid() is not called again, because a process can be
        // collected only once.
        if (status_ >= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
        // A death by signal is given as 128 plus its number, the same form as the program's own
        // status after a handled stop signal.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    // Its exit status (128+N when a signal ended it); -1 when it did not end
    // within timeoutMs.
    int wait(int timeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (running() && std::chrono::steady_clock::now() < deadline) drain(50);
        // Takes what the program wrote between the last read and its end.
        drain(0);
        return status_;
    }

private:
    void drain(int waitMs) {
        pollfd p{master_, POLLIN, 0};
        // The wait applies to the first byte. After that the loop reads without waiting until
        // nothing is left.
        if (poll(&p, 1, waitMs) <= 0) return;
        char buffer[4096];
        for (ssize_t n; (n = read(master_, buffer, sizeof buffer)) > 0;) output_.append(buffer, n);
    }

    int master_ = -1;
    // Kept open in the test as well: echoes() reads the terminal's settings from it, and on Linux
    // the output can still be read from the master side after the program has closed its copies.
    int slave_ = -1;
    pid_t pid_ = -1;
    // -1 until the process has ended and been collected; running() is where it is set.
    int status_ = -1;
    std::string output_;
};

// verify's lines come as soon as they may: in the order given off a
// terminal, each once it and all before it have ended; on a terminal as
// each device ends. A device that never greets takes its whole reply
// limit (about 20 s) to end.
TEST(Program, VerifyPrintsEachLineAsSoonAsItMay) {
    testsupport::SimDevice good({"--generation", "rx350"});
    testsupport::SimDevice hung({"--fault", "never-answer"});
    ASSERT_TRUE(good.ready() && hung.ready());
    const std::string g = "127.0.0.1:" + good.portText(), h = "127.0.0.1:" + hung.portText();
    const std::string goodLine = g + "\tRX350\tRX350 factory\n";
    const std::string hungLine = h + "\terror: not reachable\n";
    testsupport::ScopedWorkDir dir;
    const struct {
        const char* name;
        bool terminal;
        std::vector<std::string> devices;
        // False when the hung device is first off a terminal: the good device's line then has to
        // wait for it.
        bool goodLineEarly;  // before the hung device ends
    } cases[] = {
        {"a pipe, the good one first", false, {g, h}, true},
        {"a pipe, the hung one first", false, {h, g}, false},
        {"a terminal, the hung one first", true, {h, g}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"verify"};
        args.insert(args.end(), c.devices.begin(), c.devices.end());
        // The good device serves all cases, so connections are counted from here and not from
        // zero.
        const std::size_t goodSessions = good.events("CONNECT").size();
        if (c.terminal) {
            // A password given: nothing is asked.
            OnTerminal cli(args, {"QUELVARD_PASSWORD=" + quelvard::factoryPassword()}, dir.path());
            ASSERT_TRUE(cli.started());
            EXPECT_TRUE(cli.waitFor(goodLine, 15000)) << cli.output();
            // The line is already there while the program still waits for the hung device, which
            // is what "early" means.
            EXPECT_TRUE(cli.running()) << "the hung device ended already";
            kill(cli.pid(), SIGTERM);
            EXPECT_EQ(cli.wait(10000), 128 + SIGTERM);
            EXPECT_EQ(cli.output().find(h), std::string::npos) << "no line for the hung device";
            continue;
        }
        // cat makes standard output a pipe; the status is kept apart.
        auto cli = startCli(args, {}, dir.path(), "{ \"$0\" \"$@\"; echo $? > status; } | cat");
        ASSERT_TRUE(cli->started());
        if (c.goodLineEarly) {
            EXPECT_TRUE(fileShows(dir.file("cli.out"), goodLine, 15000)) << readFile(dir.file("cli.out"));
        } else {
            // Makes sure that the good device has been dealt with before the silence is checked.
            // Otherwise an empty output could just mean that it was too early.
            ASSERT_TRUE(good.waitForEvents("CONNECT", goodSessions + 1, 15000));
            ASSERT_TRUE(good.waitForSessionsEnded(15000));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_EQ(readFile(dir.file("cli.out")), "") << "a line before the first device's";
        }
        // Looks without waiting: had the program ended, the checks before it would have said
        // nothing about when the line came.
        EXPECT_FALSE(cli->waitExit(0)) << "the hung device ended already";
        const Outcome o = outcomeOf(*cli, dir.path(), 60000);
        // One of the two devices cannot be reached, so verify ends with 1 in either order.
        EXPECT_EQ(readFile(dir.file("status")), "1\n") << o.err;
        // In the end both lines are there, in the order of the command line.
        EXPECT_EQ(o.out, c.devices[0] == g ? goodLine + hungLine : hungLine + goodLine);
    }
}

// Without --password-file and QUELVARD_PASSWORD, on a terminal, verify and
// upgrade ask the password with the terminal's echo off, and give the
// terminal its echo back however they end; Enter alone is the factory
// password. A password source asks nothing.
TEST(Program, AsksThePasswordOnATerminalWithoutEcho) {
    const std::string password = "Typed-pw-58";
    testsupport::SimDevice locked({"--generation", "rx350", "--password", password});
    // The first device accepts the typed password and not the factory one. This one accepts the
    // factory password, for the case where Enter alone is pressed.
    testsupport::SimDevice factory({"--generation", "rx350"});
    ASSERT_TRUE(locked.ready() && factory.ready());
    const std::string l = "127.0.0.1:" + locked.portText(), f = "127.0.0.1:" + factory.portText();
    testsupport::ScopedWorkDir dir;
    const std::string state = "XDG_STATE_HOME=" + dir.file("state");
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char* typed;  // null: a stop signal at the prompt; "" nothing asked
        int status;
        std::string outHas;
        // The default lets the rows that read from the terminal leave the field out.
        std::string list = "";  // standard input, for --devices -, instead of the terminal
    } cases[] = {
        {"verify", {"verify", l}, {}, "Typed-pw-58\n", 0, l + "\tRX350\tRX350 factory\n"},
        {"a dry run", {"upgrade", "--dry-run", "--report", "r.csv", l}, {state}, "Typed-pw-58\n", 0,
         l + "\twould upgrade from RX350 factory to RX350 3.4.2\n"},
        {"Enter alone", {"verify", f}, {}, "\n", 0, f + "\tRX350\tRX350 factory\n"},
        {"the wrong one", {"verify", l}, {}, "Wrong-pw-3\n", 1, l + "\terror: login refused\n"},
        {"Ctrl-C at the prompt", {"verify", l}, {}, nullptr, 128 + SIGINT, ""},
        {"from the environment", {"verify", l}, {"QUELVARD_PASSWORD=" + password}, "", 0,
         l + "\tRX350\tRX350 factory\n"},
        // The terminal is asked, never the list: with the list on standard
        // input, reading it for the password would take a device's line.
        {"the list on standard input", {"verify", "--devices", "-"}, {}, "Typed-pw-58\n", 0,
         l + "\tRX350\tRX350 factory\n" + f + "\tRX350\tRX350 factory\n",
         "# site\n" + l + "\n" + f + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.list.empty()) writeFile(dir.file("list"), c.list);
        OnTerminal cli(c.args, c.env, dir.path(), c.list.empty() ? "" : dir.file("list"));
        ASSERT_TRUE(cli.started());
        // An empty text marks the case with a password source: the program has to run to its end
        // with no input and without printing a prompt.
        if (c.typed != nullptr && c.typed[0] == '\0') {
            EXPECT_EQ(cli.wait(30000), c.status) << cli.output();
            EXPECT_EQ(cli.output().find("Password"), std::string::npos) << cli.output();
            EXPECT_NE(cli.output().find(c.outHas), std::string::npos) << cli.output();
            continue;
        }
        // The prompt comes first: typed any earlier, the password could be echoed before the
        // program has switched the echo off.
        ASSERT_TRUE(cli.waitFor(cli::kPasswordPrompt, 10000)) << cli.output();
        EXPECT_FALSE(cli.echoes()) << "the password would show";
        if (c.typed == nullptr) {
            // The signal arrives while the program waits with the echo off, which is when a
            // terminal could be left unusable.
            kill(cli.pid(), SIGINT);
        } else {
            cli.type(c.typed);
        }
        EXPECT_EQ(cli.wait(30000), c.status) << cli.output();
        // Checked after the program has ended, for a normal end, a refused login and the signal
        // alike.
        EXPECT_TRUE(cli.echoes()) << "the terminal was left without its echo";
        EXPECT_NE(cli.output().find(c.outHas), std::string::npos) << cli.output();
        // The typed passwords, right or wrong, share the letters "pw-", so one search covers them.
        EXPECT_EQ(cli.output().find("pw-"), std::string::npos) << "the password showed";
    }
}

// --json (verify, the dry run, upgrade): one JSON document of one object
// per device in the order given, a device's text escaped before it is
// encoded; --quiet: nothing but warnings and errors on standard error;
// --report -: the CSV on standard output in the order given, the table or
// the plans on standard error.
TEST(Program, JsonQuietAndTheReportOnStandardOutput) {
    // Besides the terminal sequences it holds a quote and a backslash, which JSON has to encode
    // itself, and a byte that is not valid UTF-8, which JSON could not carry as it is.
    const std::string version = "=cmd|' /C calc'!A0\x1b[2J\"\\\rRX350\x1b]0;t\x07\xff";
    // Worked out with the function the program's text rules rest on. The JSON has to give back
    // this text after parsing, so escaping comes first and encoding second.
    const std::string shown = text::escaped(version);
    testsupport::SimDevice hostile({"--generation", "rx350"});
    testsupport::SimDevice current({"--factory-package", QV_FIRMWARE_PACKAGE2});
    ASSERT_TRUE(hostile.ready() && current.ready());
    writeFile(hostile.path("/etc/version"), version + "\n");
    const std::string x = "127.0.0.1:" + hostile.portText(), c = "127.0.0.1:" + current.portText();
    const std::string closed = "127.0.0.1:1";
    testsupport::ScopedWorkDir dir;
    const std::vector<std::string> env = {"XDG_STATE_HOME=" + dir.file("state")};
    // The JSON holds the port as a number, so the expected one is converted as well.
    const auto port = [](const std::string& address) {
        return std::stoi(address.substr(address.find(':') + 1));
    };

    struct Expected {
        std::string address;
        std::string result, detail, before;
    };
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<Expected> devices;
    } jsonCases[] = {
        {"verify", {"verify", "--json", x, closed},
         {{x, "verified", "", shown}, {closed, "failed", "not reachable", ""}}},
        {"a dry run", {"upgrade", "--dry-run", "--json", "--report", "r.csv", x, c, closed},
         {{x, "would-upgrade", "would upgrade from " + shown + " to RX350 3.4.2", shown},
          {c, "current", "current", "RX350 3.4.2"},
          {closed, "failed", upgrade::verifyReason(upgrade::VerifyOutcome::NotReachable, ""), ""}}},
        {"upgrade", {"upgrade", "--json", "--report", "r.csv", c, closed},
         {{c, "current", "", "RX350 3.4.2"},
          {closed, "failed", upgrade::verifyReason(upgrade::VerifyOutcome::NotReachable, ""),
           ""}}},
    };
    for (const auto& jc : jsonCases) {
        SCOPED_TRACE(jc.name);
        const Outcome o = runCli(jc.args, env, dir.path());
        // Each case includes the closed address, which fails, so the status is 1 in all of them.
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_EQ(controlsIn(o.out), "") << o.out;
        nlohmann::json doc;
        // Parsing the whole output shows that nothing but the document was printed there: a stray
        // line before or after it would make the parse fail.
        ASSERT_NO_THROW(doc = nlohmann::json::parse(o.out)) << o.out;
        ASSERT_TRUE(doc.is_array());
        ASSERT_EQ(doc.size(), jc.devices.size()) << o.out;
        for (std::size_t i = 0; i < jc.devices.size(); ++i) {
            const Expected& e = jc.devices[i];
            const nlohmann::json& d = doc[i];
            SCOPED_TRACE(e.address);
            // at() throws when a key is missing, so an absent field fails the test and is not
            // taken for an empty value.
            EXPECT_EQ(d.at("address"), "127.0.0.1");
            EXPECT_EQ(d.at("port"), port(e.address));
            EXPECT_EQ(d.at("result"), e.result);
            EXPECT_EQ(d.at("detail"), e.detail);
            EXPECT_EQ(d.at("before"), e.before);
            // In these cases a device without a version is one that was not reached, and then the
            // generation is not known either.
            EXPECT_EQ(d.at("generation"), e.before.empty() ? "" : "RX350");
            EXPECT_EQ(d.at("factory_password"), false);
            EXPECT_EQ(d.at("never_started"), false);
            EXPECT_TRUE(d.at("seconds").is_number());
            // Twenty-five characters are a date, a T, a time and an offset, as in
            // 2025-03-07T14:05:09+00:00, so no fraction of a second is included.
            EXPECT_EQ(d.at("started").get<std::string>().size(), 25u) << d.at("started");
            EXPECT_TRUE(d.at("after").is_string() && d.at("finished").is_string());
        }
        // What stdout cannot hold goes to stderr: the dry run's lines, the table.
        if (jc.args[0] == "upgrade") {
            // The plan lines put a tab after the address and the table puts blanks, which tells
            // the two apart.
            EXPECT_NE(o.err.find(closed + (jc.args[1] == "--dry-run" ? "\tnot reachable" : " ")),
                      std::string::npos)
                << o.err;
        }
    }

    const std::vector<std::string> orderGiven = {c, closed};  // the closed one ends first
    const struct {
        const char* name;
        std::vector<std::string> options;
        bool csvOut;       // stdout is the CSV (else the table)
        bool tableOnErr;   // the table or the plans on stderr
        bool quiet;        // stderr empty
    } reportCases[] = {
        {"--quiet", {"--quiet", "--report", "q.csv"}, false, false, true},
        {"--report -", {"--report", "-"}, true, true, false},
        {"--report - --quiet", {"--report", "-", "--quiet"}, true, false, true},
        {"a dry run, --report -", {"--dry-run", "--report", "-"}, true, true, false},
    };
    for (const auto& rc : reportCases) {
        SCOPED_TRACE(rc.name);
        std::vector<std::string> args = {"upgrade"};
        args.insert(args.end(), rc.options.begin(), rc.options.end());
        args.insert(args.end(), orderGiven.begin(), orderGiven.end());
        const Outcome o = runCli(args, env, dir.path());
        EXPECT_EQ(o.status, 1) << o.err;
        // "-" has to be understood as standard output and not as the name of a file in the working
        // folder.
        EXPECT_FALSE(testsupport::fileExists(dir.file("-"))) << "a report named '-'";
        if (rc.quiet) {
            EXPECT_EQ(o.err, "");
        } else {
            EXPECT_NE(o.err.find("report: standard output"), std::string::npos) << o.err;
        }
        // Plan lines have a tab after the address, padded lines at least two blanks. The result
        // has to agree with the column in both directions: present when expected, absent under
        // --quiet.
        EXPECT_EQ(o.err.find(closed + (rc.options[0] == "--dry-run" ? "\t" : "  ")) !=
                      std::string::npos,
                  rc.tableOnErr)
            << o.err;
        if (!rc.csvOut) {
            // With the report in a file the table keeps its place on standard output, even under
            // --quiet.
            EXPECT_NE(tableRow(o.out, closed).find(" failed "), std::string::npos) << o.out;
            continue;
        }
        const std::vector<std::string> lines = [&] {
            std::vector<std::string> out;
            std::istringstream in(o.out);
            for (std::string line; std::getline(in, line);) out.push_back(line);
            return out;
        }();
        // A header and two rows and nothing else, so a program reading the CSV finds no table
        // lines in it.
        ASSERT_EQ(lines.size(), 3u) << o.out;
        EXPECT_EQ(lines[0],
                  "address,port,generation,result,detail,started,finished,seconds,before,after");
        for (std::size_t i = 0; i < orderGiven.size(); ++i) {
            const std::vector<std::string> f = csvFields(lines[i + 1]);
            ASSERT_EQ(f.size(), 10u) << lines[i + 1];
            // The closed address is likely to end first but is given last, so this shows that the
            // rows were put back in order before printing.
            EXPECT_EQ(f[0] + ":" + f[1], orderGiven[i]);
        }
    }
}

}  // namespace
