// Accessors for the items that embedded_data.S includes from the build.
#include "payload/embedded.h"

extern "C" {
// C linkage keeps these names unmangled so they match the assembly's symbols. The arrays have no
// bound here, so sizeof cannot give a length and each one needs its size symbol.
extern const unsigned char qv_upgrader_script_data[];
extern const std::uint32_t qv_upgrader_script_size;
extern const unsigned char qv_firmware_package1_data[];
extern const std::uint32_t qv_firmware_package1_size;
extern const unsigned char qv_firmware_package2_data[];
extern const std::uint32_t qv_firmware_package2_size;
}

namespace payload {

// Copies no payload bytes: the item points at static data, which callers must not free.
EmbeddedItem upgraderScript() {
    return {qv_upgrader_script_data, qv_upgrader_script_size};
}

EmbeddedItem firmwarePackage1() {
    return {qv_firmware_package1_data, qv_firmware_package1_size};
}

EmbeddedItem firmwarePackage2() {
    return {qv_firmware_package2_data, qv_firmware_package2_size};
}

}  // namespace payload
