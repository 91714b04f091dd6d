// The rollout's scheduler: worker threads take the devices in order, the
// gate holds later devices back behind the canaries and stops the run at
// the failure limit, and each row reaches the report as its device ends.
#include "upgrade/rollout.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "upgrade/device_run.h"
#include "upgrade/rollout_gate.h"
#include "upgrade/work_folder.h"

namespace upgrade {

struct Rollout::Impl {
    Impl(std::vector<DeviceAddress> list, RolloutOptions opts, RolloutObserver& obs)
        : devices(std::move(list)),
          options(std::move(opts)),
          observer(obs),
          gate(devices.size(), options.canary, options.maxFailures) {}

    void worker();
    void end(std::size_t index, DeviceReport row, bool ran);
    DeviceReport failedAtOnce(const DeviceAddress& device, const std::string& why) const {
        DeviceReport row;
        row.address = device;
        row.detail = why;
        row.neverStarted = true;
        row.started = row.endedAt = std::chrono::system_clock::now();
        return row;
    }

    const std::vector<DeviceAddress> devices;
    const RolloutOptions options;
    RolloutObserver& observer;
    std::string workDir;
    std::unique_ptr<CsvReport> report;
    LiveEngines live;

    std::mutex mutex;
    std::condition_variable changed;  // a device ended, or the run was cancelled
    std::size_t next = 0;
    RolloutGate gate;
    bool cancelled = false;
    bool started = false;
    std::vector<bool> twice;  // a later entry of a device already listed
    std::vector<DeviceReport> rows;
};

Rollout::Rollout(std::vector<DeviceAddress> devices, RolloutOptions options,
                 RolloutObserver& observer)
    : impl_(std::make_unique<Impl>(std::move(devices), std::move(options), observer)) {}

Rollout::~Rollout() = default;

void Rollout::cancel() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->cancelled = true;
    }
    impl_->live.cancelAll();
    impl_->changed.notify_all();
}

std::vector<DeviceReport> Rollout::run() {
    Impl& d = *impl_;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.started) return d.rows;
        d.started = true;
    }
    WorkFolder folder("quelvard-run", d.options.workDir);
    d.workDir = folder.path();
    if (!d.options.stepLogDir.empty()) {
        std::error_code ignored;  // without the folder the run goes on, without step logs
        std::filesystem::create_directories(d.options.stepLogDir, ignored);
    }
    if (!d.options.reportPath.empty()) d.report = std::make_unique<CsvReport>(d.options.reportPath);

    d.rows.resize(d.devices.size());
    d.twice.assign(d.devices.size(), false);
    std::set<std::pair<std::string, std::string>> seen;
    for (std::size_t i = 0; i < d.devices.size(); ++i)
        d.twice[i] = !seen.insert({d.devices[i].host, d.devices[i].port}).second;

    const std::size_t workers =
        std::min<std::size_t>(std::max(d.options.parallel, 1), d.devices.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < workers; ++i) threads.emplace_back([&d] { d.worker(); });
    for (std::thread& t : threads) t.join();
    // Rows came as their devices ended; the report a person reads lists
    // them as they were given. Should that fail, the rows as they came stay.
    if (d.report && d.report->ok()) {
        d.report.reset();
        replaceCsvReport(d.options.reportPath, d.rows);
    }
    d.report.reset();
    return d.rows;
}

void Rollout::Impl::worker() {
    for (;;) {
        std::size_t index;
        std::string notStarted;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // A device after the canaries waits until every canary has ended.
            changed.wait(lock, [this] {
                return next >= devices.size() || cancelled || gate.mayDecide(next);
            });
            if (next >= devices.size()) return;
            index = next++;
            notStarted = cancelled ? "cancelled" : gate.stopReason();
        }
        const DeviceAddress& device = devices[index];
        if (twice[index]) {
            end(index, failedAtOnce(device, "given twice"), false);
        } else if (!notStarted.empty()) {
            end(index, failedAtOnce(device, "not started: " + notStarted), false);
        } else {
            end(index, runDevice(device, options, workDir, observer, live), true);
        }
    }
}

void Rollout::Impl::end(std::size_t index, DeviceReport row, bool ran) {
    if (report) report->append(row);
    {
        std::lock_guard<std::mutex> lock(mutex);
        rows[index] = row;
        gate.ended(index, row.address.text(), ran, row.succeeded());
    }
    changed.notify_all();
    observer.deviceEnded(row);
}

}  // namespace upgrade
