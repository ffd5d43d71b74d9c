// Settings read from the environment: which texts count as a positive whole number, and the
// fallback for every other text.
#include <gtest/gtest.h>

#include <cstdlib>

#include "util/env.hpp"
#include "util/timeouts.hpp"

using namespace corvanta;

TEST(EnvSettings, PositiveWholeNumbersOnly) {
    struct Case {
        const char* value;  // nullptr: unset
        long long expected_ms;
    };
    const Case cases[] = {
        {nullptr, 1234}, {"", 1234},   {"0", 1234},  {"-5", 1234},       {"12ms", 1234},
        {"1.5", 1234},   {"abc", 1234}, {"1", 1},    {"250000", 250000}, {"+7", 7},
    };
    constexpr const char* kName = "CORVANTA_TEST_ENV_SETTING_MS";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) setenv(kName, c.value, 1);
        else unsetenv(kName);
        EXPECT_EQ(timeouts::get({kName, 1234}).count(), c.expected_ms);
    }
    unsetenv(kName);
    EXPECT_FALSE(env_value(kName));
    setenv(kName, "", 1);
    EXPECT_EQ(env_value(kName), std::optional<std::string>(""));
    unsetenv(kName);
}
