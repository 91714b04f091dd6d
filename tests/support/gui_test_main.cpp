// GoogleTest main for tests that need a running wxWidgets application:
// it initialises the toolkit (under Xvfb in CI and locally), installs a
// log target that records errors instead of showing message boxes, and
// then runs the tests on the GUI thread.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <mutex>

#include "tests/support/gui_support.h"

namespace testsupport {
namespace {

std::mutex logMutex;
std::vector<wxString> errors;

class RecordingLog : public wxLog {
protected:
    void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override {
        if (level <= wxLOG_Warning) {
            std::lock_guard<std::mutex> lock(logMutex);
            errors.push_back(msg);
        }
    }
};

}  // namespace

std::vector<wxString> capturedErrors() {
    std::lock_guard<std::mutex> lock(logMutex);
    return errors;
}

void clearCapturedErrors() {
    std::lock_guard<std::mutex> lock(logMutex);
    errors.clear();
}

}  // namespace testsupport

namespace {

// Toolkit assertions are printed, never shown as a blocking message box.
void printAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                 const wxString& msg) {
    fprintf(stderr, "wx assertion %s:%d %s: %s %s\n", static_cast<const char*>(file.utf8_str()),
            line, static_cast<const char*>(func.utf8_str()),
            static_cast<const char*>(cond.utf8_str()), static_cast<const char*>(msg.utf8_str()));
}

class TestApp : public wxApp {
public:
    bool OnInit() override { return true; }
};
}  // namespace

wxIMPLEMENT_APP_NO_MAIN(TestApp);

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (CTest's discovery at build time) needs no display.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    wxSetAssertHandler(printAssert);
    wxApp::SetInstance(new TestApp);
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
        fprintf(stderr, "cannot start the toolkit (is DISPLAY set? run under xvfb-run)\n");
        return 2;
    }
    delete wxLog::SetActiveTarget(new testsupport::RecordingLog);
    const int result = RUN_ALL_TESTS();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}
