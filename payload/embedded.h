// Items the tool carries inside itself: the upgrader script and one
// firmware package per hardware generation, each as exact bytes with
// their length.
#pragma once

#include <cstdint>

namespace payload {

struct EmbeddedItem {
    const unsigned char* data;
    std::uint32_t size;
};

EmbeddedItem upgraderScript();     // uploaded as /bin/fwupgrade2 (RX350)
EmbeddedItem firmwarePackage1();   // RX210
EmbeddedItem firmwarePackage2();   // RX350

}  // namespace payload
