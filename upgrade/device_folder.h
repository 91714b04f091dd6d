// One engine's local files inside a rollout's work folder.
#pragma once

#include <string>

#include "upgrade/device_address.h"
#include "upgrade/engine.h"
#include "upgrade/work_folder.h"

namespace upgrade {

// A private folder for one engine: the staged upgrader script, the empty
// trigger and reset files, the package and the listing file. Removed with
// everything in it when the object goes.
class DeviceFolder {
public:
    DeviceFolder(const std::string& parent, const DeviceAddress& address);

    bool ok() const { return ok_; }
    WorkFiles files() const;

private:
    std::string file(const std::string& name) const { return folder_.path() + "/" + name; }
    bool empty(const std::string& name) const;

    WorkFolder folder_;
    bool ok_ = false;
};

}  // namespace upgrade
