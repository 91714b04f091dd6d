#include "payload/staging.h"

#include <cstdio>

#include <wx/ffile.h>
#include <wx/intl.h>
#include <wx/log.h>

namespace payload {

int stageItem(const wxString& path, const EmbeddedItem& item) {
    wxFFile file(path, _T("wb+"));
    if (!file.IsOpened()) return 0;  // wxFFile has logged why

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

}  // namespace payload
