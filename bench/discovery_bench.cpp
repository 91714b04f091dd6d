// Discovery: "Search Ip"'s chooser filling its list, with 1, 10, 50 and 250
// simulated devices answering, inside the pc namespace of a network lab
// (devicesim/lab.sh run --crowd 250 50 -- bench_discovery ...). Refuses to
// run anywhere else, so that no probe ever leaves in another namespace.
//
//   bench_discovery --responder devicesim/responder.py [--counts 1,10,50,250]
//                   [--reps 3] [--out FILE]
//
// Each device answers at once (one responder process serves all of them):
// up to the lab's N devices each from its own namespace behind eth0; a
// larger count from the lab's crowd, one namespace holding that many
// addresses behind eth3. The time to the list is the chooser's populate()
// with the product's listening limits: from the probe until the table holds
// its rows. The last reply's arrival comes from the search's flushed trace;
// buffer drops are the rise of RcvbufErrors in /proc/net/snmp (datagrams
// the pc's kernel dropped for a full socket receive buffer).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/log.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "bench/bench_support.h"
#include "bench/toolkit.h"
#include "discovery/chooser.h"
#include "discovery/search.h"

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// True inside the pc namespace of the lab named by $QV_LAB_PREFIX.
bool inLabPc() {
    const std::string prefix = env("QV_LAB_PREFIX");
    return !prefix.empty() && sameFile("/proc/self/ns/net", "/run/netns/" + prefix + "-pc");
}

std::string deviceNamespaces(int count) {
    std::string list;
    for (int i = 1; i <= count; ++i)
        list += (list.empty() ? "" : ",") + env("QV_LAB_PREFIX") + "-d" + std::to_string(i);
    return list;
}

// The responder's arguments for `count` devices: the lab's device
// namespaces while they suffice, else the crowd's first `count` addresses.
std::vector<std::string> responderArgs(const std::string& responder, int count, int labSize) {
    std::vector<std::string> args = {"/usr/bin/python3", responder, "--lifetime", "120"};
    if (count <= labSize) {
        args.insert(args.end(), {"--netns", deviceNamespaces(count)});
    } else {
        args.insert(args.end(), {"--netns", env("QV_LAB_PREFIX") + "-crowd", "--kinds", "hello",
                                 "--addresses", "10.216.0.10+" + std::to_string(count)});
    }
    return args;
}

// RcvbufErrors of this network namespace, -1 when unreadable.
long receiveBufferErrors() {
    std::ifstream snmp("/proc/net/snmp");
    std::string names, values;
    for (std::string line; std::getline(snmp, line);) {
        if (line.rfind("Udp: ", 0) != 0) continue;
        (names.empty() ? names : values) = line;
        if (!values.empty()) break;
    }
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;) {
        if (name == "RcvbufErrors") return std::atol(value.c_str());
    }
    return -1;
}

struct Search {
    double toList = 0;     // seconds from the start of populate() to its end
    double lastReply = 0;  // seconds from the start to the last reply's trace
    int rows = 0;
};

Search searchOnce(kesto_ip_list& chooser) {
    Search result;
    bench::StdoutTap tap;
    const double start = bench::wallSeconds();
    chooser.populate();
    result.toList = bench::wallSeconds() - start;
    tap.stop();
    const double last = tap.timeOfLast("listener: got packet from ");
    result.lastReply = last > 0 ? last - start : 0;
    result.rows = chooser.deviceList->GetItemCount();
    return result;
}

int run(const std::map<std::string, std::string>& options) {
    const std::string responder = bench::option(options, "responder");
    const std::string out = bench::option(options, "out");
    const int reps = std::max(1, std::atoi(bench::option(options, "reps", "3").c_str()));
    std::vector<int> counts;
    {
        std::istringstream list(bench::option(options, "counts", "1,10,50,250"));
        for (std::string item; std::getline(list, item, ',');) counts.push_back(std::atoi(item.c_str()));
    }
    const int labSize = std::atoi(env("QV_LAB_DEVICES").c_str());
    const int crowdSize = std::atoi(env("QV_LAB_CROWD").c_str());

    // A hidden chooser, as the dialog has it, with the product's limits
    // (3000 ms of quiet end the listening).
    discovery::setListeningLimits(discovery::ListeningLimits{});
    auto* chooser = new kesto_ip_list(nullptr, wxID_ANY, wxDefaultPosition, wxDefaultSize);

    std::string text = bench::format(
        "Discovery: chooser's populate() (hello search, product limits: listening ends after\n"
        "3000 ms without a datagram), devices answering at once: up to %d from their own\n"
        "namespaces, more from one namespace with %d addresses on a card of its own;\n"
        "median of %d searches (min-max); buffer drops: rise of RcvbufErrors, all searches\n"
        "  %-8s %-24s %-24s %-16s %s\n",
        labSize, crowdSize, reps, "devices", "time to the list", "last reply after",
        "records found", "buffer drops");
    int status = 0;
    for (const int count : counts) {
        if (count > labSize && count > crowdSize) {
            text += bench::format("  %-8d (the lab has only %d devices and a crowd of %d)\n", count,
                                  labSize, crowdSize);
            continue;
        }
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return 2;
        bench::Child server(responderArgs(responder, count, labSize), ready[1]);
        close(ready[1]);
        const bool listening = server.started() && bench::waitForLine(ready[0], "READY", 30000);
        close(ready[0]);
        if (!listening) {
            text += bench::format("  %-8d responder did not start\n", count);
            status = 1;
            continue;
        }
        std::vector<double> toList, lastReply;
        std::vector<int> rows;
        const long dropsBefore = receiveBufferErrors();
        for (int rep = 0; rep < reps; ++rep) {
            std::cerr << "discovery: " << count << " devices, search " << rep + 1 << "/" << reps
                      << "\n";
            const Search s = searchOnce(*chooser);
            toList.push_back(s.toList);
            lastReply.push_back(s.lastReply);
            rows.push_back(s.rows);
        }
        server.stop();
        const long dropsAfter = receiveBufferErrors();
        const int fewest = *std::min_element(rows.begin(), rows.end());
        const int most = *std::max_element(rows.begin(), rows.end());
        if (fewest != count) status = 1;
        text += bench::format(
            "  %-8d %-24s %-24s %-16s %s\n", count,
            bench::format("%.3f s (%.3f-%.3f)", bench::median(toList), bench::minimum(toList),
                          bench::maximum(toList))
                .c_str(),
            bench::format("%.3f s (%.3f-%.3f)", bench::median(lastReply), bench::minimum(lastReply),
                          bench::maximum(lastReply))
                .c_str(),
            (fewest == most ? bench::format("%d of %d", fewest, count)
                            : bench::format("%d-%d of %d", fewest, most, count))
                .c_str(),
            dropsBefore < 0 || dropsAfter < 0 ? "unknown"
                                              : std::to_string(dropsAfter - dropsBefore).c_str());
    }
    chooser->Destroy();
    bench::writeSection(out, text + "\n");
    return status;
}

}  // namespace


int main(int argc, char** argv) {
    const auto options = bench::parseOptions(argc, argv);
    if (bench::option(options, "responder").empty()) {
        std::cerr << "usage: bench_discovery --responder PATH [--counts 1,10,50,250] [--reps 3]\n";
        return 2;
    }
    if (!inLabPc()) {
        std::cerr << "bench_discovery: not inside the pc namespace of a lab; run it through\n"
                     "  devicesim/lab.sh run N -- bench_discovery ...\n";
        return 2;
    }
    return bench::runWithToolkit("bench_discovery", argv[0], [&] { return run(options); });
}
