#include "discovery/chooser.h"

kesto_ip_list::kesto_ip_list(wxWindow* parent, wxWindowID, const wxPoint&, const wxSize&) {
    Create(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
           wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, _T("wxID_ANY"));
}
