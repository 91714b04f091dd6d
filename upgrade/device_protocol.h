// The device's side of an upgrade: the names of the files it acts on and
// the folders they go in. The trace lines that quote a name keep it in
// their text; everything else takes it from here.
#pragma once

namespace upgrade::protocol {

// Folders on the device.
inline constexpr const char* kTmpDir = "/tmp";  // the package, the trigger, the installer's marks
inline constexpr const char* kEtcDir = "/etc";  // the generation markers, the version file
inline constexpr const char* kBinDir = "/bin";  // the upgrader script (RX350)

// The firmware package, stored in /tmp.
inline constexpr const char* kPackage = "KESTO_UPGRADE.pkg";
// Its arrival in /tmp starts the device's installer.
inline constexpr const char* kTrigger = "KESTO_UPGRADE_go";
// The installer unpacks the package into this: it has started.
inline constexpr const char* kArchive = "KESTO_UPGRADE.tar";
// The installer's last act: the firmware is written.
inline constexpr const char* kDoneMarker = "KESTO_UPGRADE_done";
// Its arrival in /tmp reboots the device.
inline constexpr const char* kReset = "reset";
// The upgrader script an RX350 runs, stored in /bin with mode 755.
inline constexpr const char* kUpgraderScript = "fwupgrade2";

// The generation markers in /etc: an RX350 has the first (and may have
// the second too), an RX210 only the second.
inline constexpr const char* kRx350Marker = "KESTO_ZB4410";
inline constexpr const char* kRx210Marker = "ethers";

// The firmware version the device runs: its first line.
inline constexpr const char* kVersionFile = "/etc/version";

}  // namespace upgrade::protocol
