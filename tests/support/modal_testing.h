// wx/testing.h with its failures reported to GoogleTest: include this
// instead of <wx/testing.h> and use wxTEST_DIALOG as documented there.
#pragma once

#include <gtest/gtest.h>

#include <wx/modalhook.h>
#include <wx/msgdlg.h>

class wxTestingModalHook;
class GTestModalHook;
#define wxTEST_DIALOG_HOOK_CLASS GTestModalHook
#include <wx/testing.h>

class GTestModalHook : public wxTestingModalHook {
public:
    using wxTestingModalHook::wxTestingModalHook;

protected:
    void ReportFailure(const wxString& msg) override {
        ADD_FAILURE() << static_cast<const char*>(msg.utf8_str());
    }
};

// A message box that is expected: records its text, caption and style,
// then answers it (OK unless told otherwise: wxID_YES, wxID_NO, ...).
class ExpectMessageBox : public wxExpectModalBase<wxMessageDialog, ExpectMessageBox> {
public:
    ExpectMessageBox(wxString* message, wxString* caption, int answer = wxID_OK,
                     long* style = nullptr)
        : message_(message), caption_(caption), answer_(answer), style_(style) {}

protected:
    int OnInvoked(wxMessageDialog* dialog) const override {
        *message_ = dialog->GetMessage();
        *caption_ = dialog->GetTitle();
        if (style_ != nullptr) *style_ = dialog->GetMessageDialogStyle();
        return answer_;
    }

private:
    wxString* message_;
    wxString* caption_;
    int answer_;
    long* style_;
};
