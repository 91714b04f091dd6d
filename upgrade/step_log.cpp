#include "upgrade/step_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "text/device_text.h"
#include "upgrade/run_paths.h"

namespace upgrade {

StepLog::StepLog(const std::string& dir, const DeviceAddress& device) {
    if (dir.empty()) return;
    const std::string path = dir + "/" + stepLogName(device.host, device.port);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return;
    file_.reset(::fdopen(fd, "a"));
    if (!file_) ::close(fd);
}

void StepLog::line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_) return;
    // Lines hold what devices sent (versions, the reasons that quote them):
    // escaped, one line stays one line.
    std::fprintf(file_.get(), "%s %s\n",
                 isoTime(std::chrono::system_clock::now(), true).c_str(),
                 text::escaped(text).c_str());
    std::fflush(file_.get());
}

}  // namespace upgrade
