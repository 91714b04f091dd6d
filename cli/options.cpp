/*
 * Turns command-line arguments into an Options, then gathers what the run needs from outside them:
 * the device lists and the root password. Parsing looks only at the arguments, so it opens no
 * file; loadDevices runs on the parsed Options afterwards and does the reading. It takes each list
 * through readDeviceFile and readDeviceList, joins the command line's addresses to them and
 * refuses duplicates. The int functions share one convention: 1 is success, 0 is failure with a
 * sentence for the user in *error. Results are built in locals and copied out at the end, so a
 * failed parse or load leaves the caller's Options as it was.
 */
#include "cli/options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "settings/settings.h"
#include "text/device_text.h"

namespace cli {

namespace {

// A whole-text decimal number from low to high, digits only.
bool readNumber(const std::string& text, int low, int high, int* out) {
    // Nine digits at most reach 999999999, which fits an int, so std::stoi below cannot throw.
    // Leading zeros count towards the nine: "007" gives 7, but ten characters are refused whatever
    // their value.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    const int value = std::stoi(text);
    // *out is written only after this check, so a refused number leaves the option at its default.
    if (value < low || value > high) return false;
    *out = value;
    return true;
}

// Names of standard input: "-" and the system's own.
bool readsStandardInput(const std::string& path) {
    // The comparison is by spelling alone and touches no file, which keeps the parser free of
    // outside state.
    return path == "-" || path == "/dev/stdin" || path == "/dev/fd/0" || path == "/proc/self/fd/0";
}

// One row of the option table: the three command fields say which commands accept the option, and
// flag says whether a value must follow.
struct KnownOption {
    const char* name;
    bool search;
    bool verify;
    bool upgrade;
    bool flag = false;  // takes no value
};

// A new option needs a row here and a branch of its own further down. The last else of each chain
// takes whatever is left: in readOption an unnamed flag would set json, and in readValue an
// unnamed option would be stored as the password file.
constexpr KnownOption kOptions[] = {
    {"--seconds", true, false, false},
    {"--interface", true, false, false},
    {"--parallel", false, false, true},
    {"--report", false, false, true},
    {"--back-within", false, false, true},
    {"--canary", false, false, true},
    {"--max-failures", false, false, true},
    {"--force", false, false, true, true},
    {"--dry-run", false, false, true, true},
    {"--password-file", false, true, true},
    {"--devices", false, true, true},
    {"--quiet", true, true, true, true},
    {"--json", false, true, true, true},
};

const char* commandName(Command command) {
    switch (command) {
        case Command::Search: return "search";
        case Command::Verify: return "verify";
        case Command::Upgrade: return "upgrade";
        default: return "";
    }
}

// An option can belong to several commands, so each command is checked against its own field; a
// command other than these three takes no option.
bool takes(const KnownOption& option, Command command) {
    return (command == Command::Search && option.search) ||
           (command == Command::Verify && option.verify) ||
           (command == Command::Upgrade && option.upgrade);
}

// --help, -h, "help" first, or --version anywhere before "--": those
// alone decide (*out set, true).
bool readHelpOrVersion(const std::vector<std::string>& args, Options* out) {
    // This scan knows nothing of commands or of options that take values, so a help request wins
    // over errors elsewhere: "upgrade --bogus --help" gives Help, and so does "--report --help".
    for (const std::string& arg : args) {
        if (arg == "--") break;
        // Comparing addresses tells whether this is the first argument, not merely one equal to
        // it. "help" therefore counts only in first place; in "verify help" it goes on to be read
        // as an address.
        if (arg == "--help" || arg == "-h" || (&arg == &args[0] && arg == "help")) {
            *out = Options{};
            out->command = Command::Help;
            return true;
        }
        if (arg == "--version") {
            *out = Options{};
            out->command = Command::Version;
            return true;
        }
    }
    return false;
}

// Sets the command that readOption and readAddress consult later, so it has to run before either
// of them.
int readCommand(const std::string& command, Options* options, std::string* error) {
    if (command == "search") {
        options->command = Command::Search;
    } else if (command == "verify") {
        options->command = Command::Verify;
    } else if (command == "upgrade") {
        options->command = Command::Upgrade;
    } else {
        // Only up to a '=': whatever follows it is a value.
        *error = "unknown command '" + command.substr(0, command.find('=')) + "'";
        return 0;
    }
    return 1;
}

// The value of an option that takes one, into *options.
int readValue(const std::string& name, const std::string& value, Options* out,
              std::string* error) {
    // Expects a name that readOption has already found in the table and matched to the command.
    // Numbers go straight into their field, since readNumber leaves it alone on failure.
    Options& options = *out;
    bool good = true;
    if (name == "--seconds") {
        good = readNumber(value, 1, 60, &options.searchSeconds);
        if (!good) *error = "--seconds takes a whole number from 1 to 60";
    } else if (name == "--interface") {
        // Whether the card exists is the program's check, not the
        // parser's: the parser looks at nothing outside its input.
        good = !value.empty();
        if (!good) *error = "--interface needs a network card's name";
        // A card named twice is kept once, without an error, and the cards stay in the order they
        // were first named.
        std::vector<std::string>& cards = options.searchCards;
        if (good && std::find(cards.begin(), cards.end(), value) == cards.end()) {
            cards.push_back(value);
        }
    } else if (name == "--parallel") {
        // The check and the message both take their limits from the same range, so changing the
        // constant changes both.
        const upgrade::Range range = upgrade::kParallelRange;
        good = readNumber(value, range.min, range.max, &options.parallel);
        if (!good)
            *error = "--parallel takes a whole number from " + std::to_string(range.min) + " to " +
                     std::to_string(range.max);
    } else if (name == "--back-within") {
        const upgrade::Range range = upgrade::kBackWithinRange;
        good = readNumber(value, range.min, range.max, &options.backWithinSeconds);
        if (!good)
            *error = "--back-within takes a whole number of seconds from " +
                     std::to_string(range.min) + " to " + std::to_string(range.max);
    } else if (name == "--canary") {
        // --canary and --max-failures share the device count range, so their limits move together.
        const upgrade::Range range = upgrade::kDeviceCountRange;
        good = readNumber(value, range.min, range.max, &options.canary);
        if (!good)
            *error = "--canary takes a whole number of devices from " + std::to_string(range.min) +
                     " to " + std::to_string(range.max);
    } else if (name == "--max-failures") {
        const upgrade::Range range = upgrade::kDeviceCountRange;
        good = readNumber(value, range.min, range.max, &options.maxFailures);
        if (!good)
            *error = "--max-failures takes a whole number of devices from " +
                     std::to_string(range.min) + " to " + std::to_string(range.max);
    } else if (value.empty()) {
        // The numeric options and --interface are handled above, so only options that name a file
        // get here and one emptiness check serves them all: "--report=" ends in this branch.
        good = false;
        *error = name + " needs a file name";
    } else if (name == "--report") {
        options.reportPath = value;
    } else if (name == "--devices") {
        std::vector<std::string>& files = options.deviceFiles;
        // Every known spelling of standard input is stored as "-". That is how "--devices -
        // --devices /dev/stdin" is caught as a repeat, and later code need only compare with "-".
        const std::string path = readsStandardInput(value) ? "-" : value;
        if (path == "-" && std::find(files.begin(), files.end(), "-") != files.end()) {
            *error = "--devices - is given twice: standard input can be read only once";
            return 0;
        }
        files.push_back(path);
    } else {
        // What remains is --password-file. A later one replaces an earlier one, and the path is
        // kept as typed, so parseCommandLine has to test its spelling itself.
        options.passwordFile = value;
    }
    return good ? 1 : 0;
}

// The option at args[*i] (its value may be the next argument: *i moves
// past it).
int readOption(const std::vector<std::string>& args, std::size_t* i, Options* options,
               std::string* error) {
    const std::string& arg = args[*i];
    // Only the first '=' splits: "--report=a=b" has the name "--report" and the value "a=b".
    // Without a '=' the position is npos and substr returns the whole argument as the name.
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    // Anything that looks like a password option is refused, with or
    // without a value: a password on the command line shows in the process
    // list and the shell's history.
    if (name != "--password-file" && name.rfind("--pass", 0) == 0) {
        *error = name +
                 ": passwords are not taken on the command line; use the environment "
                 "variable QUELVARD_PASSWORD or --password-file FILE";
        // This test comes before the table lookup, so "--password=x" gets the advice and not
        // "unknown option". The message is built from the part before the '=', so the value typed
        // after it is not printed.
        return 0;
    }
    // Names must match in full; a shortened form such as "--sec" stays unknown.
    const KnownOption* known = nullptr;
    for (const KnownOption& s : kOptions)
        if (name == s.name) known = &s;
    if (known == nullptr) {
        *error = "unknown option '" + name + "'";
        return 0;
    }
    if (!takes(*known, options->command)) {
        *error = name + " does not go with " + commandName(options->command);
        return 0;
    }
    if (known->flag) {
        // Even an empty value is refused: "--force=" has a '=' and ends here.
        if (equals != std::string::npos) {
            *error = name + " takes no value";
            return 0;
        }
        if (name == "--force") options->force = true;
        else if (name == "--dry-run") options->dryRun = true;
        else if (name == "--quiet") options->quiet = true;
        else options->json = true;
        return 1;
    }
    std::string value;
    if (equals != std::string::npos) {
        // With nothing after the '=' this is an empty string, which readValue refuses for
        // --seconds, --interface and the file options alike.
        value = arg.substr(equals + 1);
    } else if (*i + 1 < args.size()) {
        // The next argument is taken as the value whatever it looks like, which lets "--report -"
        // work. Moving *i also moves the loop in parseCommandLine, whose own step then passes the
        // value; otherwise the value would be read again as an address.
        value = args[++*i];
    } else {
        *error = name + " needs a value";
        return 0;
    }
    return readValue(name, value, options, error);
}

// listed holds the host and port pairs seen so far on the command line, so one host with two
// different ports counts as two devices. Addresses from device lists are not known yet;
// loadDevices compares those.
int readAddress(const std::string& arg, std::set<std::pair<std::string, std::string>>* listed,
                Options* options, std::string* error) {
    if (options->command == Command::Search) {
        *error = "search takes no address";
        return 0;
    }
    upgrade::DeviceAddress device;
    if (!upgrade::parseAddress(arg, &device)) {
        *error = "'" + arg + "' is not an address (A.B.C.D or A.B.C.D:PORT, port 1 to 65535)";
        return 0;
    }
    // Two runs at once on one device would fight over its files.
    if (!listed->insert({device.host, device.port}).second) {
        *error = device.text() + " is given twice";
        return 0;
    }
    options->devices.push_back(device);
    return 1;
}

}  // namespace

// On success *out is replaced as a whole; on failure it is not touched and *error says why. Help
// and Version return before any command is required.
int parseCommandLine(const std::vector<std::string>& args, Options* out, std::string* error) {
    if (readHelpOrVersion(args, out)) return 1;
    if (args.empty()) {
        *error = "no command given";
        return 0;
    }
    Options options;
    // The command must be the first argument: "--quiet upgrade" fails here with '--quiet' as the
    // unknown command.
    if (!readCommand(args[0], &options, error)) return 0;

    std::set<std::pair<std::string, std::string>> listed;
    // Set by the first "--". After it each argument is read as an address, even one that starts
    // with '-', including a second "--".
    bool optionsEnded = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            // A lone "-" does not come here, because the size test sends it to readAddress. The
            // index is passed by pointer since readOption may use up the next argument too.
            if (!readOption(args, &i, &options, error)) return 0;
        } else if (!readAddress(arg, &listed, &options, error)) {
            return 0;
        }
    }
    // Naming a list is enough at this point. Whether it holds an address is known only after
    // reading, so loadDevices checks again.
    if (options.command != Command::Search && options.devices.empty() &&
        options.deviceFiles.empty()) {
        *error = std::string(commandName(options.command)) +
                 " needs at least one ADDRESS[:PORT] or --devices FILE";
        return 0;
    }
    // Conflicts between options are checked after the loop, so they are found in whichever order
    // the options were given.
    if (options.json && options.reportPath == "-") {
        *error = "--json and --report - both take standard output: write the report to a file";
        return 0;
    }
    const std::vector<std::string>& files = options.deviceFiles;
    const std::string& pw = options.passwordFile;
    // The list paths were already reduced to "-" by readValue, so a plain search finds them, while
    // the password path still has its typed spelling and needs readsStandardInput. Both would draw
    // on the same stream, and whichever read first would leave the other short.
    if (std::find(files.begin(), files.end(), "-") != files.end() &&
        readsStandardInput(pw)) {
        *error = "--devices - and --password-file " + pw +
                 " cannot both read standard input: put the password in a file or in "
                 "QUELVARD_PASSWORD";
        return 0;
    }
    *out = options;
    return 1;
}

namespace {

// A list's text as errors show it: escaped, and cut.
std::string shown(const std::string& text) {
    // The limit counts bytes before escaping, so the shown text can be longer than 60. Cutting
    // first keeps the cut from landing inside an escape such as \x1b.
    constexpr std::size_t kShown = 60;
    if (text.size() <= kShown) return text::escaped(text);
    return text::escaped(text.substr(0, kShown)) + "...";
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Text made only of blanks leaves begin equal to end and gives an empty string, which
// readDeviceList takes as a line to skip.
std::string trimmed(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// The name is escaped here once because it goes into error messages and into the "name:line" place
// of every listed device.
std::string listName(const std::string& path) {
    return path == "-" ? "standard input" : text::escaped(path);
}

}  // namespace

// Parses one list's text and appends its devices to *out, which may already hold those of earlier
// lists. Nothing is appended unless every line is good. name is used as it stands in messages, so
// the caller passes it already escaped.
int readDeviceList(const std::string& text, const std::string& name,
                   std::vector<ListedDevice>* out, std::string* error) {
    std::vector<ListedDevice> found;
    std::size_t start = 0;
    // Notepad's byte order mark.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
    // number counts every line, blank and comment lines too, so errors give the line an editor
    // shows. A final line feed adds no line: for "a\n" start becomes 2, the size of the text, and
    // the loop ends.
    for (std::size_t number = 1; start < text.size(); ++number) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Only one carriage return at the very end belongs to the line ending; any other is caught
        // below as a control byte.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string where = name + ":" + std::to_string(number);
        // The check covers the whole line before the comment is cut off, so a control byte inside
        // a comment is refused as well.
        for (char c : line) {
            // Where char is signed, bytes from 0x80 up are negative and would pass for control
            // bytes. The cast lets UTF-8 text in comments or in search's descriptions through.
            const unsigned char u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u == 0x7f) {
                char code[8];
                std::snprintf(code, sizeof code, "0x%02x", u);
                *error = where + ": a control byte (" + code +
                         ") in the device list: it is not a text file";
                return 0;
            }
        }
        // Without a '#', find gives npos and the line stays whole. A '#' in a later field of a
        // search line does no harm, as the address comes before it.
        line = line.substr(0, line.find('#'));
        // quelvard-cli search's lines: the address is the first field.
        std::string address = trimmed(line);
        address = trimmed(address.substr(0, address.find('\t')));
        if (address.empty()) continue;
        ListedDevice device;
        // The place travels with the address so that loadDevices can name both lines when it finds
        // a duplicate.
        device.where = where;
        if (!upgrade::parseAddress(address, &device.address)) {
            *error = where + ": '" + shown(address) +
                     "' is not an address (A.B.C.D or A.B.C.D:PORT, port 1 to 65535)";
            return 0;
        }
        found.push_back(device);
    }
    out->insert(out->end(), found.begin(), found.end());
    return 1;
}

// Reads a whole list into *text, which is set only on success. standardInput is the descriptor
// used for "-"; it belongs to the caller and stays open.
int readDeviceFile(const std::string& path, int standardInput, std::string* text,
                   std::string* error) {
    const std::string name = listName(path);
    int fd = standardInput;
    // O_CLOEXEC keeps the descriptor from being inherited by a program started through exec.
    if (path != "-") fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot read the device list " + name + ": " + std::strerror(errno);
        return 0;
    }
    // Closed on every path but standard input's.
    struct Closer {
        int fd;
        bool own;
        // Runs at each return below, after *error has been built, so close cannot change errno
        // before strerror has used it.
        ~Closer() {
            if (own) close(fd);
        }
    } closer{fd, path != "-"};
    const std::string tooLarge = "the device list " + name + " is larger than " +
                                 std::to_string(kMaxDeviceListBytes / 1024) +
                                 " KiB: split it into several runs";
    struct stat about {};
    // A failing fstat is not an error in itself: these checks only give earlier or clearer
    // messages, and the reading loop decides.
    if (fstat(fd, &about) == 0) {
        // A folder can be opened for reading and would fail only at read, with a less helpful
        // message.
        if (S_ISDIR(about.st_mode)) {
            *error = "the device list " + name + " is a folder";
            return 0;
        }
        // st_size tells the length of the content only for a regular file. Pipes, and files that
        // grow while being read, are held to the limit by the loop.
        if (S_ISREG(about.st_mode) &&
            static_cast<std::uintmax_t>(about.st_size) > kMaxDeviceListBytes) {
            *error = tooLarge;
            return 0;
        }
    }
    std::string whole;
    char block[16384];
    for (;;) {
        const ssize_t n = read(fd, block, sizeof block);
        // A signal can interrupt read before any byte arrives; nothing is lost, so the read is
        // simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read the device list " + name + ": " + std::strerror(errno);
            return 0;
        }
        // Zero means the end of the input. A short read does not, and a pipe often gives fewer
        // bytes than asked for, so the loop goes on until this.
        if (n == 0) break;
        // One byte past the limit is enough to know: a pipe that never ends costs no more.
        if (whole.size() + static_cast<std::size_t>(n) > kMaxDeviceListBytes) {
            *error = tooLarge;
            return 0;
        }
        // The check comes before the append, so whole never grows past the limit; a list of
        // exactly kMaxDeviceListBytes is accepted.
        whole.append(block, static_cast<std::size_t>(n));
    }
    *text = whole;
    return 1;
}

// Replaces options->devices with the full run order: the lists in the order given, then the
// command line's addresses. It is meant to run once after parsing: deviceFiles is kept, so a
// second call would read the same lists and report their addresses as given twice.
int loadDevices(Options* options, int standardInput, std::string* error) {
    std::vector<ListedDevice> all;
    for (const std::string& path : options->deviceFiles) {
        std::string text;
        if (!readDeviceFile(path, standardInput, &text, error)) return 0;
        if (!readDeviceList(text, listName(path), &all, error)) return 0;
        // Past the limit the run is refused anyway, so further lists are not read; the check after
        // the loop writes the message. Exactly kMaxDevices is allowed.
        if (all.size() > kMaxDevices) break;
    }
    for (const upgrade::DeviceAddress& device : options->devices)
        all.push_back({device, "the command line"});
    if (all.size() > kMaxDevices) {
        *error = "more than " + std::to_string(kMaxDevices) +
                 " devices in one run: split the list into several runs";
        return 0;
    }
    // Reached when the lists hold only blank lines and comments and the command line gave no
    // address.
    if (all.empty()) {
        *error = std::string(commandName(options->command)) +
                 " needs at least one ADDRESS[:PORT]: the device list holds none";
        return 0;
    }
    // Two runs at once on one device would fight over its files.
    std::map<std::pair<std::string, std::string>, std::string> first;
    // The map is sorted by host and port, so it serves only to find duplicates; this vector keeps
    // the order given.
    std::vector<upgrade::DeviceAddress> devices;
    for (const ListedDevice& d : all) {
        const auto placed = first.insert({{d.address.host, d.address.port}, d.where});
        if (!placed.second) {
            const std::string& earlier = placed.first->second;
            *error = d.where == "the command line"
                         ? d.address.text() + " is given twice: at " + earlier +
                               " and on the command line"
                         : d.where + ": " + d.address.text() + " is given twice (first at " +
                               earlier + ")";
            return 0;
        }
        devices.push_back(d.address);
    }
    options->devices = devices;
    return 1;
}

// Takes the first line without its line ending. Spaces are kept as part of the password, and later
// lines are ignored.
int readPasswordFile(const std::string& path, std::string* password, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read the password file '" + path + "'";
        return 0;
    }
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // An empty file, or a read that yields nothing, also leaves the line empty and ends here, so
    // an empty password is never returned from a file.
    if (line.empty()) {
        *error = "the password file '" + path + "' has an empty first line";
        return 0;
    }
    *password = line;
    return 1;
}

// Tells whether choosePassword would use a given password and not the factory one. The two
// conditions are the same as there and have to change together; a variable that is set but empty
// counts as not set.
bool hasPasswordSource(const Options& options, const char* environmentValue) {
    return !options.passwordFile.empty() ||
           (environmentValue != nullptr && environmentValue[0] != '\0');
}

// The password file comes before the environment variable, and that before the factory password.
// If the file was named but cannot be used, the call fails and does not fall back to the others.
int choosePassword(const Options& options, const char* environmentValue, std::string* password,
                   std::string* error) {
    if (!options.passwordFile.empty()) return readPasswordFile(options.passwordFile, password, error);
    if (environmentValue != nullptr && environmentValue[0] != '\0') {
        *password = environmentValue;
        return 1;
    }
    *password = quelvard::factoryPassword();
    return 1;
}

// The text is built on the first call and kept in a static, so the returned pointer stays valid
// for later use and the caller must not free it. Inside the raw strings backslashes print as
// written. The list size and the device count are joined in from constants; the other ranges and
// defaults are plain text and change by hand along with the code.
const char* usage() {
    // The limits from their constants, so the text cannot say otherwise.
    static const std::string text = R"(Usage: quelvard-cli COMMAND [OPTION...] [ADDRESS[:PORT]...]
Upgrades the firmware of Quelvard devices over FTP, many at a time.

Commands:
  search [--seconds N] [--interface NAME]...
                               list the devices that answer a search, on
                               every network card or only on those named:
                               one line each, "ADDRESS<TAB>VERSION<TAB>
                               DESCRIPTION<TAB>MODEL<TAB>PANEL<TAB>CARD"
  verify ADDRESS[:PORT]...     log in to each device and name its generation
                               and firmware: one line each,
                               "ADDRESS<TAB>RX350<TAB>RX350 3.4.2" ("-" when
                               it has no version) or "ADDRESS<TAB>error: REASON",
                               in the order given (on a terminal: as each
                               device ends)
  upgrade [OPTION...] ADDRESS[:PORT]...
                               verify and upgrade each device, and check that
                               it restarts and comes back running the version
                               sent; a device that already runs it is
                               "current" and left alone

Options of search:
  --seconds N                  go on listening this long after the last
                               reply, 1 to 60 seconds (default 3)
  --interface NAME             search only on this network card (may be
                               given more than once)

Options of upgrade:
  --parallel N                 devices at a time, 1 to 64 (default 4)
  --report FILE                the CSV report (default
                               quelvard-report-DATE-TIME.csv in this folder);
                               "-" prints it on standard output at the end,
                               and the table on standard error
  --back-within SECONDS        a device must restart and answer again within
                               this after its reset (default 180)
  --force                      upgrade devices that already run the version
                               this program carries too
  --canary N                   upgrade the first N devices given first; the
                               others start only if all of them succeed
  --max-failures N             start no further device once N have failed
  --dry-run                    store nothing on any device: verify each one
                               and print what a run would do, one line each,
                               "ADDRESS<TAB>would upgrade from X to Y",
                               "...<TAB>would finish a written upgrade",
                               "...<TAB>current" or "...<TAB>REASON"
                               (--canary and --max-failures do not apply)
Options of verify and upgrade:
  --devices FILE               the devices' addresses, one a line ("-":
                               standard input); blank lines, "# comments",
                               CR LF line ends and the lines of search
                               (their first field) allowed; may be given
                               more than once; the files' addresses come
                               first, then the command line's; at most
                               )" + std::to_string(kMaxDeviceListBytes / 1024) + R"( KiB a file and )" +
                               std::to_string(kMaxDevices) + R"( devices in all
  --password-file FILE         the root password is the first line of FILE
  --json                       standard output holds one JSON document: an
                               array of one object per device, in the order
                               given (the report's columns; see cli/README.md)
Options of every command:
  --quiet                      no progress and no informational lines on
                               standard error: only errors, warnings and the
                               results

  --help                       this text
  --version                    the program's version

The root password comes from --password-file or the environment variable
QUELVARD_PASSWORD, never from the command line; when a device refuses it,
its factory password is tried, and a warning names each device that only
the factory password let in. Without either, on a terminal it is asked
(not shown; empty: the factory password), elsewhere the factory password is
used. PORT defaults to 21.

A site's devices can come from a list instead of the command line:
  quelvard-cli upgrade --devices sites/north.txt
  quelvard-cli search | quelvard-cli verify --devices -
A wrong line is an error naming the file and its line, and so is an
address given twice. With the list on standard input the password cannot
come from it too; it is then asked on the terminal only.

What a device sent (versions, search replies) is printed and written
escaped: a backslash as \\, a tab, line feed or carriage return as \t, \n,
\r, other control characters and bytes that are not UTF-8 as \xHH (\x1b),
so a device's text never holds a tab or starts a line of its own.

Exit status: 0 when every device was verified (verify, upgrade --dry-run)
or is upgraded or current (upgrade); 1 when some device was not (a device
never started is "failed", its detail "not started: WHY"); 2 for a wrong
command line or when the run could not start; 128+N when stopped by
signal N. A device stopped while it writes its firmware or restarts is
"interrupted": leave it on and run the same command again.

When something goes wrong, see Troubleshooting in the README.
)";
    return text.c_str();
}

}  // namespace cli
