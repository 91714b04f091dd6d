// quelvard-fleet: the fleet window as a program of its own. It reads no
// command line; the password is typed in the window (see the manual).
#include <ftplib.h>
#include <wx/app.h>

#include <cstdio>

#include "fleet/fleet_window.h"
#include "transfer/socket_limits.h"

namespace {

// A toolkit assertion is reported on standard error, never shown to the
// technician as a developer's message box.
void reportAssert(const wxString& file, int line, const wxString& /*func*/, const wxString& cond,
                  const wxString& msg) {
    std::fprintf(stderr, "internal check failed at %s:%d: %s %s\n",
                 static_cast<const char*>(file.utf8_str()), line,
                 static_cast<const char*>(cond.utf8_str()),
                 static_cast<const char*>(msg.utf8_str()));
}

}  // namespace

class FleetApp : public wxApp {
public:
    // Before the toolkit starts: a device must never be able to hold a row
    // for ever, and a build that cannot promise it does not run.
    bool Initialize(int& argc, wxChar** argv) override {
        transfer::requireSocketLimits("quelvard-fleet");
        return wxApp::Initialize(argc, argv);
    }

    // The base implementation is not called, so no command line is parsed.
    bool OnInit() override {
        wxSetAssertHandler(reportAssert);
        FtpInit();
        // The toolkit owns the frame and deletes it once it is closed.
        auto* window = new fleet::FleetWindow(nullptr);
        SetTopWindow(window);
        window->Show();
        return true;
    }
};

wxIMPLEMENT_APP(FleetApp);
