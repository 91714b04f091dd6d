/*
 * Lets a test run the toolkit's event handling by hand for a set time and send button events
 * directly to a window.
 */
#include "tests/support/gui_support.h"

#include <chrono>
#include <thread>

#include <wx/app.h>
#include <wx/event.h>

namespace testsupport {

void pumpEvents(int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // The body runs once even for 0 milliseconds.
    do {
        if (wxTheApp != nullptr) {
            while (wxTheApp->Pending()) wxTheApp->Dispatch();
            wxTheApp->ProcessPendingEvents();  // CallAfter and queued events
            wxTheApp->ProcessIdle();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < end);
}

void click(wxWindow* button) {
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    // The event is processed synchronously, so its handlers have run on return.
    button->ProcessWindowEvent(event);
}

}  // namespace testsupport
