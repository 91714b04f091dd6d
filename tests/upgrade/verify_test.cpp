// "Verify Connection": port check, direct login check, hardware detection
// and staging, against the simulated device.
#include <sys/stat.h>


#include "tests/support/modal_testing.h"
#include "tests/upgrade/upgrade_fixture.h"

#include "settings/settings.h"

namespace upgradetest {
namespace {

const char* const kPortMessage =
    "Port value not allowed! The port value must be a number between 1 and 65535";

// ---------------------------------------------------------------------------
// Port check

struct PortCase {
    const char* name;
    const char* port;
    bool allowed;
};

class PortCheckTest : public DialogFixture, public ::testing::WithParamInterface<PortCase> {};

// The dialog opens on a port that refuses connections and the field is then overwritten, so the
// case's own text is what the click judges. A rejected value must stop at the message box, with
// label, colour and output untouched. For an accepted value, "Not Verified" and the trace of a
// missing connection show that the check was passed, since a rejected one leaves the label alone.
TEST_P(PortCheckTest, MessageBoxOrConnectionAttempt) {
    const PortCase& c = GetParam();
    openDialog(std::to_string(closedPort()));
    d().portField->SetValue(c.port);
    const wxString labelBefore = d().verifyButton->GetLabel();

    if (!c.allowed) {
        wxString message, caption;
        std::string output;
        // The message box is modal, so the click returns only once the box is answered. The
        // expectation answers it and stores its text and title for the checks below; if no box
        // appears, the macro fails the test.
        wxTEST_DIALOG(output = click(d().verifyButton), ExpectMessageBox(&message, &caption));
        EXPECT_EQ(message, kPortMessage);
        EXPECT_EQ(caption, "Info");
        EXPECT_EQ(output, "") << "no network traffic, no trace";
        EXPECT_EQ(d().verifyButton->GetLabel(), labelBefore);
        EXPECT_FALSE(d().verifyButton->UseBgCol());
    } else {
        // An allowed port that nothing listens on (or that the library
        // cannot read, like " 21"): the check passes, the connection fails.
        const std::string output = click(d().verifyButton);
        EXPECT_EQ(d().verifyButton->GetLabel(), "Not Verified");
        EXPECT_EQ(output, "Dal controllo connessione assente!\n");
    }
}

// Both limits are tested from both sides: 0 and 65536 are refused, 1 and 65535 pass. The long row
// of nines is too large for a 64-bit integer and covers overflow. " 21" passes the dialog's check
// although ftpConnect refuses it: its first character is not a digit, so it is looked up as a
// service name, and no service has it.
INSTANTIATE_TEST_SUITE_P(
    Verify, PortCheckTest,
    ::testing::Values(PortCase{"Zero", "0", false}, PortCase{"TooLarge", "65536", false},
                      PortCase{"Empty", "", false}, PortCase{"TrailingLetters", "12ab", false},
                      PortCase{"Overflow", "99999999999999999999999", false},
                      PortCase{"One", "1", true}, PortCase{"Highest", "65535", true},
                      PortCase{"LeadingBlank", " 21", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Outcomes

enum class Verdict { NotVerified, Rx350, Rx210, FirmwareError };

// One row of the outcome table. lostAfterCheck counts only when deviceOptions is not empty, as the
// proxy needs a device behind it. A null passwordSource skips the trace check. "utente" means the
// password in the field was accepted, even when that is the factory one; "di fabbrica" means the
// second attempt was needed.
struct OutcomeCase {
    const char* name;
    std::vector<std::string> deviceOptions;  // empty: no device at all
    const char* enteredPassword;             // nullptr: the factory password
    bool lostAfterCheck;                     // only the first connection gets through
    Verdict verdict;
    const char* passwordSource;              // expected end of the last trace line
};

class VerifyOutcomeTest : public DialogFixture, public ::testing::WithParamInterface<OutcomeCase> {};

// The device, and the proxy if there is one, must be up before the dialog opens, because their
// port goes into the settings file. One click then has to produce the label, colour, status text,
// enabled controls and staged file that belong to the row's verdict.
TEST_P(VerifyOutcomeTest, VerdictControlsAndStaging) {
    const OutcomeCase& c = GetParam();
    std::unique_ptr<OneConnectionProxy> proxy;
    std::string port = std::to_string(closedPort());
    if (!c.deviceOptions.empty()) {
        startDevice(c.deviceOptions);
        port = device->portText();
        if (c.lostAfterCheck) {
            // The direct check uses up the proxy's single connection; the next one is refused
            // because the listener is closed by then. The device has answered but its generation
            // stays unknown, so this row expects "Firmware Error!" and not "Not Verified".
            proxy = std::make_unique<OneConnectionProxy>(device->port());
            port = std::to_string(proxy->port());
        }
    }
    openDialog(port);
    if (c.enteredPassword != nullptr) d().passwordField->SetValue(c.enteredPassword);
    // Known content shows whether verification touched the staging file: the failing verdicts must
    // leave it as it is, and a found device must replace it with the embedded package.
    testsupport::writeFile(dir.file("KESTO_UPGRADE.pkg"), "earlier content");

    const std::string output = click(d().verifyButton);

    // Indexed by the enum's value, so the order must follow Verdict: Rx210 is 2 and picks "Found
    // RX210".
    const wxString labels[] = {"Not Verified", "Found RX350", "Found RX210", "Firmware Error!"};
    EXPECT_EQ(d().verifyButton->GetLabel(), labels[static_cast<int>(c.verdict)]);
    EXPECT_TRUE(d().verifyButton->IsThisEnabled());
    const std::string staged = testsupport::readFile(dir.file("KESTO_UPGRADE.pkg"));
    const std::vector<wxWindow*> target = {
        d().addressField, d().passwordField, d().advancedButton, d().portField,
        d().setDefaultIpButton, d().setDefaultPasswdButton, d().setDefaultPortButton,
        d().searchIpButton};

    switch (c.verdict) {
        case Verdict::NotVerified:
            EXPECT_EQ(d().verifyButton->GetBackgroundColour(), kRed);
            EXPECT_EQ(d().statusLabel->GetLabel(), "");
            EXPECT_FALSE(d().sendFirmwareButton->IsThisEnabled());
            EXPECT_EQ(staged, "earlier content");
            EXPECT_TRUE(d().addressField->IsThisEnabled());
            break;
        case Verdict::FirmwareError:
            EXPECT_EQ(d().verifyButton->GetBackgroundColour(), kRed);
            EXPECT_EQ(d().statusLabel->GetLabel(),
                      "Error! Firmware unavailable\nfor your quelvard version");
            EXPECT_FALSE(d().sendFirmwareButton->IsThisEnabled()) << "kept as it was";
            EXPECT_EQ(staged, "earlier content");
            for (wxWindow* w : target) {
                // The port row is left out because this test does not press the advanced button,
                // which the locking test below does before it expects that row to be enabled.
                if (w != d().portField && w != d().setDefaultPortButton) {
                    EXPECT_TRUE(w->IsThisEnabled()) << w->GetName();
                }
            }
            break;
        case Verdict::Rx350:
        case Verdict::Rx210: {
            const bool second = c.verdict == Verdict::Rx350;
            EXPECT_EQ(d().verifyButton->GetBackgroundColour(), kGreen);
            EXPECT_EQ(d().statusLabel->GetLabel(), "Send firmware");
            EXPECT_TRUE(d().sendFirmwareButton->IsThisEnabled());
            EXPECT_EQ(d().selectedPackage, second);
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print the bytes of both packages
            // on a mismatch.
            EXPECT_TRUE(staged == embedded(second)) << "staged package of the wrong generation";
            for (wxWindow* w : target) EXPECT_FALSE(w->IsThisEnabled()) << w->GetName();
            break;
        }
    }
    if (c.passwordSource != nullptr) {
        EXPECT_NE(output.find("Passa la connessione!\nPassa il login!"), std::string::npos) << output;
        const std::string tail = std::string("verificato con password ") + c.passwordSource + "\n";
        // Without this guard, an output shorter than the tail would make the unsigned subtraction
        // wrap, and substr would throw instead of reporting a failed check.
        ASSERT_GE(output.size(), tail.size());
        EXPECT_EQ(output.substr(output.size() - tail.size()), tail);
    }
    // Checked for every row, also where the factory password is what logs in: the trace may name
    // the source of the password but not the password.
    EXPECT_EQ(output.find(quelvard::factoryPassword()), std::string::npos);
    EXPECT_FALSE(testsupport::fileExists(dir.file("APPEND12312asdafacwfsddf")));
}

// ftpLoginRoot goes on to the factory password only after the entered one was refused, which is
// the path "not-this-one" takes. With both markers present RX350 wins; with none, the login
// succeeds but there is no package to choose.
INSTANTIATE_TEST_SUITE_P(
    Verify, VerifyOutcomeTest,
    ::testing::Values(
        OutcomeCase{"NoServer", {}, nullptr, false, Verdict::NotVerified, nullptr},
        OutcomeCase{"BothPasswordsRefused", {"--fault", "refuse-login"}, nullptr, false,
                    Verdict::NotVerified, nullptr},
        OutcomeCase{"Rx350", {"--generation", "rx350"}, nullptr, false, Verdict::Rx350, "utente"},
        OutcomeCase{"Rx210", {"--generation", "rx210"}, nullptr, false, Verdict::Rx210, "utente"},
        OutcomeCase{"FactoryPasswordAfterAWrongOne", {"--generation", "rx350"}, "not-this-one",
                    false, Verdict::Rx350, "di fabbrica"},
        OutcomeCase{"BothMarkersMeanRx350", {"--generation", "both"}, nullptr, false,
                    Verdict::Rx350, "utente"},
        OutcomeCase{"NoMarker", {"--generation", "none"}, nullptr, false, Verdict::FirmwareError,
                    nullptr},
        OutcomeCase{"DeviceLostAfterTheCheck", {"--generation", "rx350"}, nullptr, true,
                    Verdict::FirmwareError, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

TEST_F(DialogFixture, RefusedLoginSendsNothingAfterTheSecondPassword) {
    startDevice({"--fault", "refuse-login"});
    openDialogOnDevice();
    d().passwordField->SetValue("entered");
    click(d().verifyButton);
    // Waiting for the disconnect makes the list final, so a command sent after the second refusal
    // would show up in it. The four expected lines are the two attempts of ftpLoginRoot, entered
    // password first and factory password second. No QUIT follows, because a failed login just
    // closes the connection.
    device->waitForEvents("DISCONNECT", 1, 5000);
    const std::vector<std::string> expected = {"USER root", "PASS ****", "USER root",
                                               "PASS ****"};
    EXPECT_EQ(device->commands(), expected);
}

TEST_F(DialogFixture, StagingFailureIsAFirmwareErrorNotAGreenVerdict) {
    startDevice({"--generation", "rx350"});
    openDialogOnDevice();
    // A folder where the package should go: no one, root included, can
    // open it for writing.
    ASSERT_EQ(mkdir(dir.file("KESTO_UPGRADE.pkg").c_str(), 0755), 0);
    // Drops what was logged so far, so that the last check sees only errors from this click.
    testsupport::clearCapturedErrors();

    click(d().verifyButton);

    EXPECT_EQ(d().verifyButton->GetLabel(), "Firmware Error!");
    EXPECT_EQ(d().verifyButton->GetBackgroundColour(), kRed);
    // This wording separates a failed write from the "Firmware unavailable" text that an
    // unidentified device gets.
    EXPECT_NE(d().statusLabel->GetLabel().Find("could not"), wxNOT_FOUND);
    EXPECT_FALSE(d().sendFirmwareButton->IsThisEnabled());
    EXPECT_TRUE(d().verifyButton->IsThisEnabled());
    EXPECT_TRUE(d().addressField->IsThisEnabled());
    EXPECT_FALSE(testsupport::capturedErrors().empty()) << "the error log names the failure";
}

TEST_F(DialogFixture, VerifyingAgainRewritesTheStagingFileAndTheVerdict) {
    startDevice({"--generation", "rx210"});
    openDialogOnDevice();
    click(d().verifyButton);
    ASSERT_EQ(d().verifyButton->GetLabel(), "Found RX210");
    // If the package is shorter than this filler, a write that does not truncate would leave a
    // tail of x's behind and fail the comparison below.
    testsupport::writeFile(dir.file("KESTO_UPGRADE.pkg"), std::string(5000000, 'x'));

    click(d().verifyButton);
    EXPECT_EQ(d().verifyButton->GetLabel(), "Found RX210");
    EXPECT_TRUE(testsupport::readFile(dir.file("KESTO_UPGRADE.pkg")) == embedded(false))
        << "truncated and rewritten";
    EXPECT_FALSE(d().selectedPackage);
}

// While verification runs the dialog keeps processing events: nothing that
// names the target may change under it, and no second step may start.
// Afterwards the controls take the state the outcome gives.
TEST_F(DialogFixture, TargetIsLockedWhileVerificationRuns) {
    // The device runs from the start, but the dialog first points at a closed port. One dialog
    // thus goes through a failed verification and then a successful one, with only the port field
    // changed in between.
    startDevice({"--generation", "rx210"});
    openDialog(std::to_string(closedPort()));
    testsupport::click(d().advancedButton);  // the port row is usable
    const std::vector<wxWindow*> target = {
        d().addressField, d().passwordField, d().portField, d().advancedButton,
        d().setDefaultIpButton, d().setDefaultPasswdButton, d().setDefaultPortButton,
        d().searchIpButton, d().verifyButton, d().sendFirmwareButton};

    // A device that does not answer: "Not Verified" gives every control back.
    testsupport::click(d().verifyButton);
    // The plain click is used here, not the fixture's own, which would return only after the
    // engine is idle and the locked state is over.
    for (wxWindow* w : target) EXPECT_FALSE(w->IsThisEnabled()) << w->GetName();
    waitForEngine();
    EXPECT_EQ(d().verifyButton->GetLabel(), "Not Verified");
    for (wxWindow* w : target) {
        if (w != d().sendFirmwareButton) {
            EXPECT_TRUE(w->IsThisEnabled()) << w->GetName();
        }
    }

    // The device: while its markers are searched, everything stays locked;
    // the verdict then locks the target for good.
    d().portField->SetValue(device->portText());
    testsupport::click(d().verifyButton);
    bool lockedThroughout = true;
    // Waits in slices of 20 ms and looks at the controls between them. Each look directly follows
    // a true engineBusy(), with no events processed in between, so controls released at the end
    // are not mistaken for an early unlock. The results are folded into one flag to report a
    // failure once, not at every slice.
    while (d().engineBusy()) {
        for (wxWindow* w : target) lockedThroughout = lockedThroughout && !w->IsThisEnabled();
        waitForEngine(20);
    }
    EXPECT_TRUE(lockedThroughout);
    EXPECT_EQ(d().verifyButton->GetLabel(), "Found RX210");
    EXPECT_TRUE(d().verifyButton->IsThisEnabled());
    EXPECT_TRUE(d().sendFirmwareButton->IsThisEnabled());
    for (wxWindow* w : target) {
        if (w != d().verifyButton && w != d().sendFirmwareButton) {
            EXPECT_FALSE(w->IsThisEnabled()) << w->GetName();
        }
    }
}

}  // namespace
}  // namespace upgradetest
