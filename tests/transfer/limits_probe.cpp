// A program whose ftplib is the shared library: the library's own socket
// calls bypass the wrappers, so the start-up check must refuse to run it.
#include "transfer/socket_limits.h"

int main() {
    transfer::requireSocketLimits("limits-probe");
    return 0;
}
