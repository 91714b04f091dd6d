// Shared by the engine's own files (engine.cpp, verify.cpp, install.cpp,
// return_check.cpp): not for views.
#pragma once

#include <mutex>

#include "payload/embedded.h"
#include "transfer/socket_limits.h"
#include "upgrade/engine.h"

namespace upgrade {

// Whether the run may move from one state to the other (engine.cpp).
bool allowedTransition(DeviceState from, DeviceState to);

// The firmware package of a generation, as the program carries it.
payload::EmbeddedItem packageFor(Generation generation);

// The sockets of a login the engine makes itself (not through a job),
// registered for cancel() while they live. Not registered when the engine
// is already cancelled.
class Engine::DirectSockets {
public:
    explicit DirectSockets(Engine& engine, Deadline deadline = kNoDeadline) : engine_(engine) {
        sockets.setLimits(engine.limits_.ftp);
        if (deadline != kNoDeadline) sockets.setDeadline(deadline);
        std::lock_guard<std::mutex> lock(engine_.mutex_);
        registered_ = !engine_.cancelled_;
        if (registered_) engine_.checkSockets_ = &sockets;
    }
    ~DirectSockets() {
        if (!registered_) return;
        std::lock_guard<std::mutex> lock(engine_.mutex_);
        engine_.checkSockets_ = nullptr;
    }
    DirectSockets(const DirectSockets&) = delete;
    DirectSockets& operator=(const DirectSockets&) = delete;
    bool registered() const { return registered_; }

    transfer::SocketOwner sockets;

private:
    Engine& engine_;
    bool registered_ = false;
};

}  // namespace upgrade
