// One full upgrade, phase by phase: the real main dialog (under Xvfb),
// driven in-process with the product's own polling values, against a
// simulated device on loopback that run.sh started with realistic knobs.
//
//   bench_upgrade --port N --log DEVICE_EVENT_LOG [--generation rx350|rx210]
//                 [--knobs "TEXT"] [--out FILE]
//
// Phase boundaries come from the tool's flushed trace lines, stamped as
// they arrive on a pipe (bench::StdoutTap); the status text and gauge1 are
// sampled as well, and the device's event log shows what the device did
// meanwhile. Each phase is set against the least time that the tool's own
// waits allow, where they set one.
#include <unistd.h>

#include <wx/app.h>
#include <wx/log.h>
#include <wx/timer.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "app/main_dialog.h"
#include "bench/bench_support.h"
#include "bench/toolkit.h"
#include "upgrade/engine.h"

namespace {

// Sends the button-clicked event that a user's click sends.
void click(wxWindow* button) {
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
}

void pumpEvents(int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        wxYield();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

struct Sample {
    double time;
    wxString status;
    int gauge1;
};

struct Phase {
    const char* name;
    double start;
    double end;
    double floorSeconds;
    const char* derivation;
};

// A phase whose least time does not follow from the tool's waits.
constexpr double kNoFloor = -1;

// Where the last column of the phase table starts.
constexpr int kDerivationColumn = 2 + 13 + 1 + 3 * (9 + 1);

std::string seconds(double value) { return bench::format("%6.2f s", value); }

std::string span(double from, double to) {
    return from > 0 && to > 0 ? seconds(to - from) : std::string("     -  ");
}

int run(const std::map<std::string, std::string>& options) {
    const std::string port = bench::option(options, "port");
    const std::string logPath = bench::option(options, "log");
    const std::string out = bench::option(options, "out");
    const bool secondGeneration = bench::option(options, "generation", "rx350") == "rx350";
    const std::string knobs = bench::option(options, "knobs");

    // A fresh working directory whose settings file names the device.
    bench::TempDir work("qv-bench-upgrade-");
    const std::string previous = std::filesystem::current_path().string();
    std::filesystem::current_path(work.path());
    {
        std::ofstream settings(work.path() + "/morvik_update.fc");
        settings << "[update_kesto]\nip_upgraded=127.0.0.1\nport_upgraded=" << port << "\n";
    }
    auto dialog = std::make_unique<Quelvardo_zuriDialog>(nullptr, wxID_ANY);
    dialog->Show();
    pumpEvents(300);

    std::vector<Sample> samples;
    wxTimer watcher;
    watcher.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        const wxString status = dialog->statusLabel->GetLabel();
        const int gauge = dialog->gauge1->GetValue();
        if (samples.empty() || samples.back().status != status || samples.back().gauge1 != gauge)
            samples.push_back({bench::wallSeconds(), status, gauge});
    });
    watcher.Start(50);

    bench::StdoutTap tap;
    const double verifyStart = bench::wallSeconds();
    click(dialog->verifyButton);
    while (dialog->engineBusy()) pumpEvents(10);  // the engine works on a worker thread
    const double verifyEnd = bench::wallSeconds();
    const wxString verdict = dialog->verifyButton->GetLabel();
    const wxString expected = secondGeneration ? "Found RX350" : "Found RX210";
    if (verdict != expected) {
        tap.stop();
        std::cerr << "bench_upgrade: verification ended with \"" << verdict.utf8_str()
                  << "\", expected \"" << expected.utf8_str() << "\"\n";
        std::filesystem::current_path(previous);
        return 1;
    }

    const double sendStart = bench::wallSeconds();
    click(dialog->sendFirmwareButton);
    while (dialog->engineBusy()) pumpEvents(10);
    const double sendEnd = bench::wallSeconds();
    watcher.Stop();
    tap.stop();
    std::fputs(tap.text().c_str(), stdout);  // the tool's trace, kept for a look afterwards
    const wxString finalStatus = dialog->statusLabel->GetLabel();
    const int finalGauge = dialog->gauge1->GetValue();
    std::filesystem::current_path(previous);

    // Boundaries from the flushed trace lines of the upgrade.
    const double scriptEnd = secondGeneration ? tap.timeOf("FATTO\n\n Invio il Firmware") : sendStart;
    const double packageEnd = tap.timeOf("FATTO\n\nInserisco il file go...");
    const double archiveEnd = tap.timeOf("\nWriting firmware... 250  secs");
    const double doneEnd = tap.timeOf("FATTO\n\nInvio il reset...");

    // The device reboots 0.3 s after the reset request is stored.
    std::vector<bench::DeviceEvent> events;
    for (int i = 0; i < 150; ++i) {
        events = bench::readDeviceLog(logPath);
        if (bench::firstEvent(events, "REBOOT", "", sendStart) > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // Least times, from the dialog's pace: a wait ends the moment its job
    // does, so the tool itself adds no time to a job (verification's three
    // steps and the uploads have no floor of the tool's own: loopback and
    // the device set them, and no minimum is claimed). A polling search
    // lists at once, then every pollPauseMs, and pauses after the listing
    // that saw its name too; the reset's verdict comes resetPauseMs after
    // its upload started at the earliest.
    const upgrade::RunLimits& pace = upgrade::kDialogLimits;
    const double pollPause = pace.pollPauseMs / 1000.0;
    const double pauseAfterHit = pace.pauseAfterSeen ? pollPause : 0;
    std::vector<Phase> phases;
    phases.push_back({"verify", verifyStart, verifyEnd, kNoFloor,
                      secondGeneration
                          ? "none: direct check, 1 search job in /etc, the version read;\n"
                            "each wait ends with its job"
                          : "none: direct check, 2 search jobs in /etc, the version read;\n"
                            "each wait ends with its job"});
    if (secondGeneration)
        phases.push_back({"script", sendStart, scriptEnd, kNoFloor,
                          "none: the upload job, its wait ends with it"});
    phases.push_back({"package", scriptEnd, packageEnd, kNoFloor,
                      "none: the upload job, its wait ends with it"});
    phases.push_back({"archive wait", packageEnd, archiveEnd, pollPause + pauseAfterHit,
                      "the installer sleeps 2+2 s before it unpacks, so listing 1 (at 0 s)\n"
                      "misses; listing 2 (one pollPauseMs later) can hit, then the pause\n"
                      "after the hit; one more pause when kftpd, down from 2 s to 4 s +\n"
                      "its restart outage, misses listing 2"});
    phases.push_back({"done wait", archiveEnd, doneEnd, pauseAfterHit,
                      "listing 1 can hit at once, then the pause after the hit;\n"
                      "the device's unpacking sets the rest"});
    phases.push_back({"reset", doneEnd, sendEnd, pace.resetPauseMs / 1000.0,
                      "resetPauseMs after starting the reset upload"});

    std::string text = bench::format(
        "One full upgrade (%s, %s): the real dialog in-process under Xvfb,\n"
        "listings %d ms apart for %d s at most, a look every %d ms, waits end with their jobs;\n"
        "device on 127.0.0.1 with %s\n"
        "  %-13s %-9s %-9s %-9s %s\n",
        secondGeneration ? "RX350" : "RX210",
        finalStatus == "Firmware upgraded!" ? "ended \"Firmware upgraded!\"" : "FAILED",
        pace.pollPauseMs, pace.waitMs / 1000, pace.tickMs,
        knobs.empty() ? "its default knobs" : knobs.c_str(), "phase", "measured", "minimum",
        "excess", "how the minimum follows from the tool's waits");
    double total = 0, totalFloor = 0;
    for (const Phase& p : phases) {
        const bool known = p.start > 0 && p.end > 0;
        const bool floored = p.floorSeconds != kNoFloor;
        const double measured = known ? p.end - p.start : 0;
        total += measured;
        if (floored) totalFloor += p.floorSeconds;
        wxString derivation = p.derivation;
        derivation.Replace("\n", "\n" + wxString(' ', kDerivationColumn));
        text += bench::format("  %-13s %-9s %-9s %-9s %s\n", p.name,
                              known ? seconds(measured).c_str() : "    -",
                              floored ? seconds(p.floorSeconds).c_str() : "    -",
                              known && floored ? seconds(measured - p.floorSeconds).c_str() : "    -",
                              static_cast<const char*>(derivation.utf8_str()));
    }
    text += bench::format("  %-13s %-9s %-9s %-9s %s\n", "total", seconds(total).c_str(),
                          seconds(totalFloor).c_str(), seconds(total - totalFloor).c_str(),
                          "verify + \"Send firmware\" click; minimum: the phases that have one");

    // What the device did meanwhile, from its event log.
    const double triggerStored = bench::firstEvent(events, "STORED", " /tmp/KESTO_UPGRADE_go ", sendStart);
    const double hookStart = bench::firstEvent(events, "HOOK-START", "/bin/fwupgrade2", sendStart);
    const double ftpDown = bench::firstEvent(events, "FTP-DOWN", "kftpd-ended", hookStart);
    const double ftpUp = bench::firstEvent(events, "FTP-UP", "", ftpDown);
    const double hookEnd = bench::firstEvent(events, "HOOK-END", "/bin/fwupgrade2", hookStart);
    const double resetStored = bench::firstEvent(events, "STORED", " /tmp/reset ", sendStart);
    const double reboot = bench::firstEvent(events, "REBOOT", "", resetStored);
    const auto row = [&](const char* what, double from, double to) {
        text += bench::format("    %-58s %s\n", what, span(from, to).c_str());
    };
    text += "  the device meanwhile, from its event log:\n";
    row("trigger stored -> installer started", triggerStored, hookStart);
    row("installer started -> kftpd killed (its first 2 s sleep)", hookStart, ftpDown);
    row("kftpd down (second 2 s sleep, restart, restart outage)", ftpDown, ftpUp);
    row("kftpd back -> installer ended (unpacking at flash speed)", ftpUp, hookEnd);
    row("installer ended -> the tool saw the done marker", hookEnd, doneEnd);
    row("reset stored -> reboot", resetStored, reboot);
    text += bench::format("    listings the device answered: archive wait %d, done wait %d\n",
                          bench::countEvents(events, "CMD", " NLST", packageEnd, archiveEnd),
                          bench::countEvents(events, "CMD", " NLST", archiveEnd, doneEnd));
    if (finalGauge != 100) text += bench::format("  gauge1 ended at %d\n", finalGauge);
    bench::writeSection(out, text + "\n");

    // The status texts and gauge1 as sampled (every 50 ms while the GUI
    // processes events), for the record.
    std::cerr << "status samples (seconds after \"Send firmware\", gauge1, status):\n";
    for (const Sample& s : samples) {
        wxString status = s.status;
        status.Replace("\n", " / ");
        std::cerr << bench::format("  %7.2f %3d %s\n", s.time - sendStart, s.gauge1,
                                   static_cast<const char*>(status.utf8_str()));
    }

    dialog.reset();
    if (finalStatus != "Firmware upgraded!") {
        wxString shown = finalStatus;
        shown.Replace("\n", " / ");
        std::cerr << "bench_upgrade: the upgrade ended with \"" << shown.utf8_str()
                  << "\", not \"Firmware upgraded!\"; the phase table is incomplete\n";
        return 1;
    }
    return 0;
}

}  // namespace


int main(int argc, char** argv) {
    const auto options = bench::parseOptions(argc, argv);
    if (bench::option(options, "port").empty() || bench::option(options, "log").empty()) {
        std::cerr << "usage: bench_upgrade --port N --log DEVICE_EVENT_LOG [--generation rx350|rx210]\n";
        return 2;
    }
    return bench::runWithToolkit("bench_upgrade", argv[0], [&] { return run(options); });
}
