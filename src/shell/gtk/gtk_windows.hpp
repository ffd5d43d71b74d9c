// The windows of the GTK shell: one GtkApplicationWindow with one WebKitWebView per label.
//
// The Windows operations may be called from any thread; they run on the main thread through
// App::run_on_main_thread (setters return once queued, getters wait). The records themselves are
// touched only on the main thread. One lock guards the set of labels, so `exists` and the
// label checks never wait for the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/app.hpp"
#include "util/gobject.hpp"
#include "shell/ipc/events.hpp"
#include "shell/core/windows.hpp"

namespace corvanta::gtk {

struct WebviewSettings {
    std::string page_script;           // the IPC page script of this launch
    std::string script_allow_pattern;  // WebKit URL pattern of the interface origin's pages
    std::string interface_origin;      // as configured, pages are resolved against it
    std::shared_ptr<ipc::EventListeners> listeners;
    std::vector<GObjectPtr<GdkPixbuf>> icons;  // window icons, largest first (may be empty)
    // The web context of every webview (shell/gtk/web_context.hpp); WebKit's default when unset.
    GObjectPtr<WebKitWebContext> web_context;
    // Main thread: a window's page is gone (its webview committed a new load, or the window is
    // being destroyed), and a window was made.
    std::function<void(const std::string& label)> on_page_gone;
    std::function<void(const std::string& label)> on_window_created;
};

class GtkWindows final : public Windows, public std::enable_shared_from_this<GtkWindows> {
public:
    struct Record {
        std::string label;
        GtkWindow* window = nullptr;     // owned by GTK (a toplevel of the application)
        WebKitWebView* webview = nullptr;  // owned by the window
        GtkBox* content = nullptr;       // the window's child: a menu bar when set, then the webview
        bool requested_fullscreen = false;  // the last state asked for, or confirmed by the WM
        bool keep_above = false;
        bool resizable = true;
        bool decorated = true;
    };

    GtkWindows(App& app, GtkApplication* application, WebviewSettings settings);

    Expected<void> create(const WindowConfig& config) override;
    bool exists(std::string_view label) override;
    Expected<void> show(std::string_view label) override;
    Expected<void> hide(std::string_view label) override;
    Expected<void> minimize(std::string_view label) override;
    Expected<void> maximize(std::string_view label) override;
    Expected<void> set_fullscreen(std::string_view label, bool on) override;
    Expected<bool> is_fullscreen(std::string_view label) override;
    Expected<bool> toggle_fullscreen(std::string_view label) override;
    Expected<void> set_always_on_top(std::string_view label, bool on) override;
    Expected<PhysicalPosition> outer_position(std::string_view label) override;
    Expected<PhysicalSize> outer_size(std::string_view label) override;
    Expected<void> set_position(std::string_view label, PhysicalPosition pos) override;
    Expected<std::vector<MonitorInfo>> monitors() override;

    // ---- main thread only -----------------------------------------------------------
    WebKitWebContext* web_context() const;
    Record* find(std::string_view label);
    Record* find_by_webview(WebKitWebView* webview);
    std::vector<Record*> records();
    Expected<void> create_on_main(const WindowConfig& config);
    void present(std::string_view label);
    // Runs `fn` on the main thread with the record and waits for its value.
    template <class T, class F>
    Expected<T> query(std::string_view label, F fn);

private:
    template <class F>
    Expected<void> queue(std::string_view label, F fn);
    void forget(const std::string& label);
    WebKitWebView* make_webview(const WindowConfig& config, const std::string& label);

    App& app_;
    GtkApplication* application_;
    WebviewSettings settings_;
    std::vector<std::unique_ptr<Record>> records_;  // main thread only
    mutable std::mutex labels_mutex_;
    std::set<std::string, std::less<>> labels_;
};

std::string window_not_found(std::string_view label);

template <class T, class F>
Expected<T> GtkWindows::query(std::string_view label, F fn) {
    std::string name(label);
    auto self = shared_from_this();
    auto answer = app_.call_on_main_thread<Expected<T>>(std::function<Expected<T>()>([self, name, fn]() -> Expected<T> {
        Record* r = self->find(name);
        if (!r) return err(window_not_found(name));
        return fn(*r);
    }));
    if (!answer) return std::move(answer).take_error();
    return std::move(answer).value();
}

template <class F>
Expected<void> GtkWindows::queue(std::string_view label, F fn) {
    if (!exists(label)) return err(window_not_found(label));
    std::string name(label);
    auto self = shared_from_this();
    return app_.run_on_main_thread([self, name, fn]() mutable {
        if (Record* r = self->find(name)) fn(*r);
    });
}

// Physical outer geometry of a window: the frame extents times the scale factor.
GdkRectangle physical_frame(GtkWindow* window);
int window_scale(GtkWindow* window);

}  // namespace corvanta::gtk
