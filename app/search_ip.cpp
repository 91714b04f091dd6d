#include "app/main_dialog.h"
#include "discovery/chooser.h"

// "Search Ip": searches (the GUI waits meanwhile), shows the chooser and
// takes the address the user picked, if any.
void Quelvardo_zuriDialog::onSearchIp(wxCommandEvent& /*event*/) {
    deviceChooser->populate();
    deviceChooser->ShowModal();
    if (!deviceChooser->chosenAddress.IsEmpty()) {
        addressField->SetValue(deviceChooser->chosenAddress);
    }
}
