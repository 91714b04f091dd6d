// The device chooser behind "Search Ip": runs the discovery searches,
// lists the devices found and lets the user pick one address.
#pragma once

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>

#include "discovery/device_record.h"

class kesto_ip_list : public wxDialog {
public:
    // Only the parent is used: the chooser is always wxID_ANY, default
    // position, client size 590 x 360. It is created hidden.
    kesto_ip_list(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size);
    ~kesto_ip_list() override;

    // Control identifiers, allocated from wxNewId at start-up in this order.
    static const long ID_STATICTEXT1;
    static const long ID_LISTVIEW1;
    static const long ID_BUTTON1;

    wxString chosenAddress;  // address picked in the last showing; empty if none
    int searchKinds = discovery::kHelloSearch;  // bit 1: hello search, bit 2: FIND search

    wxButton* okButton = nullptr;
    wxStaticText* promptText = nullptr;
    wxListView* deviceList = nullptr;

    discovery::DeviceList helloRecords;  // records of the last hello search
    discovery::DeviceList findRecords;   // records of the last FIND search

    // Runs the searches that searchKinds selects (blocking, at least one
    // listening wait per search), rebuilds the table from their records and
    // clears chosenAddress.
    void populate();

    // "OK", or a row activated (double click, Enter, Space): takes the
    // selected row's "Ip" cell (empty when no row is selected) and closes.
    void chooseSelected(wxCommandEvent& event);

private:
    void addRows(const discovery::DeviceList& records);

    wxDECLARE_EVENT_TABLE();
};
