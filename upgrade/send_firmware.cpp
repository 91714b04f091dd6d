#include "app/main_dialog.h"

void Quelvardo_zuriDialog::onSendFirmware(wxCommandEvent&) {}
