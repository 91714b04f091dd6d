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

#include <algorithm>
#include <atomic>
#include <clocale>
#include <condition_variable>
#include <mutex>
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
#include "cli/prompt.h"
#include "cli/results.h"
#include "discovery/search.h"
#include "text/device_text.h"
#include "transfer/socket_limits.h"
#include "upgrade/device_run.h"
#include "upgrade/reasons.h"
#include "upgrade/rollout.h"
#include "upgrade/work_folder.h"

namespace {

namespace fs = std::filesystem;

void say(const std::string& text) { std::fprintf(stderr, "quelvard-cli: %s\n", text.c_str()); }

// Shown even with --quiet: the device still runs its factory password.
void warnFactoryPassword(const upgrade::DeviceAddress& device) {
    say("warning: " + device.text() + ": " + upgrade::kFactoryPasswordWarning);
}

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
// addresses probed (not with --quiet). One line per device on standard output: address, then
// the chooser's columns (version, description, model, panel version) and
// the card it answered on, tab-separated, each field escaped
// (text::escaped): scripts read these lines, so a field never holds a raw
// tab or line end, and the address first is the datagram's source, never
// the device's text. The search's own trace is dropped, so that standard
// output holds only those lines and the terminal no debug text (its errors
// stay on standard error). 0 when a device answered,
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

    // The search's own trace (each select and reply) is for developers:
    // it goes to standard output, which is set aside for the search and
    // pointed at nothing. Its real errors ("sendto ...") go to standard
    // error and stay.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved < 0 || nowhere < 0 || dup2(nowhere, STDOUT_FILENO) < 0) {
        say("cannot set standard output aside for the search");
        return 1;
    }
    close(nowhere);
    discovery::SearchScope scope;
    scope.cards = options.searchCards;
    const bool quiet = options.quiet;
    scope.probed = [quiet](const discovery::ProbeReport& report) {
        if (!quiet) say("searching on " + probesText(report.sent));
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
    // Nothing to keep: the lines printed stay, the rest is not waited for.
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
    struct Verified {
        upgrade::VerifyOutcome outcome = upgrade::VerifyOutcome::Cancelled;
        std::string version;
        bool factory = false;
        std::chrono::system_clock::time_point started, ended;
    };
    std::vector<Verified> results(count);
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::size_t> endOrder;  // under mutex
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < std::min<std::size_t>(4, count); ++t) {
        threads.emplace_back([&] {
            for (std::size_t i; (i = next++) < count;) {
                Verified v;
                v.started = std::chrono::system_clock::now();
                v.outcome = upgrade::verifyDevice(options.devices[i], password, work, &v.version,
                                                  &v.factory);
                v.ended = std::chrono::system_clock::now();
                std::lock_guard<std::mutex> lock(mutex);
                results[i] = std::move(v);
                endOrder.push_back(i);
                ended.notify_all();
            }
        });
    }

    const auto verified = [&results](std::size_t i) {
        return results[i].outcome == upgrade::VerifyOutcome::Rx350 ||
               results[i].outcome == upgrade::VerifyOutcome::Rx210;
    };
    // Each line as soon as it may be printed: on a terminal as its device
    // ends, otherwise (a script reads it) in the order given, each once it
    // and all before it have ended. --json waits for the whole list.
    const bool asTheyEnd = isatty(STDOUT_FILENO) != 0;
    const auto print = [&](std::size_t i) {
        const Verified& v = results[i];
        const std::string address = options.devices[i].text();
        if (!options.json) {
            if (verified(i)) {
                std::printf("%s\t%s\t%s\n", address.c_str(), upgrade::describe(v.outcome),
                            v.version.empty() ? "-" : text::escaped(v.version).c_str());
            } else {
                std::printf("%s\terror: %s\n", address.c_str(), upgrade::describe(v.outcome));
            }
            std::fflush(stdout);
        }
        if (verified(i) && v.factory) warnFactoryPassword(options.devices[i]);
    };
    {
        std::unique_lock<std::mutex> lock(mutex);
        std::size_t printed = 0;   // endOrder's entries handled
        std::size_t inOrder = 0;   // devices printed, in the order given
        std::vector<bool> done(count, false);
        while (inOrder < count) {
            ended.wait(lock, [&] { return endOrder.size() > printed; });
            for (; printed < endOrder.size(); ++printed) {
                done[endOrder[printed]] = true;
                if (asTheyEnd && !options.json) print(endOrder[printed]);
            }
            for (; inOrder < count && done[inOrder]; ++inOrder)
                if (!asTheyEnd || options.json) print(inOrder);
        }
    }
    for (std::thread& t : threads) t.join();

    int status = 0;
    std::vector<upgrade::DeviceReport> rows;
    std::vector<std::string> words;
    for (std::size_t i = 0; i < count; ++i) {
        const Verified& v = results[i];
        if (!verified(i)) status = 1;
        upgrade::DeviceReport row;
        row.address = options.devices[i];
        row.generation = v.outcome == upgrade::VerifyOutcome::Rx350   ? upgrade::Generation::Rx350
                         : v.outcome == upgrade::VerifyOutcome::Rx210 ? upgrade::Generation::Rx210
                                                                      : upgrade::Generation::Unknown;
        row.detail = verified(i) ? "" : upgrade::describe(v.outcome);
        if (verified(i)) row.firmwareBefore = v.version.empty() ? upgrade::kNoVersion : v.version;
        row.factoryPassword = verified(i) && v.factory;
        row.started = v.started;
        row.endedAt = v.ended;
        rows.push_back(row);
        words.push_back(verified(i) ? "verified" : "failed");
    }
    if (options.json) {
        std::fputs(cli::jsonText(rows, words).c_str(), stdout);
        std::fflush(stdout);
    }
    return status;
}

// Where the end of a run goes. Standard output holds one thing: the --json
// document, the CSV of --report -, or else the dry run's lines / the table;
// what it cannot hold goes to standard error, or nowhere with --quiet.
void printEnd(const cli::Options& options, const std::vector<upgrade::DeviceReport>& rows,
              const std::string& reportText, int caught) {
    const bool stdoutTaken = options.json || options.reportPath == "-";
    std::FILE* results = stdoutTaken ? stderr : stdout;
    if (!stdoutTaken || !options.quiet) {
        std::string text;
        if (options.dryRun) {
            // "ADDRESS<TAB>PLAN" per device, PLAN the row's detail (the plan,
            // or why the device failed).
            for (const upgrade::DeviceReport& row : rows)
                text += row.address.text() + "\t" + text::escaped(row.detail) + "\n";
        } else {
            text = cli::resultTable(rows);
        }
        std::fputs(text.c_str(), results);
        std::fflush(results);
    }
    if (options.json) std::fputs(cli::jsonText(rows).c_str(), stdout);
    if (options.reportPath == "-") std::fputs(upgrade::csvText(rows).c_str(), stdout);
    std::fflush(stdout);

    for (const upgrade::DeviceReport& row : rows)
        if (row.factoryPassword) warnFactoryPassword(row.address);
    const cli::Counts counts = cli::countRows(rows);
    if (!options.quiet) {
        say(options.dryRun ? cli::dryRunSummary(counts, reportText)
                           : cli::upgradeSummary(counts, rows.size(), reportText));
    }
    // Last, where a technician looks: these devices must be left on.
    if (caught != 0 && counts.interrupted > 0) say(cli::interruptedNotice(counts.interrupted));
}

int upgradeAll(const cli::Options& options, const std::string& password, SignalWatcher& signals) {
    const auto now = std::chrono::system_clock::now();
    const bool toStdout = options.reportPath == "-";
    std::string reportPath = toStdout ? "" : options.reportPath;
    if (reportPath.empty() && !toStdout) {
        // A second run in the same second must not overwrite the first's report.
        const std::string name = upgrade::defaultReportName(now);
        reportPath = name;
        for (int n = 2; fs::exists(fs::symlink_status(reportPath)); ++n)
            reportPath = name.substr(0, name.size() - 4) + "-" + std::to_string(n) + ".csv";
    }
    if (!toStdout && !upgrade::CsvReport(reportPath).ok()) {
        say("cannot write the report '" + reportPath + "'; name another with --report FILE");
        return 2;
    }
    const std::string reportText = toStdout ? "standard output" : reportPath;
    const auto inform = [&options](const std::string& text) {
        if (!options.quiet) say(text);
    };

    upgrade::RolloutOptions fleet;
    fleet.parallel = options.parallel;
    fleet.password = password;
    fleet.limits.backWithinMs = options.backWithinSeconds * 1000;
    fleet.force = options.force;
    // A dry run says what would become of every device: nothing holds one back.
    fleet.canary = options.dryRun ? 0 : options.canary;
    fleet.maxFailures = options.dryRun ? 0 : options.maxFailures;
    fleet.dryRun = options.dryRun;
    // With --report - the rows are printed at the end, whole, in the order given.
    fleet.reportPath = reportPath;
    fleet.versionMemoryDir = upgrade::defaultVersionMemoryDir();
    // A folder of its own, even for two runs started in the same second.
    fleet.stepLogDir = upgrade::makeRunFolder(now);
    if (fleet.stepLogDir.empty())
        say("no step logs: cannot make a folder in " +
            fs::path(upgrade::defaultStepLogDir(now)).parent_path().string());

    if (options.dryRun) {
        inform("checking " + std::to_string(options.devices.size()) + " device(s), at most " +
               std::to_string(options.parallel) + " at a time; nothing is stored" +
               (options.force ? "; current ones count as upgrades" : ""));
    } else {
        inform("upgrading " + std::to_string(options.devices.size()) + " device(s), at most " +
               std::to_string(options.parallel) + " at a time" +
               (options.canary > 0 ? ", the first " + std::to_string(options.canary) + " first"
                                   : "") +
               (options.maxFailures > 0 ? ", none started after " +
                                              std::to_string(options.maxFailures) + " failure(s)"
                                        : "") +
               (options.force ? ", current ones too" : ""));
    }
    inform("report: " + (toStdout ? "standard output, at the end" : reportPath));
    if (!fleet.stepLogDir.empty()) inform("step logs: " + fleet.stepLogDir);

    const char* term = std::getenv("TERM");
    const bool terminal =
        isatty(STDERR_FILENO) && term != nullptr && std::string(term) != "dumb";
    winsize size{};
    if (!terminal || ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0) {
        size.ws_row = 24;
        size.ws_col = 80;
    }
    upgrade::RolloutObserver silent;
    std::unique_ptr<cli::ProgressView> view;
    if (!options.quiet)
        view = std::make_unique<cli::ProgressView>(stderr, options.devices, terminal, size.ws_row,
                                                   size.ws_col);
    upgrade::Rollout run(options.devices, fleet,
                         view ? static_cast<upgrade::RolloutObserver&>(*view) : silent);
    signals.onStop([&run, &options](int) {
        if (!options.quiet)
            say(options.dryRun ? "stopping: devices not started yet are not checked"
                               : "stopping: devices not started yet are not upgraded");
        run.cancel();
    });
    const std::vector<upgrade::DeviceReport> rows = run.run();
    signals.onStop({});
    if (view) view->close();

    printEnd(options, rows, reportText, signals.caught());
    if (signals.caught() != 0) return 128 + signals.caught();
    const cli::Counts counts = cli::countRows(rows);
    if (options.dryRun) return counts.failed + counts.notStarted == 0 ? 0 : 1;
    return counts.upgraded + counts.current == rows.size() ? 0 : 1;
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
            std::printf("quelvard-cli %s\ncarries firmware %s (RX350), %s (RX210)\n", QV_VERSION,
                        text::escaped(upgrade::carriedVersion(upgrade::Generation::Rx350)).c_str(),
                        text::escaped(upgrade::carriedVersion(upgrade::Generation::Rx210)).c_str());
            return 0;
        case cli::Command::Search:
            return runSearch(options);
        default:
            break;
    }

    // The whole list before the password: a wrong line costs no typing.
    if (!cli::loadDevices(&options, STDIN_FILENO, &error)) {
        say(error);
        return 2;
    }
    const std::vector<std::string>& lists = options.deviceFiles;
    const bool listOnStdin = std::find(lists.begin(), lists.end(), "-") != lists.end();

    SignalWatcher signals;
    std::string password;
    const char* fromEnvironment = std::getenv("QUELVARD_PASSWORD");
    // With the list piped in, a technician's terminal is standard error's.
    const bool atTerminal = isatty(STDIN_FILENO) || (listOnStdin && isatty(STDERR_FILENO));
    if (!cli::hasPasswordSource(options, fromEnvironment) && atTerminal) {
        // Asked, never echoed; a stop while asking gives the terminal its echo back.
        cli::HiddenInput input(listOnStdin);
        if (input.ok()) {
            signals.onStop([&input](int signal) {
                input.restore();
                (void)!write(STDERR_FILENO, "\n", 1);
                _exit(128 + signal);
            });
            const int typed = input.ask(cli::kPasswordPrompt, &password, &error);
            signals.onStop({});
            if (!typed) {
                say(error);
                return 2;
            }
        }
    }
    if (password.empty() &&
        !cli::choosePassword(options, fromEnvironment, &password, &error)) {
        say(error);
        return 2;
    }
    if (wxString(password.c_str(), wxConvLibc).empty()) {
        say("the password cannot be written in this locale's code page (LANG, LC_ALL)");
        return 2;
    }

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
