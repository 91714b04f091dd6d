/*
 * Runs a callback between wxWidgets' manual start and cleanup without entering the main loop, so
 * events wait until the callback pumps them.
 */
#include "bench/toolkit.h"

#include <iostream>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

namespace bench {
namespace {

class BenchApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

}  // namespace

int runWithToolkit(const char* program, char* argv0, const std::function<int()>& body) {
    wxApp::SetInstance(new BenchApp);
    int toolkitArgc = 1;
    // Passes only the program name, keeping the benchmark's own options from the toolkit.
    char* toolkitArgv[] = {argv0, nullptr};
    if (!wxEntryStart(toolkitArgc, toolkitArgv) || !wxTheApp->CallOnInit()) {
        std::cerr << program << ": cannot start the toolkit (is DISPLAY set?)\n";
        return 2;
    }
    // SetActiveTarget hands back the previous target, which the caller must delete.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    const int status = body();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return status;
}

}  // namespace bench
