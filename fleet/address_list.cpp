/*
 * Turns free-form text into a list of distinct device addresses, and turns addresses and rejected
 * entries back into text. Parsing is one pass, line by line and then entry by entry; a bad entry
 * is noted with its line number and the pass goes on, so one typo does not cost the rest of the
 * list.
 */
#include "fleet/address_list.h"

#include <cstdlib>
#include <set>
#include <utility>

#include "text/device_text.h"

namespace fleet {

namespace {

// What a problem quotes: enough to find the line, never a whole file.
constexpr std::size_t kQuoted = 60;

bool separator(char c) { return c == ' ' || c == ',' || c == ';' || c == '\v' || c == '\f'; }

std::string quoted(std::string_view text) {
    const bool cut = text.size() > kQuoted;
    // The cut comes before escaping, so kQuoted bounds the raw bytes and the escaped result can be
    // longer.
    std::string shown = text::escaped(text.substr(0, kQuoted));
    return cut ? shown + "..." : shown;
}

}  // namespace

AddressList parseAddressList(std::string_view text) {
    AddressList list;
    // Host and port number: "21" and "021" are one port.
    std::set<std::pair<std::string, long>> seen;
    int lineNumber = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        // Without a final newline, end is text.size(), so this lands one past it and the loop
        // stops.
        at = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = line.substr(0, line.find('#'));
        line = line.substr(0, line.find('\t'));
        std::size_t from = 0;
        while (from < line.size()) {
            while (from < line.size() && separator(line[from])) ++from;
            std::size_t to = from;
            while (to < line.size() && !separator(line[to])) ++to;
            if (to == from) break;
            const std::string_view entry = line.substr(from, to - from);
            from = to;
            upgrade::DeviceAddress address;
            if (upgrade::parseAddress(std::string(entry), &address) != 1) {
                list.problems.push_back({lineNumber, quoted(entry)});
                continue;
            }
            // Base 10 reads "021" as 21, not as octal 17. The entry joins seen before the limit is
            // checked, so a second copy of an address dropped for the limit counts as a repeat.
            if (!seen.emplace(address.host, std::strtol(address.port.c_str(), nullptr, 10)).second) {
                ++list.repeats;
            } else if (list.addresses.size() >= kAddressListEntries) {
                list.tooMany = true;
            } else {
                list.addresses.push_back(address);
            }
        }
    }
    return list;
}

std::string describeProblems(const AddressList& list, std::size_t shown) {
    std::string text;
    for (std::size_t i = 0; i < list.problems.size() && i < shown; ++i) {
        if (!text.empty()) text += ", ";
        text += "line " + std::to_string(list.problems[i].line) + ": \"" + list.problems[i].text + "\"";
    }
    // With 5 problems and shown at 3, the text ends in "and 2 more".
    if (list.problems.size() > shown)
        text += " and " + std::to_string(list.problems.size() - shown) + " more";
    return text;
}

std::string addressListText(const std::vector<upgrade::DeviceAddress>& addresses) {
    // The leading '#' makes parseAddressList skip this line when the text is read back.
    std::string text = "# quelvard-fleet device list: one address a line (A.B.C.D or A.B.C.D:PORT)\n";
    for (const upgrade::DeviceAddress& address : addresses) text += address.text() + "\n";
    return text;
}

}  // namespace fleet
