// A main dialog in a fresh working directory, pointed at a simulated
// device on loopback through the settings file, as a technician's site
// would have it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/main_dialog.h"
#include "tests/support/gui_support.h"
#include "tests/support/device_support.h"

namespace upgradetest {

const wxColour kRed(255, 0, 0);
const wxColour kGreen(0, 255, 0);

std::string embedded(bool secondGeneration);

class DialogFixture : public ::testing::Test {
protected:
    // Starts the simulated device with these options.
    void startDevice(const std::vector<std::string>& options);
    // Builds the dialog; the settings file names 127.0.0.1 and port.
    void openDialog(const std::string& port);
    void openDialogOnDevice() { openDialog(device->portText()); }

    // Clicks a button and waits until the dialog shows the step's outcome;
    // returns what was printed on standard output meanwhile.
    std::string click(wxWindow* button);
    // Lets the dialog run (timers, the engine's reports) until the engine
    // is idle, or for at most ms when ms is given.
    void waitForEngine(int ms = -1);

    Quelvardo_zuriDialog& d() { return *dialog; }

    testsupport::ScopedWorkDir dir;
    std::unique_ptr<transfertest::SimDevice> device;
    std::unique_ptr<Quelvardo_zuriDialog> dialog;
};

// Forwards the first connection made to it to target and refuses every
// later one: a device that answers the direct check and is gone afterwards.
class OneConnectionProxy {
public:
    explicit OneConnectionProxy(int targetPort);
    ~OneConnectionProxy();
    int port() const { return port_; }

private:
    void run(int targetPort);
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A loopback port with nothing listening on it.
int closedPort();

}  // namespace upgradetest
