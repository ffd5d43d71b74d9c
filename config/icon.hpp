// The application icon: 1024 by 1024 RGBA pixels drawn at build time and linked into the
// program as static data (never decoded or copied at run time).
#pragma once

#include <cstdint>
#include <span>

namespace corvanta {

inline constexpr uint32_t kAppIconSize = 1024;

// The icon's 4,194,304 bytes, row after row, four bytes (R, G, B, A) per pixel.
std::span<const uint8_t> app_icon_rgba();

}  // namespace corvanta
