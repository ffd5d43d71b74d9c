// The "image" service: RGBA images the interface makes, for menu items and tray icons. Each is a
// resource of the table (resources.hpp) holding one GdkPixbuf with alpha, 8 bits per sample.
//   "plugin:image|new"        {rgba: [0-255...], width, height} -> rid   (exactly width × height × 4)
//   "plugin:image|from_bytes" {bytes: [0-255...]} or a raw bytes payload -> rid
//   "plugin:image|from_path"  {path} -> rid
//   "plugin:image|rgba"       {rid} -> [0-255...]
//   "plugin:image|size"       {rid} -> {width, height}
// Encoded images are PNG, JPEG or ICO, told by their first bytes and decoded by that loader only;
// sizes are checked (image_format.hpp) before anything is allocated. Bodies run on the worker pool.
#pragma once

#include <cstdint>
#include <memory>

#include "shell/core/app.hpp"
#include "shell/gtk/image.hpp"
#include "util/expected.hpp"

namespace corvanta::ipc {
class PlatformCommands;
}

namespace corvanta::image {

// The image under `rid`; fails with the command's name and what is wrong.
Expected<std::shared_ptr<Image>> find(App& app, uint64_t rid, std::string_view command);

void install(ipc::PlatformCommands& commands);

}  // namespace corvanta::image
