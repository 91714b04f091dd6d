// Helpers for tests that drive real windows under Xvfb and watch a
// process's own output.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <wx/string.h>
#include <wx/window.h>

namespace testsupport {

// Lets the toolkit process events for about `milliseconds`.
void pumpEvents(int milliseconds);

// Sends the button-clicked event that a user's click would send.
void click(wxWindow* button);

// Error-log messages captured since the last clear (the test main installs
// a log target that records instead of showing message boxes).
std::vector<wxString> capturedErrors();
void clearCapturedErrors();

// Runs `body` with the process's standard output (and, if asked, standard
// error) redirected to a file; returns what was written.
std::string captureStdout(const std::function<void()>& body);
std::string captureStderr(const std::function<void()>& body);

// A fresh temporary directory that becomes the working directory for the
// object's lifetime; removed (with its contents) afterwards.
class ScopedWorkDir {
public:
    ScopedWorkDir();
    ~ScopedWorkDir();
    ScopedWorkDir(const ScopedWorkDir&) = delete;
    ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string previous_;
    std::string path_;
};

// Whole-file helpers.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);  // true for a dangling link too

// Source and build directories of the project, for tests that start
// programs of the repo (the simulated device, the tool itself).
std::string sourceDir();
std::string binaryDir();

}  // namespace testsupport
