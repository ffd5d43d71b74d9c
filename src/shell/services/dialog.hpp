// The "dialog" service: native dialogs. The folder chooser runs on the main thread; its answer
// is delivered exactly once, on a thread of its own.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "shell/core/app.hpp"

namespace corvanta::dialog {

struct FolderAnswer {
    std::optional<std::string> path;   // absent when the user cancelled
};

// Opens the native folder chooser (no parent, no title, no filters). `done` is called exactly
// once; when the dialog could not run, with an error ("Dialog operation failed").
void pick_folder(App& app, std::function<void(Expected<FolderAnswer>)> done);

}  // namespace corvanta::dialog
