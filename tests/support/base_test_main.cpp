// Test main for the transfer layer: the toolkit's base library only (the
// jobs are wxThreads), no display needed.
#include <ftplib.h>
#include <gtest/gtest.h>
#include <wx/init.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    wxInitializer toolkit;
    if (!toolkit.IsOk()) return 1;
    FtpInit();
    return RUN_ALL_TESTS();
}
