// The "opener" service:
//   open_url            {url, with?}       -> null; the URL must pass the opener scope
//                                             ("Not allowed to open url {url}" otherwise) and
//                                             opens with the desktop's default handler.
//   reveal_item_in_dir  {path} | {paths}   -> null; shows the items in the file manager
//                                             (FileManager1 over D-Bus, else opens the folder).
#pragma once

#include "shell/core/app.hpp"

namespace corvanta::ipc {
class PlatformCommands;
}

namespace corvanta::opener {

void install(ipc::PlatformCommands& commands);

}  // namespace corvanta::opener
