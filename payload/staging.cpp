#include "payload/staging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <wx/ffile.h>
#include <wx/intl.h>
#include <wx/log.h>

namespace payload {

int stageItem(const wxString& path, const EmbeddedItem& item) {
    // "wb+", but a symbolic link at path is never followed: one planted in
    // the working folder would otherwise have its target truncated and
    // overwritten. The open then fails (ELOOP) and the link stays as it is.
    const int fd = ::open(path.fn_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          0666);
    if (fd < 0) {
        const int error = errno;
        wxLogSysError(error, _("can't open file '%s'"), path);
        return 0;
    }
    FILE* stream = ::fdopen(fd, "wb+");
    if (stream == nullptr) {
        const int error = errno;
        ::close(fd);
        wxLogSysError(error, _("can't open file '%s'"), path);
        return 0;
    }
    wxFFile file;
    file.Attach(stream, path);

    // wxFFile logs a short write and a failed flush itself. The flush makes a
    // failure of the buffered tail (a full disk, say) show up here.
    const bool written = file.Write(item.data, item.size) == item.size;
    const bool flushed = file.Flush();

    // wxFFile::Close() keeps its stream when fclose() fails, and its
    // destructor would then close that stream a second time; so the stream
    // is taken over and closed exactly once here.
    const bool closed = std::fclose(file.Detach()) == 0;
    if (!closed) wxLogSysError(_("can't close file '%s'"), path);

    return written && flushed && closed ? 1 : 0;
}

int stagedItemIntact(const wxString& path, const EmbeddedItem& item) {
    const int fd = ::open(path.fn_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    std::uint32_t same = 0;  // bytes that matched so far
    bool intact = true;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            intact = false;
            break;
        }
        if (n == 0) break;
        const auto got = static_cast<std::uint32_t>(n);
        if (got > item.size - same || std::memcmp(buffer, item.data + same, got) != 0) {
            intact = false;
            break;
        }
        same += got;
    }
    ::close(fd);
    return intact && same == item.size ? 1 : 0;
}

}  // namespace payload
