// Application entry: one modal run of the main dialog, then exit with -1.
#include <wx/app.h>

#include "app/main_dialog.h"

class Quelvardo_zuriApp : public wxApp {
public:
    // The base implementation is not called, so no command line is parsed.
    bool OnInit() override {
        Quelvardo_zuriDialog dialog(nullptr, wxID_ANY);
        SetTopWindow(&dialog);
        dialog.ShowModal();
        return false;  // no main loop: wxEntry returns -1
    }
};

wxIMPLEMENT_APP(Quelvardo_zuriApp);
