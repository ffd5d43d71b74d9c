// The folder chooser: GtkFileChooserNative in SELECT_FOLDER mode on the main thread. The answer
// goes to the caller on a pool thread, never on the main thread, and exactly once: an answer
// guard answers "Dialog operation failed" if the chooser goes away without a response.
#include "shell/services/dialog.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <memory>

#include "util/gobject.hpp"
#include "shell/core/runtime.hpp"

namespace corvanta::dialog {

namespace {

constexpr const char* kFailed = "Dialog operation failed";

class Answer {
public:
    explicit Answer(std::function<void(Expected<FolderAnswer>)> done) : done_(std::move(done)) {}
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer() { give(err(kFailed)); }

    void give(Expected<FolderAnswer> answer) {
        if (answered_.exchange(true)) return;
        auto done = std::move(done_);
        runtime::spawn_blocking(
            [done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
    }

private:
    std::atomic<bool> answered_{false};
    std::function<void(Expected<FolderAnswer>)> done_;
};

struct Chooser {
    gtk::GObjectPtr<GtkFileChooserNative> native;
    std::shared_ptr<Answer> answer;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* chooser = static_cast<Chooser*>(data);
    FolderAnswer result;
    if (response == GTK_RESPONSE_ACCEPT) {
        gtk::GCharPtr file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
        if (file) result.path = std::string(file.get());
    }
    chooser->answer->give(std::move(result));
    // The chooser frees itself after its signal handler has returned.
    g_idle_add(
        [](gpointer p) -> gboolean {
            delete static_cast<Chooser*>(p);
            return G_SOURCE_REMOVE;
        },
        chooser);
}

}  // namespace

void pick_folder(App& app, std::function<void(Expected<FolderAnswer>)> done) {
    auto answer = std::make_shared<Answer>(std::move(done));
    auto queued = app.run_on_main_thread([answer] {
        GtkFileChooserNative* native =
            gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        if (!native) {
            answer->give(err(kFailed));
            return;
        }
        auto* chooser = new Chooser{gtk::GObjectPtr<GtkFileChooserNative>(native), answer};
        g_signal_connect(native, "response", G_CALLBACK(on_response), chooser);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    });
    if (!queued) answer->give(err(kFailed));
}

}  // namespace corvanta::dialog
