// The upgrade engine's reports, shown on the main dialog.
#pragma once

#include <cstdio>
#include <string>

#include "app/main_dialog.h"
#include "ui/window_link.h"
#include "upgrade/engine.h"

// Forwards the engine's reports to the dialog's controls on the GUI thread.
// detach() (by the dialog, before it goes) makes every later report a no-op.
class DialogReporter : public upgrade::Observer {
public:
    explicit DialogReporter(Quelvardo_zuriDialog* dialog) : link_(dialog) {}

    void detach() { link_.detach(); }

    template <typename Change>
    void post(Change change) {
        link_.post(change);
    }

    // The dialog's own words and gauges for where the upgrade stands.
    void progress(const upgrade::Progress& now) override {
        const wxString text = statusText(now);
        const int overall = now.percent;
        const int beat = now.beat;
        post([text, overall, beat](Quelvardo_zuriDialog& d) {
            if (!text.empty()) d.statusLabel->SetLabel(text);
            d.gauge1->SetValue(overall);
            d.gauge2->SetValue(beat);
        });
        // The counted waits restate their counter on standard output too.
        if (now.secondsWaited >= 0 && now.phase == upgrade::Phase::WaitingArchive)
            printTrace(wxString::Format("\nCheck presence KESTO_UPGRADE.tar ... %d  secs",
                                        kArchiveCounter - now.secondsWaited));
        if (now.secondsWaited >= 0 && now.phase == upgrade::Phase::WaitingDone)
            printTrace(wxString::Format("\nWriting firmware... %d  secs",
                                        kDoneCounter - now.secondsWaited));
    }
    void upgradeFailed(upgrade::UpgradeOutcome, upgrade::FailedStep step) override {
        const wxString words = stepWords(step);
        const wxString text =
            words.empty() ? wxString("Firmware upgrade error!") : "Firmware upgrade error!\n" + words;
        post([text](Quelvardo_zuriDialog& d) { d.statusLabel->SetLabel(text); });
    }

    // The status line for a moment of the upgrade; "" keeps the one shown.
    // The counters count down from the dialog's own starting values, one a
    // second.
    static wxString statusText(const upgrade::Progress& now) {
        using upgrade::Phase;
        switch (now.phase) {
            case Phase::SendingScript: return now.uploading ? "Sending Upgrader" : "Sending firmware";
            case Phase::SendingPackage: return "Sending firmware";
            case Phase::WaitingArchive:
                return now.secondsWaited < 0 ? wxString()
                                             : wxString::Format("Sending start command... %i secs",
                                                                kArchiveCounter - now.secondsWaited);
            case Phase::WaitingDone:
                return now.secondsWaited < 0 ? wxString()
                                             : wxString::Format("Writing firmware... %i secs",
                                                                kDoneCounter - now.secondsWaited);
            case Phase::Resetting: return now.uploading ? "Sending reset command" : "Sendig reset command";
            case Phase::Finished: return "Firmware upgraded!";
            default: return wxString();
        }
    }
    static wxString stepWords(upgrade::FailedStep step) {
        using upgrade::FailedStep;
        switch (step) {
            case FailedStep::Unnamed: return wxString();
            case FailedStep::UpgraderChanged:
                return "The upgrader file on this computer changed; start the tool again";
            case FailedStep::PackageChanged:
                return "The firmware package on this computer changed; verify again";
            case FailedStep::UpgraderMode: return "The upgrader's mode was refused";
            case FailedStep::Upgrader: return "The upgrader was not accepted";
            case FailedStep::Package: return "The firmware package was not accepted";
            case FailedStep::MarkerRefused: return "The device refused to remove an old done marker";
            case FailedStep::MarkerUnanswered: return "The device stopped answering";
            case FailedStep::Trigger: return "The device refused the start command";
            case FailedStep::Reset: return "The reset request was not accepted";
        }
        return wxString();
    }

    void trace(const std::string& text) override {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    }

private:
    // Where the dialog's counters start: the archive wait's and the done wait's.
    static constexpr int kArchiveCounter = 40;
    static constexpr int kDoneCounter = 250;

    static void printTrace(const wxString& line) {
        std::fputs(line.utf8_str(), stdout);
        std::fflush(stdout);
    }

    WindowLink<Quelvardo_zuriDialog> link_;
};
