// The command line of quelvard-cli: its commands and options, read into
// Options with no side effect, so that it can be tested on its own.
#pragma once

#include <string>
#include <vector>

#include "upgrade/rollout.h"

namespace cli {

enum class Command { Help, Version, Search, Verify, Upgrade };

struct Options {
    Command command = Command::Help;
    // verify, upgrade: after parseCommandLine the command line's addresses;
    // after loadDevices every --devices file's, then those.
    std::vector<upgrade::DeviceAddress> devices;
    std::vector<std::string> deviceFiles;  // verify, upgrade: --devices in the order given; "-" (or /dev/stdin...): stdin
    int parallel = upgrade::kParallelRange.fallback;  // upgrade: devices at a time
    std::string reportPath;        // upgrade: empty means the default name; "-" standard output
    int backWithinSeconds = upgrade::kBackWithinRange.fallback;  // upgrade: restart and come back within this
    bool force = false;            // upgrade: devices already current too
    bool dryRun = false;           // upgrade: verify and say what a run would do; store nothing
    int canary = 0;                // upgrade: the first N devices go first (0: none)
    int maxFailures = 0;           // upgrade: start no device once N failed (0: no limit)
    std::string passwordFile;      // verify, upgrade
    bool quiet = false;            // no progress and no informational lines on standard error
    bool json = false;             // verify, upgrade: one JSON document on standard output
    int searchSeconds = 3;         // search
    std::vector<std::string> searchCards;  // search: --interface, each once; empty: all
};

// What a device list may hold: larger files, or more devices in all
// (files and command line together), are refused.
inline constexpr std::size_t kMaxDeviceListBytes = 1024 * 1024;
inline constexpr std::size_t kMaxDevices = 10000;

// Reads the arguments after the program name. 1 and *out on success; 0
// and a one-line *error otherwise. A password is never taken from the
// command line, and an error never repeats an option's value.
int parseCommandLine(const std::vector<std::string>& args, Options* out, std::string* error);

// The password of --password-file: its first line without the line end.
// 1 on success; 0 and *error when the file cannot be read or that line is
// empty. The password never appears in *error.
int readPasswordFile(const std::string& path, std::string* password, std::string* error);

// Whether the password comes from --password-file or QUELVARD_PASSWORD
// (environmentValue, null when unset; empty counts as unset): without
// either, a terminal is asked (cli/prompt.h).
bool hasPasswordSource(const Options& options, const char* environmentValue);

// The password for verify and upgrade: from --password-file when given,
// else from the environment's QUELVARD_PASSWORD (environmentValue, null
// when unset; an empty value counts as unset), else the factory password.
// The engine falls back to the factory password when the device refuses
// the first one. 1 on success; 0 and *error when the file cannot be used.
int choosePassword(const Options& options, const char* environmentValue, std::string* password,
                   std::string* error);

// One address of a device list and where it was read ("site.txt:7").
struct ListedDevice {
    upgrade::DeviceAddress address;
    std::string where;
};

// A device list's text, `name` being what errors call it: one address
// (A.B.C.D or A.B.C.D:PORT) a line; blank lines, '#' comments, blanks
// around, CR LF line ends, a UTF-8 byte order mark and `quelvard-cli
// search`'s lines (the first tab-separated field is the address) allowed.
// 1 and the addresses appended to *out; 0 and "NAME:LINE: ..." otherwise,
// a repeated address naming both lines. Control bytes other than tab, CR
// and LF (a NUL) refuse the whole text.
int readDeviceList(const std::string& text, const std::string& name,
                   std::vector<ListedDevice>* out, std::string* error);

// The whole of a device list file, "-" being standardInput, read by our
// own bounded loop: 1 and *text; 0 and *error when it cannot be read or
// holds more than kMaxDeviceListBytes.
int readDeviceFile(const std::string& path, int standardInput, std::string* text,
                   std::string* error);

// options->devices made whole: the addresses of each --devices file in the
// order given, then the command line's. 0 and *error for a file that cannot
// be used, an address given twice (naming both places), no address at all
// or more than kMaxDevices.
int loadDevices(Options* options, int standardInput, std::string* error);

// The text of --help.
const char* usage();

}  // namespace cli
