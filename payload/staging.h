// Writing embedded items to staging files in the working directory.
#pragma once

#include <wx/string.h>

#include "payload/embedded.h"

namespace payload {

// Opens path with "wb+" (create or truncate) without following a symbolic
// link there, writes all of item's bytes in one write and closes the file.
// Returns 1 when every byte was written, 0 otherwise (a symbolic link at
// path included); a failure is also reported through the error log.
int stageItem(const wxString& path, const EmbeddedItem& item);

// Returns 1 when path (a symbolic link there is not followed) is a file that
// holds exactly item's bytes, 0 otherwise: changed, cut short, grown,
// missing or unreadable. Quiet: the caller says what it means.
int stagedItemIntact(const wxString& path, const EmbeddedItem& item);

}  // namespace payload
