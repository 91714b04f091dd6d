// One device's part of a rollout, from verification to the proof after its
// restart; and verification alone, for a view that only asks.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "upgrade/device_report.h"
#include "upgrade/engine.h"
#include "upgrade/rollout.h"

namespace upgrade {

// The engines a rollout's cancel() reaches. Once cancelled, no engine is
// let in.
class LiveEngines {
public:
    // false (the engine is not listed) once cancelAll() has run.
    bool enter(Engine& engine);
    void leave(Engine& engine);
    void cancelAll();

private:
    std::mutex mutex_;
    bool cancelled_ = false;
    std::vector<Engine*> engines_;
};

// Verifies the device, looks in its "/tmp" when the plan needs it, and
// then, as the plan says, upgrades it (or only sends the reset) and proves
// its restart (upgrade/README.md, "Many devices"). Its engine works in a
// folder of its own under workDir and is listed in `live` while it runs.
// Reports to observer's progress(); the row is returned, not reported.
DeviceReport runDevice(const DeviceAddress& device, const RolloutOptions& options,
                       const std::string& workDir, RolloutObserver& observer, LiveEngines& live);

// Verification alone (login, generation marker, version), with local files
// of its own in a private folder under workDir (an existing folder, never
// made here; "" for one under the temporary folder) removed afterwards.
// Safe to call for several devices at once from different threads.
// *firmware (when given) gets the device's firmware version ("" none);
// *usedFactory (when given) whether only the factory password got in.
VerifyOutcome verifyDevice(const DeviceAddress& device, const std::string& password,
                           const std::string& workDir, std::string* firmware = nullptr,
                           bool* usedFactory = nullptr);

}  // namespace upgrade
