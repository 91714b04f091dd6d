// Lists of device addresses as people write them: a file of one address a
// line, a saved list, text pasted into the address field, the first column
// of `quelvard-cli search`. No window code here, so that the command line
// can share it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "upgrade/device_address.h"

namespace fleet {

// A list file is read up to this many bytes; a longer one is refused (an
// import) or read no further (the saved list).
constexpr std::size_t kAddressListBytes = 256 * 1024;
// At most this many addresses in one list: a site, not a subnet scan.
constexpr std::size_t kAddressListEntries = 4096;

struct AddressListProblem {
    int line = 0;      // 1-based
    std::string text;  // what stood there, escaped and cut to a readable length
};

struct AddressList {
    std::vector<upgrade::DeviceAddress> addresses;  // in the order given, each once
    std::vector<AddressListProblem> problems;       // in line order
    int repeats = 0;  // entries dropped as an address already listed
    bool tooMany = false;  // entries past kAddressListEntries were dropped
};

// Reads a list. Each line: a carriage return before its end, and all from
// '#' on, are dropped; only the first tab-separated field counts (a
// `quelvard-cli search` line); that field holds addresses ("A.B.C.D" or
// "A.B.C.D:PORT") separated by blanks, commas or semicolons. Blank lines
// are skipped; an address given twice (also as "21" and "021") is kept once.
AddressList parseAddressList(std::string_view text);

// "line 3: \"10.0.0.x\"" for the first problems, then "and N more": for a
// message. "" when there is none.
std::string describeProblems(const AddressList& list, std::size_t shown = 3);

// The saved-list file's text: a comment line, then one address a line.
std::string addressListText(const std::vector<upgrade::DeviceAddress>& addresses);

}  // namespace fleet
