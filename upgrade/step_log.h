// One device's step log.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "upgrade/device_address.h"

namespace upgrade {

// "<stepLogDir>/<stepLogName()>": a time-stamped line per step, flushed as it
// is written, so a run that is killed leaves every line up to that moment.
class StepLog {
public:
    // Appends to the file (made if missing); none when dir is empty or the
    // file cannot be opened: the run goes on without it.
    StepLog(const std::string& dir, const DeviceAddress& device);
    // Writes "<time> <text>" and flushes it.
    void line(const std::string& text);

private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::mutex mutex_;
    std::unique_ptr<std::FILE, Closer> file_;
};

}  // namespace upgrade
