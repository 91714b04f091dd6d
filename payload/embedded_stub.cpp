// Placeholder until the real payloads are built: empty items.
#include "payload/embedded.h"

namespace payload {
namespace {
const unsigned char kEmpty[1] = {0};
}
EmbeddedItem upgraderScript() { return {kEmpty, 0}; }
EmbeddedItem firmwarePackage1() { return {kEmpty, 0}; }
EmbeddedItem firmwarePackage2() { return {kEmpty, 0}; }
}  // namespace payload
