#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "settings_defaults.h"

namespace {

struct EnvCase {
    const char* variable;
    std::string (*read)();
    const char* builtIn;
};

class SettingsTest : public ::testing::TestWithParam<EnvCase> {
protected:
    void TearDown() override { unsetenv(GetParam().variable); }
};

TEST_P(SettingsTest, BuiltInDefaultUnlessTheEnvironmentOverridesIt) {
    const EnvCase& c = GetParam();
    unsetenv(c.variable);
    EXPECT_EQ(c.read(), c.builtIn);

    setenv(c.variable, "", 1);  // an empty override is no override
    EXPECT_EQ(c.read(), c.builtIn);

    setenv(c.variable, "10.1.2.3-site", 1);
    EXPECT_EQ(c.read(), "10.1.2.3-site");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsTest,
    ::testing::Values(EnvCase{"QUELVARD_FACTORY_ADDRESS", &quelvard::factoryAddress,
                              QUELVARD_DEFAULT_FACTORY_ADDRESS},
                      EnvCase{"QUELVARD_FACTORY_PASSWORD", &quelvard::factoryPassword,
                              QUELVARD_DEFAULT_FACTORY_PASSWORD}),
    [](const auto& info) { return std::string(info.param.variable); });

// The defaults the program carries are the ones this build was configured
// with (the cache variables of the top-level CMakeLists.txt, handed to this
// test as QV_CONFIGURED_*), whatever -D a deployer gave.
TEST(Settings, ShippedDefaults) {
    EXPECT_STREQ(QUELVARD_DEFAULT_FACTORY_ADDRESS, QV_CONFIGURED_FACTORY_ADDRESS);
    EXPECT_STREQ(QUELVARD_DEFAULT_FACTORY_PASSWORD, QV_CONFIGURED_FACTORY_PASSWORD);
    EXPECT_STREQ(quelvard::kDefaultPort, "21");
}

}  // namespace
