#include "discovery/chooser.h"

#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/strconv.h>

#include "discovery/search.h"
#include "text/device_text.h"

const long kesto_ip_list::ID_STATICTEXT1 = wxNewId();
const long kesto_ip_list::ID_LISTVIEW1 = wxNewId();
const long kesto_ip_list::ID_BUTTON1 = wxNewId();

// Both handlers are bound at run time in the constructor; the table stays empty.
wxBEGIN_EVENT_TABLE(kesto_ip_list, wxDialog)
wxEND_EVENT_TABLE()

namespace {

constexpr int kCentred = wxALL | wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL;

// Record texts are 8-bit text in the local code page.
wxString fromLocal(const std::string& text) { return wxString(text.c_str(), wxConvLocal); }

// A field the device sent: escaped, which leaves well-formed UTF-8.
wxString shown(const std::string& field) { return wxString::FromUTF8(text::escaped(field)); }

}  // namespace

kesto_ip_list::kesto_ip_list(wxWindow* parent, wxWindowID /*id*/, const wxPoint& /*pos*/,
                             const wxSize& /*size*/) {
    Create(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
           wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, _T("wxID_ANY"));
    SetClientSize(wxSize(590, 360));

    auto* column = new wxBoxSizer(wxVERTICAL);

    // The prompt begins with a line feed, so it stands on the second line.
    promptText = new wxStaticText(this, ID_STATICTEXT1, _("\nChoose an IP Address on the list:"),
                                  wxDefaultPosition, wxDefaultSize, 0, _T("ID_STATICTEXT1"));
    column->Add(promptText, 1, wxALL, 5);

    auto* listRow = new wxBoxSizer(wxHORIZONTAL);
    deviceList = new wxListView(this, ID_LISTVIEW1, wxDefaultPosition,
                                wxDLG_UNIT(this, wxSize(560, 136)),
                                wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_AUTOARRANGE,
                                wxDefaultValidator, _T("ID_LISTVIEW1"));
    deviceList->SetMinSize(wxSize(700, 200));
    listRow->Add(deviceList, 5, kCentred, 5);
    column->Add(listRow, 6, wxALL | wxEXPAND, 1);

    column->Add(-1, 5, 1, kCentred, 5);
    okButton = new wxButton(this, ID_BUTTON1, _("OK"), wxDefaultPosition, wxSize(200, -1), 0,
                            wxDefaultValidator, _T("ID_BUTTON1"));
    column->Add(okButton, 1, kCentred, 5);
    column->Add(-1, 5, 1, kCentred, 5);

    // The dialog keeps its client size; the sizer is laid out once.
    SetSizer(column);
    Layout();

    Connect(ID_LISTVIEW1, wxEVT_COMMAND_LIST_ITEM_ACTIVATED,
            wxCommandEventHandler(kesto_ip_list::chooseSelected));
    Connect(ID_BUTTON1, wxEVT_COMMAND_BUTTON_CLICKED,
            wxCommandEventHandler(kesto_ip_list::chooseSelected));

    searchKinds = discovery::kHelloSearch;
}

kesto_ip_list::~kesto_ip_list() = default;

void kesto_ip_list::populate() {
    deviceList->ClearAll();
    helloRecords.reset();
    findRecords.reset();

    // A search that fails leaves its list empty: those devices show no rows.
    if (searchKinds & discovery::kHelloSearch) {
        discovery::searchDevices(discovery::kHelloSearch, helloRecords);
    }
    if (searchKinds & discovery::kFindSearch) {
        discovery::searchDevices(discovery::kFindSearch, findRecords);
    }

    chosenAddress.clear();

    deviceList->InsertColumn(0, _("Quelvard Version"), wxLIST_FORMAT_LEFT, 100);
    deviceList->InsertColumn(1, _("Ip"), wxLIST_FORMAT_LEFT, 100);
    deviceList->InsertColumn(2, _("Description"), wxLIST_FORMAT_LEFT, 200);
    deviceList->InsertColumn(3, _("Model"), wxLIST_FORMAT_LEFT, 70);
    deviceList->InsertColumn(4, _("Panel Version"), wxLIST_FORMAT_LEFT, 80);

    addRows(helloRecords);
    addRows(findRecords);
}

void kesto_ip_list::addRows(const discovery::DeviceList& records) {
    for (const discovery::DeviceRecord* r = records.get(); r != nullptr; r = r->next.get()) {
        const long row = deviceList->InsertItem(deviceList->GetItemCount(), shown(r->version));
        deviceList->SetItem(row, 1, fromLocal(r->address));
        deviceList->SetItem(row, 2, shown(r->description));
        deviceList->SetItem(row, 3, shown(r->model));
        deviceList->SetItem(row, 4, shown(r->panelVersion));
    }
}

void kesto_ip_list::chooseSelected(wxCommandEvent& /*event*/) {
    const long row = deviceList->GetFirstSelected();
    chosenAddress = row < 0 ? wxString() : deviceList->GetItemText(row, 1);
    Close(true);
}
