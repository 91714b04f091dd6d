// The private temporary folder of one run: staged packages, the upgrader
// script, the trigger and reset files and the listings of its devices.
#pragma once

#include <string>

namespace upgrade {

// Made under $TMPDIR (an absolute path) or /tmp as
// "<prefix>-<pid>-XXXXXX", and removed with everything in it when the
// object goes. A run that was killed cannot remove its folder, so every
// new one first removes the folders of this kind whose process is gone
// (removeStale). Given a folder instead, it uses that one as it is (made
// if missing) and removes nothing.
class WorkFolder {
public:
    explicit WorkFolder(const std::string& prefix, const std::string& given = "");
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

    // The temporary folder the work folders go in.
    static std::string tempDir();
    // Removes the folders "quelvard-<word>-<pid>-XXXXXX" in dir that
    // belong to this user and whose process no longer runs; returns how
    // many. A process that still runs keeps its folder, whoever it is.
    static int removeStale(const std::string& dir);

private:
    std::string path_;
    bool own_ = false;
};

}  // namespace upgrade
