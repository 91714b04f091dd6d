/*
 * Splits typed text at the first colon and checks both halves, writing *out only once both have
 * passed.
 */
#include "upgrade/device_address.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace upgrade {

int parseAddress(const std::string& text, DeviceAddress* out) {
    if (out == nullptr) return 0;
    const std::size_t colon = text.find(':');
    const std::string host = text.substr(0, colon);
    in_addr ignored{};
    if (host.empty() || inet_pton(AF_INET, host.c_str(), &ignored) != 1) return 0;
    std::string port = "21";
    if (colon != std::string::npos) {
        const std::string digits = text.substr(colon + 1);
        // Five digits at most keeps strtol far from overflow.
        if (digits.empty() || digits.size() > 5) return 0;
        for (char c : digits)
            if (c < '0' || c > '9') return 0;
        const long value = std::strtol(digits.c_str(), nullptr, 10);
        if (value < 1 || value > 65535) return 0;
        // Written back from the number, so "0021" becomes "21", which DeviceAddress::text() leaves
        // out.
        port = std::to_string(value);
    }
    out->host = host;
    out->port = port;
    return 1;
}

}  // namespace upgrade
