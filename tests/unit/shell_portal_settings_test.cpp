// The colour scheme in the desktop portal's answers: Read wraps the value in one variant more
// than ReadOne and SettingChanged; anything but a known uint32 is no scheme.
#include <gtest/gtest.h>

#include "shell/services/portal_settings.hpp"

using corvanta::portal_settings::ColourScheme;
using corvanta::portal_settings::colour_scheme_from;

namespace {

GVariant* wrapped(GVariant* v, int times) {
    for (int i = 0; i < times; ++i) v = g_variant_new_variant(v);
    return g_variant_ref_sink(v);
}

}  // namespace

TEST(PortalSettings, ColourSchemeIsUnwrappedFromItsVariants) {
    struct Case {
        const char* text;  // GVariant text form of the innermost value
        int wraps;
        std::optional<ColourScheme> expected;
    };
    const Case cases[] = {
        {"uint32 1", 0, ColourScheme::PreferDark},
        {"uint32 1", 1, ColourScheme::PreferDark},   // ReadOne, SettingChanged
        {"uint32 2", 2, ColourScheme::PreferLight},  // Read
        {"uint32 0", 2, ColourScheme::NoPreference},
        {"uint32 3", 1, std::nullopt},
        {"int32 1", 1, std::nullopt},
        {"'prefer-dark'", 1, std::nullopt},
        {"uint32 1", 9, std::nullopt},  // nested beyond any portal's answer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " wrapped " + std::to_string(c.wraps));
        GVariant* v = wrapped(g_variant_parse(nullptr, c.text, nullptr, nullptr, nullptr), c.wraps);
        EXPECT_EQ(colour_scheme_from(v), c.expected);
        g_variant_unref(v);
    }
    EXPECT_EQ(colour_scheme_from(nullptr), std::nullopt);
}
