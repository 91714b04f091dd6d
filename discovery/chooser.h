// The device chooser behind "Search Ip".
#pragma once

#include <wx/dialog.h>

class kesto_ip_list : public wxDialog {
public:
    kesto_ip_list(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size);

    wxString chosenAddress;
    int searchKinds = 1;  // bit 1: hello search, bit 2: FIND search
};
