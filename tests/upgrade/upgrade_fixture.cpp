/*
 * Drives the dialog against loopback sockets. A test that needs a device starts it first, because
 * its port goes into the settings file that is written before the dialog is constructed. Each
 * click then pumps the toolkit's events until the engine is idle, so the test can check the
 * outcome right after it. Two helpers supply failing networks: a port that nobody listens on, and
 * a proxy whose own thread forwards one connection and closes its listener. That thread shares the
 * listener and a stop flag with its owner.
 */
#include "tests/upgrade/upgrade_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <wx/app.h>

#include <chrono>
#include <thread>

#include "payload/embedded.h"

namespace upgradetest {

std::string embedded(bool secondGeneration) {
    const payload::EmbeddedItem item =
        secondGeneration ? payload::firmwarePackage2() : payload::firmwarePackage1();
    // The size is passed along because a package is binary: a zero byte inside it must not end the
    // string.
    return std::string(reinterpret_cast<const char*>(item.data), item.size);
}

void DialogFixture::startDevice(const std::vector<std::string>& options) {
    device = std::make_unique<transfertest::SimDevice>(options);
    ASSERT_TRUE(device->ready()) << "the simulated device did not start";
}

void DialogFixture::openDialog(const std::string& port) {
    testsupport::writeFile(dir.file("morvik_update.fc"),
                           "[update_kesto]\nip_upgraded=127.0.0.1\nport_upgraded=" + port + "\n");
    dialog = std::make_unique<Quelvardo_zuriDialog>(nullptr, wxID_ANY);
}

std::string DialogFixture::click(wxWindow* button) {
    // The capture spans the wait as well as the click, since the engine can still print after the
    // click itself has returned.
    return testsupport::captureStdout([&] {
        testsupport::click(button);
        waitForEngine();
    });
}

void DialogFixture::waitForEngine(int ms) {
    // The engine runs on a worker thread; a step is over when the dialog
    // has shown its outcome. The toolkit's yield runs timers and the
    // engine's reports (CallAfter) alike.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (dialog && dialog->engineBusy()) {
        wxTheApp->Yield(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Tested after the yield, so ms = 0 still gives one round of events and 20 gives about
        // two. With the default -1 the deadline is already past, and only the sign check keeps the
        // loop waiting.
        if (ms >= 0 && std::chrono::steady_clock::now() >= end) break;
    }
    // Idle time, as the dialog's event loop has it: the error log passes on
    // what the worker thread logged.
    wxTheApp->ProcessIdle();
}

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

}  // namespace

// Port 0 lets the kernel pick a free port, which is read back while the socket still holds it. The
// socket never listens and is closed before the port is returned.
int closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int port = boundPort(fd);
    close(fd);
    return port;
}

OneConnectionProxy::OneConnectionProxy(int targetPort) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 4);
    port_ = boundPort(listener_);
    // The thread starts last, when listener_ and port_ are set: run() polls the one, and port()
    // may be called as soon as the constructor returns.
    thread_ = std::thread([this, targetPort] { run(targetPort); });
}

OneConnectionProxy::~OneConnectionProxy() {
    // Each poll in run() times out after 100 ms, so an idle thread soon sees the flag. The join
    // must come before listener_ is read, because run() closes it and sets it to -1 after the
    // first accept.
    stop_ = true;
    thread_.join();
    if (listener_ >= 0) close(listener_);
}

void OneConnectionProxy::run(int targetPort) {
    pollfd waiting{listener_, POLLIN, 0};
    while (!stop_ && poll(&waiting, 1, 100) == 0) {
    }
    if (stop_) return;
    const int client = accept(listener_, nullptr, nullptr);
    close(listener_);  // from now on, connections are refused
    listener_ = -1;
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in target = loopback(targetPort);
    if (client < 0 || connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        if (client >= 0) close(client);
        close(server);
        return;
    }
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buffer[4096];
    while (!stop_) {
        if (poll(ends, 2, 100) <= 0) continue;
        bool closed = false;
        for (int i = 0; i < 2; ++i) {
            if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(ends[i].fd, buffer, sizeof buffer);
            // What one end sends goes to the other: index 0 writes to 1, and 1 to 0. End of file,
            // an error or a short write ends the forwarding for both.
            if (n <= 0 || write(ends[1 - i].fd, buffer, static_cast<size_t>(n)) != n) closed = true;
        }
        if (closed) break;
    }
    close(client);
    close(server);
}

}  // namespace upgradetest
