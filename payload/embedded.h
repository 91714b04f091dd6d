// Items the tool carries inside itself: the upgrader script and one
// firmware package per hardware generation, each as exact bytes with
// their length.
#pragma once

#include <cstdint>
#include <string>

namespace payload {

struct EmbeddedItem {
    const unsigned char* data;
    std::uint32_t size;
};

EmbeddedItem upgraderScript();     // uploaded as /bin/fwupgrade2 (RX350)
EmbeddedItem firmwarePackage1();   // RX210
EmbeddedItem firmwarePackage2();   // RX350

// The firmware version of a package: the first line of its etc/version
// (line end and trailing blanks removed), "" when it has none. Reads only
// the start of the archive, up to that member.
std::string packageVersion(const EmbeddedItem& package);
// The carried packages' versions, read once.
const std::string& firmwareVersion1();  // RX210
const std::string& firmwareVersion2();  // RX350

// The first line of a version file as a device holds it, the same way.
std::string firstLine(const std::string& text);

}  // namespace payload
