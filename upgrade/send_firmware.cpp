// "Send firmware": the upgrade sequence. Every FTP step runs as a job on a
// worker thread; the GUI thread waits, stepping gauge2, and reports
// progress on gauge1, the status text and standard output.
#include <cstdio>

#include <wx/filefn.h>
#include <wx/utils.h>

#include "app/main_dialog.h"
#include "transfer/ftp_job_thread.h"

namespace {

const wxString kUpgraded = _T("Firmware upgraded!");

}  // namespace

void Quelvardo_zuriDialog::onSendFirmware(wxCommandEvent&) {
    // 1. After a finished upgrade the button closes the tool.
    if (sendFirmwareButton->GetLabel() == kUpgraded) {
        Close();
        return;
    }

    // 2.
    gauge2->SetRange(100);
    gauge1->SetRange(100);
    gauge1->SetValue(0);
    verifyButton->Disable();
    sendFirmwareButton->Disable();

    const wxString cwd = wxGetCwd();
    const auto upload = [&](const wxString& name, const wxString& localPath, int useSystemDir) {
        std::unique_ptr<FtpJobThread> job = newJob(FtpJobThread::kUploadJob, name, useSystemDir);
        job->localPath = localPath;
        return job;
    };
    const auto traceStaging = [&] {
        std::printf("Inserisco il firmware -> %s\n",
                    static_cast<const char*>(packageStagingPath.mb_str()));
        std::fflush(stdout);
    };

    // 3. The upgrader script, for the second generation only.
    if (selectedPackage) {
        statusLabel->SetLabel(_T("Sending firmware"));
        traceStaging();
        std::unique_ptr<FtpJobThread> script = upload(_T("fwupgrade2"), cwd + _T("/fwupgrade2"), 1);
        script->transferMode = 'A';
        ::startJob(*script);
        statusLabel->SetLabel(_T("Sending Upgrader"));
        waitForJob(*script, nullptr);
    }

    // 4.-5. The firmware package.
    std::printf("FATTO\n\n Invio il Firmware");
    std::fflush(stdout);
    statusLabel->SetLabel(_T("Sending firmware"));
    traceStaging();
    {
        std::unique_ptr<FtpJobThread> package = upload(_T("KESTO_UPGRADE.pkg"), packageStagingPath, 0);
        ::startJob(*package);
        waitForJob(*package, nullptr);
    }
    gauge1->SetValue(30);

    // 6. The trigger: not waited for.
    std::printf("FATTO\n\nInserisco il file go...");
    std::fflush(stdout);
    std::unique_ptr<FtpJobThread> trigger = upload(_T("KESTO_UPGRADE_go"), cwd + _T("/KESTO_UPGRADE_go"), 0);
    ::startJob(*trigger);
    std::printf("FATTO\n\nAspetto il trigger...");
    std::fflush(stdout);

    // A search counts as seen only when it ran and did not give up.
    const auto seen = [&](const wxString& name, CountedWait wait) {
        std::unique_ptr<FtpJobThread> search = newJob(FtpJobThread::kSearchJob, name, 0);
        if (!::startJob(*search)) return false;
        waitForJob(*search, &wait);
        return search->ran && !search->timedOut;
    };

    bool upgraded = false;
    // 7.-8. The device has started unpacking.
    if (seen(_T("KESTO_UPGRADE.tar"),
             {_T("Sending start command... "), "\nCheck presence KESTO_UPGRADE.tar ... %d  secs", 40})) {
        // 9.-10. The device has finished.
        trigger->abandon();
        if (seen(_T("KESTO_UPGRADE_done"),
                 {_T("Writing firmware... "), "\nWriting firmware... %d  secs", 250})) {
            // 11. The reset request; the device reboots into the new firmware.
            gauge1->SetValue(80);
            statusLabel->SetLabel(_T("Sendig reset command"));
            std::printf("FATTO\n\nInvio il reset...");
            std::fflush(stdout);
            std::unique_ptr<FtpJobThread> reset = upload(_T("reset"), cwd + _T("/reset"), 0);
            ::startJob(*reset);
            statusLabel->SetLabel(_T("Sending reset command"));
            wxMilliSleep(5000);
            reset->abandon();
            gauge2->SetValue(100);
            gauge1->SetValue(100);
            std::printf("FATTO");
            std::fflush(stdout);
            statusLabel->SetLabel(kUpgraded);
            sendFirmwareButton->SetLabel(kUpgraded);
            upgraded = true;
        }
    }
    if (!upgraded) statusLabel->SetLabel(_T("Firmware upgrade error!"));

    // 12.
    sendFirmwareButton->Enable();
    verifyButton->Enable();
}
