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

    void status(const wxString& text) override {
        post([text](Quelvardo_zuriDialog& d) { d.statusLabel->SetLabel(text); });
    }
    void overall(int percent) override {
        post([percent](Quelvardo_zuriDialog& d) { d.gauge1->SetValue(percent); });
    }
    void activity(int value) override {
        post([value](Quelvardo_zuriDialog& d) { d.gauge2->SetValue(value); });
    }
    void trace(const std::string& text) override {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    }

private:
    WindowLink<Quelvardo_zuriDialog> link_;
};
