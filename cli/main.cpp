// quelvard-cli: verification and upgrades of many devices from a terminal
// or a script, on the same engine as the dialog (upgrade/rollout.h).
#include <ftplib.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <wx/init.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "cli/progress.h"
#include "discovery/search.h"
#include "text/device_text.h"
#include "transfer/socket_limits.h"
#include "upgrade/device_run.h"
#include "upgrade/rollout.h"
#include "upgrade/work_folder.h"

namespace {

namespace fs = std::filesystem;

void say(const std::string& text) { std::fprintf(stderr, "quelvard-cli: %s\n", text.c_str()); }

// The machine's network cards by name, "lo, eth0, ...".
std::string cardNames() {
    std::string names;
    using Names = struct if_nameindex;  // the type, not the function of that name
    const std::unique_ptr<Names, decltype(&if_freenameindex)> all(if_nameindex(),
                                                                  &if_freenameindex);
    for (const Names* i = all.get(); i != nullptr && i->if_index != 0; ++i) {
        names += (names.empty() ? "" : ", ") + std::string(i->if_name);
    }
    return names;
}

// "eth0 (10.77.0.255), eth1 (10.78.0.255)".
std::string probesText(const std::vector<discovery::ProbeTarget>& probes) {
    std::string text;
    for (const discovery::ProbeTarget& p : probes) {
        if (!text.empty()) text += ", ";
        text += p.card.empty() ? p.destination : p.card + " (" + p.destination + ")";
    }
    return text;
}

// Why no probe left, in words a technician can act on.
std::string noCardReason(const std::vector<std::string>& named,
                         const discovery::ProbeReport& report) {
    if (!report.failed.empty()) {
        return "every probe was refused (" + probesText(report.failed) +
               "; see above); check the PC's firewall: the search sends to UDP port 7000 and "
               "listens on port 7001";
    }
    std::string which = "no card is";
    if (!named.empty()) {
        which.clear();
        for (const std::string& card : named) which += (which.empty() ? "" : ", ") + card;
        which += named.size() == 1 ? " is not" : " are not";
    }
    return which +
           " up with an IPv4 address that can broadcast (a /31 or /32 address cannot); check "
           "that the card on the devices' network is connected, up and has an address in their "
           "subnet (ip -4 addr)";
}

// "search": one hello search on every network card (or those of
// --interface), listening until `seconds` pass without a reply. Before
// listening, one line on standard error names the cards and broadcast
// addresses probed. One line per device on standard output: address, then
// the chooser's columns (version, description, model, panel version) and
// the card it answered on, tab-separated, each field escaped
// (text::escaped): scripts read these lines, so a field never holds a raw
// tab or line end, and the address first is the datagram's source, never
// the device's text. The search's own trace goes to standard error, so
// that standard output holds only those lines. 0 when a device answered,
// 1 when none did or the search failed, 2 for a card name the machine does
// not have.
int runSearch(const cli::Options& options) {
    for (const std::string& card : options.searchCards) {
        if (if_nametoindex(card.c_str()) == 0) {
            say("--interface: no network card named '" + card + "' (this machine has: " +
                cardNames() + ")");
            std::fprintf(stderr, "Try 'quelvard-cli --help'.\n");
            return 2;
        }
    }
    discovery::ListeningLimits limits = discovery::listeningLimits();
    limits.waitMs = options.searchSeconds * 1000;
    limits.overallMs = std::max(limits.overallMs, limits.waitMs);
    discovery::setListeningLimits(limits);

    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    if (saved < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        say("cannot set standard output aside for the search");
        return 1;
    }
    discovery::SearchScope scope;
    scope.cards = options.searchCards;
    scope.probed = [](const discovery::ProbeReport& report) {
        say("searching on " + probesText(report.sent));
    };
    discovery::ProbeReport report;
    discovery::DeviceList devices;
    const int result = discovery::searchDevices(discovery::kHelloSearch, devices, scope, &report);
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    if (result != 1 && report.tried && report.sent.empty()) {
        say("no network card to search on: " + noCardReason(options.searchCards, report));
        return 1;
    }
    if (result != 1) {
        say("the search could not run (see the messages above)");
        return 1;
    }
    if (!devices) {
        // The trace's "ip.list null" ends without a line break.
        std::fputc('\n', stderr);
        say("no device answered");
        return 1;
    }
    for (const discovery::DeviceRecord* d = devices.get(); d != nullptr; d = d->next.get()) {
        std::string line = d->address;
        for (const std::string* field : {&d->version, &d->description, &d->model,
                                         &d->panelVersion, &d->interfaceName})
            line += "\t" + text::escaped(*field);
        std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
    return 0;
}

// SIGINT, SIGTERM and SIGHUP reach a thread of their own, which asks the
// running command to stop; a second one ends the process at once. Made
// before any other thread, so that every thread inherits the blocked mask.
class SignalWatcher {
public:
    SignalWatcher() {
        sigemptyset(&set_);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&set_, s);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        thread_ = std::thread([this] { loop(); });
    }
    ~SignalWatcher() {
        done_ = true;
        pthread_kill(thread_.native_handle(), SIGUSR1);
        thread_.join();
    }
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // What a first signal does, given its number; called on the watcher's thread.
    void onStop(std::function<void(int)> stop) {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = std::move(stop);
    }
    int caught() const { return caught_.load(); }

private:
    void loop() {
        for (;;) {
            int s = 0;
            if (sigwait(&set_, &s) != 0) continue;
            if (s == SIGUSR1) {
                if (done_) return;
                continue;
            }
            if (caught_.exchange(s) != 0) _exit(128 + s);  // the second one
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) stop_(s);
        }
    }

    sigset_t set_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<int> caught_{0};
    std::mutex mutex_;
    std::function<void(int)> stop_;
};

int verifyAll(const cli::Options& options, const std::string& password, SignalWatcher& signals) {
    // A private folder for the staged packages and listings, removed at the end.
    upgrade::WorkFolder folder("quelvard-cli");
    if (!folder.ok()) {
        say("cannot make a working folder in " + upgrade::WorkFolder::tempDir());
        return 2;
    }
    const std::string work = folder.path();
    // Nothing to keep: the lines are printed only once every device is verified.
    // The workers keep running meanwhile: one may add a file while the
    // folder is being emptied, so the removal is repeated until the folder
    // itself is gone (after that nothing can be made in it: a worker only
    // makes folders inside it).
    signals.onStop([work](int signal) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::error_code ignored;
            fs::remove_all(work, ignored);
            if (!fs::exists(work, ignored) && !ignored) break;
        }
        _exit(128 + signal);
    });

    // A few at a time: a verification is a login and one or two listings.
    const std::size_t count = options.devices.size();
    std::vector<upgrade::VerifyOutcome> outcomes(count, upgrade::VerifyOutcome::Cancelled);
    std::vector<std::string> versions(count);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < std::min<std::size_t>(4, count); ++t) {
        threads.emplace_back([&] {
            for (std::size_t i; (i = next++) < count;)
                outcomes[i] =
                    upgrade::verifyDevice(options.devices[i], password, work, &versions[i]);
        });
    }
    for (std::thread& t : threads) t.join();

    int status = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const upgrade::VerifyOutcome outcome = outcomes[i];
        const bool ok =
            outcome == upgrade::VerifyOutcome::Rx350 || outcome == upgrade::VerifyOutcome::Rx210;
        if (ok) {
            std::printf("%s\t%s\t%s\n", options.devices[i].text().c_str(),
                        upgrade::describe(outcome),
                        versions[i].empty() ? "-" : text::escaped(versions[i]).c_str());
        } else {
            std::printf("%s\terror: %s\n", options.devices[i].text().c_str(),
                        upgrade::describe(outcome));
        }
        if (!ok) status = 1;
    }
    std::fflush(stdout);
    return status;
}

// A dry run's end: "ADDRESS<TAB>PLAN" per device in the order given, PLAN
// the row's detail (the plan, or why the device failed).
int printPlans(const std::vector<upgrade::DeviceReport>& rows, const std::string& reportPath,
               int caught) {
    std::map<upgrade::Result, std::size_t> counts;
    for (const upgrade::DeviceReport& row : rows) {
        std::printf("%s\t%s\n", row.address.text().c_str(), text::escaped(row.detail).c_str());
        ++counts[row.result];
    }
    std::fflush(stdout);
    const auto count = [&counts](upgrade::Result result) { return std::to_string(counts[result]); };
    say(count(upgrade::Result::WouldUpgrade) + " would be upgraded, " +
        count(upgrade::Result::WouldFinish) + " would finish a written upgrade, " +
        count(upgrade::Result::Current) + " current, " + count(upgrade::Result::Failed) +
        " failed; nothing was stored; report: " + reportPath);
    if (caught != 0) return 128 + caught;
    return counts[upgrade::Result::Failed] == 0 ? 0 : 1;
}

int upgradeAll(const cli::Options& options, const std::string& password, SignalWatcher& signals) {
    const auto now = std::chrono::system_clock::now();
    std::string reportPath = options.reportPath;
    if (reportPath.empty()) {
        // A second run in the same second must not overwrite the first's report.
        const std::string name = upgrade::defaultReportName(now);
        reportPath = name;
        for (int n = 2; fs::exists(fs::symlink_status(reportPath)); ++n)
            reportPath = name.substr(0, name.size() - 4) + "-" + std::to_string(n) + ".csv";
    }
    if (!upgrade::CsvReport(reportPath).ok()) {
        say("cannot write the report '" + reportPath + "'; name another with --report FILE");
        return 2;
    }

    upgrade::RolloutOptions fleet;
    fleet.parallel = options.parallel;
    fleet.password = password;
    fleet.limits.backWithinMs = options.backWithinSeconds * 1000;
    fleet.force = options.force;
    // A dry run says what would become of every device: nothing holds one back.
    fleet.canary = options.dryRun ? 0 : options.canary;
    fleet.maxFailures = options.dryRun ? 0 : options.maxFailures;
    fleet.dryRun = options.dryRun;
    fleet.reportPath = reportPath;
    fleet.versionMemoryDir = upgrade::defaultVersionMemoryDir();
    // A folder of its own, even for two runs started in the same second.
    fleet.stepLogDir = upgrade::makeRunFolder(now);
    if (fleet.stepLogDir.empty())
        say("no step logs: cannot make a folder in " +
            fs::path(upgrade::defaultStepLogDir(now)).parent_path().string());

    if (options.dryRun) {
        say("checking " + std::to_string(options.devices.size()) + " device(s), at most " +
            std::to_string(options.parallel) + " at a time; nothing is stored" +
            (options.force ? "; current ones count as upgrades" : ""));
    } else {
        say("upgrading " + std::to_string(options.devices.size()) + " device(s), at most " +
            std::to_string(options.parallel) + " at a time" +
            (options.canary > 0 ? ", the first " + std::to_string(options.canary) + " first" : "") +
            (options.maxFailures > 0
                 ? ", none started after " + std::to_string(options.maxFailures) + " failure(s)"
                 : "") +
            (options.force ? ", current ones too" : ""));
    }
    say("report: " + reportPath);
    if (!fleet.stepLogDir.empty()) say("step logs: " + fleet.stepLogDir);

    const char* term = std::getenv("TERM");
    const bool terminal =
        isatty(STDERR_FILENO) && term != nullptr && std::string(term) != "dumb";
    winsize size{};
    if (!terminal || ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0) {
        size.ws_row = 24;
        size.ws_col = 80;
    }
    cli::ProgressView view(stderr, options.devices, terminal, size.ws_row, size.ws_col);
    upgrade::Rollout run(options.devices, fleet, view);
    signals.onStop([&run, &options](int) {
        say(options.dryRun ? "stopping: devices not started yet are not checked"
                           : "stopping: devices not started yet are not upgraded");
        run.cancel();
    });
    const std::vector<upgrade::DeviceReport> rows = run.run();
    signals.onStop({});
    view.close();
    if (options.dryRun) return printPlans(rows, reportPath, signals.caught());

    std::fputs(cli::resultTable(rows).c_str(), stdout);
    std::fflush(stdout);
    std::size_t upgraded = 0, current = 0;
    for (const upgrade::DeviceReport& row : rows) {
        upgraded += row.result == upgrade::Result::Upgraded ? 1 : 0;
        current += row.result == upgrade::Result::Current ? 1 : 0;
    }
    say(std::to_string(upgraded) + " of " + std::to_string(rows.size()) + " device(s) upgraded, " +
        std::to_string(current) + " current, " +
        std::to_string(rows.size() - upgraded - current) + " failed; report: " + reportPath);
    if (signals.caught() != 0) return 128 + signals.caught();
    return upgraded + current == rows.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Texts cross into the FTP library in the user's code page.
    std::setlocale(LC_ALL, "");
    // A reader that goes away (a closed pipe) is an error, not death.
    signal(SIGPIPE, SIG_IGN);
    // A device must never be able to hold a run for ever.
    transfer::requireSocketLimits("quelvard-cli");

    cli::Options options;
    std::string error;
    if (!cli::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
        say(error);
        std::fprintf(stderr, "Try 'quelvard-cli --help'.\n");
        return 2;
    }
    switch (options.command) {
        case cli::Command::Help:
            std::fputs(cli::usage(), stdout);
            return 0;
        case cli::Command::Version:
            std::printf("quelvard-cli %s\n", QV_VERSION);
            return 0;
        case cli::Command::Search:
            return runSearch(options);
        default:
            break;
    }

    std::string password;
    if (!cli::choosePassword(options, std::getenv("QUELVARD_PASSWORD"), &password, &error)) {
        say(error);
        return 2;
    }
    if (wxString(password.c_str(), wxConvLibc).empty()) {
        say("the password cannot be written in this locale's code page (LANG, LC_ALL)");
        return 2;
    }

    SignalWatcher signals;
    // The engine's jobs are toolkit threads: the base library must be up.
    wxInitializer toolkit;
    if (!toolkit.IsOk()) {
        say("the toolkit's base library did not start");
        return 2;
    }
    FtpInit();
    return options.command == cli::Command::Verify ? verifyAll(options, password, signals)
                                                    : upgradeAll(options, password, signals);
}
