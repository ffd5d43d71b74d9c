// The page side of the IPC: the script injected at document start into the top frame of pages of
// the interface origin. It defines `window.__NUVIK_IPC__` with `invoke`, `listen` and the
// delivery function the shell calls for events (see docs/ipc.md). The invoke key lives only in
// the script's closure.
#pragma once

#include <string>
#include <string_view>

namespace corvanta::ipc {

// The global object the script defines.
inline constexpr std::string_view kPageGlobal = "__NUVIK_IPC__";

// The script for one launch. `origin` is the serialised interface origin ("http://localhost:1420");
// the script does nothing in a page of any other origin or in a frame.
std::string page_script(std::string_view invoke_key, std::string_view origin);

// The script that delivers one event to a page; `event` must be a valid event name and
// `payload_json` ASCII-only JSON text. It is the prefix, the payload and the suffix below, so that
// a caller can write a large payload in place.
std::string event_delivery_script(std::string_view event, std::string_view payload_json);
std::string event_delivery_prefix(std::string_view event);
inline constexpr std::string_view kEventDeliverySuffix = "]);";

}  // namespace corvanta::ipc
