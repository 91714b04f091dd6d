// The dialog keeps wide-character texts; whatever goes to the FTP library is
// 8-bit text in the system's local code page, converted here.
#pragma once

#include <ftplib.h>
#include <wx/string.h>

#include <string>

namespace transfer {

// Converts text to the local 8-bit code page (the C library's current
// locale). Returns 1 with the bytes in *out, or 0 when some character has
// no representation there or the result would hold a zero byte; *out is
// then emptied, so nothing garbled can be sent by mistake.
int toLocal8Bit(const wxString& text, std::string* out);

// ftpOpenLogged (transfer/ftp_conventions.h) for wxString texts: the engine's
// login, on its worker thread, never the GUI's. A text that cannot be converted
// makes it return 0 before anything is sent.
int ftpOpenLogged(const wxString& host, const wxString& port, const wxString& password,
                  netbuf** out, bool* usedFactory);

// ftpConnect and ftpLoginRoot for the dialog's texts; a text that cannot be
// converted makes them return 0 before anything is sent.
int ftpConnect(const wxString& host, const wxString& port, netbuf** out);
int ftpLoginRoot(netbuf* connection, const wxString& password, bool* usedFactory,
                 bool* refused = nullptr);

}  // namespace transfer
