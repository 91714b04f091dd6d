/*
 * Keeps a short text per device in a file named by host and port, which remember() replaces
 * through a side file, recall() reads back and forget() deletes, all three doing nothing when dir_
 * is empty.
 */
#include "upgrade/version_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace upgrade {

namespace {

// A version line is short; anything longer was not written by us.
constexpr std::size_t kMaxKept = 256;

}  // namespace

std::string VersionMemory::pathOf(const DeviceAddress& device) const {
    return dir_ + "/" + device.host + "_" + device.port;
}

int VersionMemory::remember(const DeviceAddress& device, const std::string& version) const {
    if (dir_.empty() || version.empty()) return 0;
    std::error_code error;
    std::filesystem::create_directories(dir_, error);
    if (error) return 0;
    const std::string path = pathOf(device);
    const std::string fresh = path + ".new";
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    const std::string kept = version.substr(0, kMaxKept);
    const bool written = ::write(fd, kept.data(), kept.size()) == static_cast<ssize_t>(kept.size());
    // Flushed before the rename, so that after a power cut the final name does not stand for data
    // that never reached the disk.
    const bool synced = ::fdatasync(fd) == 0;
    ::close(fd);
    // Until the rename succeeds, an earlier version stays readable under the final name.
    if (!written || !synced || std::rename(fresh.c_str(), path.c_str()) != 0) {
        ::unlink(fresh.c_str());
        return 0;
    }
    return 1;
}

std::string VersionMemory::recall(const DeviceAddress& device) const {
    if (dir_.empty()) return "";
    const int fd = ::open(pathOf(device).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "";
    char buffer[kMaxKept];
    // No terminator is stored, so the byte count sets the length; an empty file reads as none
    // kept.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
}

void VersionMemory::forget(const DeviceAddress& device) const {
    if (!dir_.empty()) ::unlink(pathOf(device).c_str());
}

}  // namespace upgrade
