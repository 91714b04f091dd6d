#include "payload/staging.h"

#include <wx/ffile.h>

namespace payload {

int stageItem(const wxString& path, const EmbeddedItem& item) {
    wxFFile file(path, _T("wb+"));
    if (!file.IsOpened()) return 0;
    const size_t written = file.Write(item.data, item.size);
    const bool closed = file.Close();
    return written == item.size && closed ? 1 : 0;
}

}  // namespace payload
