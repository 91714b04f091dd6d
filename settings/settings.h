// Deployment settings of the tool: the device's factory address and its
// factory root password. The defaults are fixed at configure time
// (QUELVARD_FACTORY_ADDRESS / QUELVARD_FACTORY_PASSWORD in the top-level
// CMakeLists.txt); a site overrides them at run time with environment
// variables of the same names. The tool reads no command line.
//
// This library is free of the GUI toolkit so that the transfer layer and
// the tests can use it on their own.
#pragma once

#include <string>

namespace quelvard {

// Factory-default IPv4 address of a device, as dotted-decimal text.
std::string factoryAddress();

// Factory-default FTP password for root. Never print or log it.
std::string factoryPassword();

// The FTP port the tool assumes unless told otherwise.
inline constexpr const char* kDefaultPort = "21";

}  // namespace quelvard
