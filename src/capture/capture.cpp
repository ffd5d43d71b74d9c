#include "capture/capture.hpp"

namespace corvanta::capture {

Expected<std::vector<Screen>> list_screens() { return err("no supported display server"); }

Expected<Image> capture_screen(std::span<const Screen>, std::size_t) { return err("no supported display server"); }

}  // namespace corvanta::capture
