/*
 * Supplies the factory address and password, looking in the environment on each call before
 * falling back to the defaults.
 */
#include "settings/settings.h"

#include <cstdlib>

#include "settings_defaults.h"

namespace quelvard {
namespace {

// A variable set to an empty string counts as unset; fallback must not be null.
std::string settingOrDefault(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
    return fallback;
}

}  // namespace

std::string factoryAddress() {
    return settingOrDefault("QUELVARD_FACTORY_ADDRESS", QUELVARD_DEFAULT_FACTORY_ADDRESS);
}

std::string factoryPassword() {
    return settingOrDefault("QUELVARD_FACTORY_PASSWORD", QUELVARD_DEFAULT_FACTORY_PASSWORD);
}

}  // namespace quelvard
