#pragma once

#include <functional>

#include "shell/services/dialog.hpp"

namespace files_test {

using FolderCallback = std::function<void(corvanta::Expected<corvanta::dialog::FolderAnswer>)>;
using FakeDialog = std::function<void(FolderCallback)>;

// The behaviour of the next pick_folder calls (empty: the callback is dropped uncalled).
FakeDialog& fake_dialog();

}  // namespace files_test
