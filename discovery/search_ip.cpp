/*
 * Gives the dialog a search event handler that does nothing.
 */
#include "app/main_dialog.h"
#include "discovery/chooser.h"

void Quelvardo_zuriDialog::onSearchIp(wxCommandEvent&) {}
