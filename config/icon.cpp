/*
 * Places the build-time icon pixels in read-only data between two hidden labels and lends them out
 * as a span, which needs no owner.
 */
#include "config/icon.hpp"

#ifndef CORVANTA_ICON_RGBA_PATH
#error "CORVANTA_ICON_RGBA_PATH must name the generated icon file"
#endif

// The generated pixels, included byte for byte by the assembler.
__asm__(".section .rodata\n"
        ".balign 16\n"
        ".global corvanta_app_icon_begin\n"
        ".hidden corvanta_app_icon_begin\n"
        ".global corvanta_app_icon_end\n"
        ".hidden corvanta_app_icon_end\n"
        "corvanta_app_icon_begin:\n"
        ".incbin \"" CORVANTA_ICON_RGBA_PATH "\"\n"
        "corvanta_app_icon_end:\n"
        ".previous\n");

// Declared as arrays, so the name itself is the label's address; a pointer would read pixel bytes
// as one.
extern "C" const uint8_t corvanta_app_icon_begin[];
extern "C" const uint8_t corvanta_app_icon_end[];

namespace corvanta {

std::span<const uint8_t> app_icon_rgba() {
    return {corvanta_app_icon_begin, static_cast<size_t>(corvanta_app_icon_end - corvanta_app_icon_begin)};
}

}  // namespace corvanta
