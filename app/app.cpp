// Application entry: one modal run of the main dialog, then exit with -1.
#include <wx/app.h>

#include "app/main_dialog.h"
#include "transfer/socket_limits.h"

#include <cstdio>

namespace {

// A toolkit assertion (for instance wxFileConfig meeting a damaged settings
// file) is reported on standard error instead of stopping the technician
// with a developer's message box.
void reportAssert(const wxString& file, int line, const wxString& /*func*/,
                  const wxString& cond, const wxString& msg) {
    std::fprintf(stderr, "internal check failed at %s:%d: %s %s\n",
                 static_cast<const char*>(file.utf8_str()), line,
                 static_cast<const char*>(cond.utf8_str()),
                 static_cast<const char*>(msg.utf8_str()));
}

}  // namespace

class Quelvardo_zuriApp : public wxApp {
public:
    // Before the toolkit starts: a device must never be able to hold the
    // dialog for ever, and a build that cannot promise it does not run.
    bool Initialize(int& argc, wxChar** argv) override {
        transfer::requireSocketLimits("quelvard");
        return wxApp::Initialize(argc, argv);
    }

    // The base implementation is not called, so no command line is parsed.
    bool OnInit() override {
        wxSetAssertHandler(reportAssert);
        Quelvardo_zuriDialog dialog(nullptr, wxID_ANY);
        SetTopWindow(&dialog);
        dialog.ShowModal();
        return false;  // no main loop: wxEntry returns -1
    }
};

wxIMPLEMENT_APP(Quelvardo_zuriApp);
