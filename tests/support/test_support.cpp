#include "tests/support/test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <wx/app.h>
#include <wx/event.h>
#include <wx/utils.h>

#ifndef QV_SOURCE_DIR
#define QV_SOURCE_DIR ""
#define QV_BINARY_DIR ""
#endif

namespace testsupport {

void pumpEvents(int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    do {
        if (wxTheApp != nullptr) {
            while (wxTheApp->Pending()) wxTheApp->Dispatch();
            wxTheApp->ProcessPendingEvents();  // CallAfter and queued events
            wxTheApp->ProcessIdle();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < end);
}

void click(wxWindow* button) {
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
}

namespace {

std::string captureFd(int fd, FILE* stream, const std::function<void()>& body) {
    fflush(stream);
    char name[] = "/tmp/qv-capture-XXXXXX";
    const int tmp = mkstemp(name);
    if (tmp < 0) throw std::runtime_error("mkstemp failed");
    const int saved = dup(fd);
    dup2(tmp, fd);
    try {
        body();
    } catch (...) {
        fflush(stream);
        dup2(saved, fd);
        close(saved);
        close(tmp);
        unlink(name);
        throw;
    }
    fflush(stream);
    dup2(saved, fd);
    close(saved);
    close(tmp);
    std::string text = readFile(name);
    unlink(name);
    return text;
}

}  // namespace

std::string captureStdout(const std::function<void()>& body) {
    return captureFd(STDOUT_FILENO, stdout, body);
}

std::string captureStderr(const std::function<void()>& body) {
    return captureFd(STDERR_FILENO, stderr, body);
}

ScopedWorkDir::ScopedWorkDir() {
    previous_ = std::filesystem::current_path().string();
    char pattern[] = "/tmp/qv-work-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    std::filesystem::current_path(path_);
}

ScopedWorkDir::~ScopedWorkDir() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    // Restore write permission a test may have taken away, then remove.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool fileExists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

std::string sourceDir() { return QV_SOURCE_DIR; }
std::string binaryDir() { return QV_BINARY_DIR; }

}  // namespace testsupport
