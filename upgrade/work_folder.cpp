/*
 * Gives a run its temporary folder and clears those left by dead processes. The folder's name
 * carries the pid of its maker: the constructor writes it there, and removeStale() reads it back
 * through folderOwner() to ask whether that process still runs. The destructor deletes only a
 * folder the constructor made under tempDir().
 */
#include "upgrade/work_folder.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace upgrade {

namespace {

// The pid in "quelvard-<word>-<pid>-XXXXXX", or 0 when name is not one of
// ours.
pid_t folderOwner(const std::string& name) {
    // For "quelvard-run-4321-a1B2c3" the word ends at 12 and the pid at 17; 24 - 18 leaves six
    // characters, so 4321 is returned.
    static const std::string kStart = "quelvard-";
    if (name.compare(0, kStart.size(), kStart) != 0) return 0;
    std::size_t at = kStart.size();
    const std::size_t wordEnd = name.find('-', at);
    if (wordEnd == std::string::npos || wordEnd == at) return 0;
    for (std::size_t i = at; i < wordEnd; ++i)
        if (!std::islower(static_cast<unsigned char>(name[i]))) return 0;
    at = wordEnd + 1;
    const std::size_t pidEnd = name.find('-', at);
    // Nine digits at most, so the number fits a 32-bit pid_t.
    if (pidEnd == std::string::npos || pidEnd == at || pidEnd - at > 9) return 0;
    long pid = 0;
    for (std::size_t i = at; i < pidEnd; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return 0;
        pid = pid * 10 + (name[i] - '0');
    }
    if (name.size() - (pidEnd + 1) != 6) return 0;  // mkdtemp's six characters
    return static_cast<pid_t>(pid);
}

bool running(pid_t pid) {
    // Signal 0 only tests for the process; a refusal such as EPERM means it exists, so only ESRCH
    // counts as gone.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace

std::string WorkFolder::tempDir() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
}

int WorkFolder::removeStale(const std::string& dir) {
    int removed = 0;
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const pid_t pid = folderOwner(name);
        // This process may hold another work folder that is still in use.
        if (pid <= 0 || pid == ::getpid()) continue;
        struct stat info {};
        // Only real folders of this user: never a link, never another's.
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != ::getuid()) {
            continue;
        }
        if (running(pid)) continue;
        std::error_code ignored;
        if (fs::remove_all(it->path(), ignored) > 0) ++removed;
    }
    return removed;
}

WorkFolder::WorkFolder(const std::string& prefix, const std::string& given) {
    if (!given.empty()) {
        std::error_code error;
        fs::create_directories(given, error);
        if (fs::is_directory(given, error)) path_ = given;
        return;
    }
    const std::string dir = tempDir();
    removeStale(dir);
    // A later removeStale() recognises this folder only when prefix is "quelvard-" and a lowercase
    // word.
    std::string pattern = dir + "/" + prefix + "-" + std::to_string(::getpid()) + "-XXXXXX";
    // mkdtemp fills in the X's in place; on failure path_ stays empty, so ok() is false.
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    own_ = true;
}

WorkFolder::~WorkFolder() {
    if (!own_) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

}  // namespace upgrade
