// A device's address as a run takes it: dotted IPv4 and an FTP port.
#pragma once

#include <string>

namespace upgrade {

struct DeviceAddress {
    std::string host;
    std::string port = "21";
    // "host" or "host:port" as the user typed it.
    std::string text() const { return port == "21" ? host : host + ":" + port; }
};

// Reads "A.B.C.D" or "A.B.C.D:PORT" (dotted IPv4, port 1..65535). 1 on
// success, 0 otherwise (*out unchanged).
int parseAddress(const std::string& text, DeviceAddress* out);

}  // namespace upgrade
