/*
 * Creates one device's script and two empty files in its own folder; ok_ turns true only when all
 * succeed.
 */
#include "upgrade/device_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include "payload/staging.h"
#include "upgrade/device_protocol.h"

namespace upgrade {

// The port in the name separates devices sharing a host.
DeviceFolder::DeviceFolder(const std::string& parent, const DeviceAddress& address)
    : folder_(WorkFolder::inside(parent, address.host + "_" + address.port)) {
    if (!folder_.ok()) return;
    ok_ = payload::stageItem(file(protocol::kUpgraderScript), payload::upgraderScript()) &&
          empty(protocol::kTrigger) && empty(protocol::kReset);
}

WorkFiles DeviceFolder::files() const {
    // Package and listing are only named here, not created.
    return {wxString(folder_.path()), wxString(file(protocol::kPackage)), wxString(file("listing"))};
}

bool DeviceFolder::empty(const std::string& name) const {
    // O_NOFOLLOW makes this fail on a symbolic link.
    const int fd =
        ::open(file(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace upgrade
