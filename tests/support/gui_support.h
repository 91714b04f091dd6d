// Helpers for tests that drive real windows under Xvfb, in a process whose
// main is gui_test_main.cpp (a running wxWidgets application). The helpers
// without a toolkit come with it.
#pragma once

#include <vector>

#include <wx/string.h>
#include <wx/window.h>

#include "tests/support/test_support.h"

namespace testsupport {

// Lets the toolkit process events for about `milliseconds`.
void pumpEvents(int milliseconds);

// Sends the button-clicked event that a user's click would send.
void click(wxWindow* button);

// Error-log messages captured since the last clear (the test main installs
// a log target that records instead of showing message boxes).
std::vector<wxString> capturedErrors();
void clearCapturedErrors();

}  // namespace testsupport
