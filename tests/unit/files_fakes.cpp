// A stand-in for the shell's dialog service in the file-system tests: each test decides how the
// "chooser" answers (a path, a cancel, an error, never, or twice) and on which thread.
#include "tests/unit/files_fakes.hpp"

namespace files_test {

FakeDialog& fake_dialog() {
    static FakeDialog dialog;
    return dialog;
}

}  // namespace files_test

namespace corvanta::dialog {

void pick_folder(App&, std::function<void(Expected<FolderAnswer>)> done) {
    auto& behaviour = files_test::fake_dialog();
    // Without a behaviour the answer callback is dropped uncalled.
    if (behaviour) behaviour(std::move(done));
}

}  // namespace corvanta::dialog
