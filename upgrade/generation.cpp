// The two generations: their names, and the firmware the program carries
// for each.
#include "upgrade/engine.h"
#include "upgrade/engine_internal.h"

#include "payload/embedded.h"

namespace upgrade {

const char* generationName(Generation generation) {
    switch (generation) {
        case Generation::Rx210: return "RX210";
        case Generation::Rx350: return "RX350";
        case Generation::Unknown: break;
    }
    return "";
}

const std::string& carriedVersion(Generation generation) {
    static const std::string none;
    switch (generation) {
        case Generation::Rx210: return payload::firmwareVersion1();
        case Generation::Rx350: return payload::firmwareVersion2();
        case Generation::Unknown: break;
    }
    return none;
}

// The firmware package of a generation, as the program carries it.
payload::EmbeddedItem packageFor(Generation generation) {
    return generation == Generation::Rx350 ? payload::firmwarePackage2()
                                           : payload::firmwarePackage1();
}

}  // namespace upgrade
