/*
 * Builds the GTK windows with their webviews and carries out the operations on them, finding each
 * window by its label. Creation claims the label, builds the widgets, adds a record, connects the
 * signals and only then loads the page; the destroy signal leads to `forget`, which takes record
 * and label away again. The other operations go through `queue` or `query`, which look the record
 * up anew on the main thread, so a window that has gone in the meantime is noticed there. Signal
 * handlers hold the owner weakly and also go by label. The full-screen and keep-above flags in a
 * record are written by requests and by window state events alike.
 */
#include "shell/gtk/gtk_windows.hpp"

#include <fmt/format.h>

#include <cmath>

#include "config/context.hpp"
#include "shell/core/log.hpp"

namespace corvanta::gtk {

namespace {

constexpr std::string_view kTarget = "corvanta::shell::windows";

// What a signal handler needs to find its record again; freed with the handler.
struct SignalContext {
    std::weak_ptr<GtkWindows> owner;
    std::string label;
};

// GLib calls this when the closure is finalised, so each connection needs a context of its own; a
// shared one would be deleted twice.
void free_context(gpointer data, GClosure*) { delete static_cast<SignalContext*>(data); }

// G_CALLBACK casts the handler's type away, so the compiler does not check it against the signal:
// its parameters must match the signal's, with the context pointer last.
template <class Handler>
void connect(gpointer instance, const char* signal, Handler handler, const std::shared_ptr<GtkWindows>& owner,
             const std::string& label) {
    g_signal_connect_data(instance, signal, G_CALLBACK(handler), new SignalContext{owner, label}, free_context,
                          GConnectFlags(0));
}

// Transparent windows: clear to fully transparent before the children draw.
gboolean on_draw_clear(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_save(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    // With the default OVER operator, painting a colour of zero alpha would change nothing; SOURCE
    // replaces the pixels. The save and restore around it give the children the usual operator
    // back, and returning FALSE lets them draw.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* ctx = static_cast<SignalContext*>(data);
    if (auto owner = ctx->owner.lock()) {
        if (auto* r = owner->find(ctx->label)) {
            // The event carries the full state whatever has changed, so the mask decides. If full
            // screen was just requested and a focus change arrives first, its full-screen bit is
            // still clear, and copying it would lose the request.
            if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
                r->requested_fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
            if (event->changed_mask & GDK_WINDOW_STATE_ABOVE)
                r->keep_above = (event->new_window_state & GDK_WINDOW_STATE_ABOVE) != 0;
        }
    }
    return FALSE;
}

gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* ctx = static_cast<SignalContext*>(data);
    log::warn(kTarget, "[Window] the web process of window {} ended (reason {})", ctx->label, static_cast<int>(reason));
    return FALSE;
}

}  // namespace

std::string window_not_found(std::string_view label) { return fmt::format("window not found: {}", label); }

// The result is at least 1, which set_position relies on when it divides by it.
int window_scale(GtkWindow* window) {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    return scale > 0 ? scale : 1;
}

// Frame extents include the window manager's decorations but need a realized window; before that,
// GTK's own position and size stand in. At scale 2, a frame at 100,50 of 800x600 becomes 200,100
// and 1600x1200.
GdkRectangle physical_frame(GtkWindow* window) {
    GdkRectangle rect{0, 0, 0, 0};
    int scale = window_scale(window);
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk_window && gtk_widget_get_realized(GTK_WIDGET(window))) {
        gdk_window_get_frame_extents(gdk_window, &rect);
    } else {
        gtk_window_get_position(window, &rect.x, &rect.y);
        gtk_window_get_size(window, &rect.width, &rect.height);
    }
    return GdkRectangle{rect.x * scale, rect.y * scale, rect.width * scale, rect.height * scale};
}

GtkWindows::GtkWindows(App& app, GtkApplication* application, WebviewSettings settings)
    : app_(app), application_(application), settings_(std::move(settings)) {}

// Returns null for an unknown label. The pointer stays valid while other windows are added, since
// the vector holds unique_ptrs, but not beyond `forget` for this label.
GtkWindows::Record* GtkWindows::find(std::string_view label) {
    for (auto& r : records_)
        if (r->label == label) return r.get();
    return nullptr;
}

GtkWindows::Record* GtkWindows::find_by_webview(WebKitWebView* webview) {
    for (auto& r : records_)
        if (r->webview == webview) return r.get();
    return nullptr;
}

// A snapshot of pointers: the caller's loop survives a window being added, but a pointer in it
// dangles once its record is forgotten.
std::vector<GtkWindows::Record*> GtkWindows::records() {
    std::vector<Record*> out;
    for (auto& r : records_) out.push_back(r.get());
    return out;
}

// The callback comes first, while the record can still be found, and the label is released last,
// so create_on_main refuses the name until the rest is done. `label` must not refer into the
// record, because it is still read after the erase.
void GtkWindows::forget(const std::string& label) {
    if (settings_.on_page_gone) settings_.on_page_gone(label);
    for (auto it = records_.begin(); it != records_.end(); ++it) {
        if ((*it)->label == label) {
            records_.erase(it);
            break;
        }
    }
    if (settings_.listeners) settings_.listeners->drop_webview(label);
    std::lock_guard lock(labels_mutex_);
    labels_.erase(label);
}

WebKitWebContext* GtkWindows::web_context() const {
    return settings_.web_context ? settings_.web_context.get() : webkit_web_context_get_default();
}

WebKitWebView* GtkWindows::make_webview(const WindowConfig& config, const std::string& label) {
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    if (!settings_.page_script.empty()) {
        // WebKit expects a null-terminated list. An empty pattern passes null instead of the list,
        // which means no restriction by URL.
        const char* allow[] = {settings_.script_allow_pattern.c_str(), nullptr};
        WebKitUserScript* script = webkit_user_script_new(
            settings_.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, settings_.script_allow_pattern.empty() ? nullptr : allow,
            nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        // The manager holds its own reference to the script, so the one from creation is dropped
        // here.
        webkit_user_script_unref(script);
    }
    // Both properties can be set only at construction, hence g_object_new with the content manager
    // already filled.
    auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content.get(),
                                                 "web-context", web_context(), nullptr));
    WebKitSettings* ws = webkit_web_view_get_settings(webview);
#ifdef NDEBUG
    bool devtools = config.devtools.value_or(false);
#else
    bool devtools = config.devtools.value_or(true);
#endif
    webkit_settings_set_enable_developer_extras(ws, devtools);
    if (config.javascript_disabled) webkit_settings_set_enable_javascript(ws, FALSE);
    if (config.user_agent) webkit_settings_set_user_agent(ws, config.user_agent->c_str());
    // Transparency wins over a configured background colour. Colour channels are scaled from 0-255
    // to 0-1, so 51 becomes 0.2.
    if (config.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(webview, &clear);
    } else if (config.background_color) {
        const auto& c = *config.background_color;
        GdkRGBA color{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
        webkit_web_view_set_background_color(webview, &color);
    }
    auto self = shared_from_this();
    // A new page starts without listeners: the old page's go with it.
    g_signal_connect_data(
        webview, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
            // The signal fires at several stages of a load. Until the commit the old page is still
            // in place, and a load that fails before it must not cost that page its listeners.
            if (ev != WEBKIT_LOAD_COMMITTED) return;
            auto* ctx = static_cast<SignalContext*>(data);
            auto owner = ctx->owner.lock();
            if (owner && owner->settings_.listeners) owner->settings_.listeners->drop_webview(ctx->label);
            if (owner && owner->settings_.on_page_gone) owner->settings_.on_page_gone(ctx->label);
        }),
        new SignalContext{self, label}, free_context, GConnectFlags(0));
    connect(webview, "web-process-terminated", on_web_process_terminated, self, label);
    return webview;
}

// Builds the window in an order that matters: label, widgets, record, signals, callback, page
// load. A taken label is the one error it reports, before any widget exists.
Expected<void> GtkWindows::create_on_main(const WindowConfig& config) {
    {
        std::lock_guard lock(labels_mutex_);
        if (labels_.count(config.label)) return err(fmt::format("a window with the label `{}` already exists", config.label));
        // Check and insert share one lock hold, which keeps labels unique. From here on `exists`
        // answers true, although `find` returns null until the record is added below.
        labels_.insert(config.label);
    }
    auto self = shared_from_this();
    GtkWidget* widget = gtk_application_window_new(application_);
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, config.title.c_str());
    int width = static_cast<int>(std::lround(config.width));
    int height = static_cast<int>(std::lround(config.height));

    if (config.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(widget);
        // The visual has to be chosen before the window is realized. Without an RGBA visual the
        // window keeps its default one. Being app-paintable stops GTK from drawing the theme
        // background.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(widget, rgba);
        gtk_widget_set_app_paintable(widget, TRUE);
        g_signal_connect(widget, "draw", G_CALLBACK(on_draw_clear), nullptr);
    }
    if (!config.decorations) gtk_window_set_decorated(window, FALSE);
    if (config.always_on_top) gtk_window_set_keep_above(window, TRUE);
    if (!config.focus) gtk_window_set_focus_on_map(window, FALSE);
    if (!config.focusable) gtk_window_set_accept_focus(window, FALSE);
    if (config.skip_taskbar) {
        gtk_window_set_skip_taskbar_hint(window, TRUE);
        gtk_window_set_skip_pager_hint(window, TRUE);
    }
    if (!settings_.icons.empty()) {
        GList* list = nullptr;
        for (const auto& icon : settings_.icons) list = g_list_append(list, icon.get());
        gtk_window_set_icon_list(window, list);
        // Frees the list nodes only; the icons still belong to the settings and serve the next
        // window.
        g_list_free(list);
    }

    WebKitWebView* webview = make_webview(config, config.label);
    GtkWidget* view_widget = GTK_WIDGET(webview);
    if (config.resizable) {
        gtk_window_set_default_size(window, width, height);
    } else {
        // A window that cannot be resized takes its child's requested size.
        gtk_window_set_resizable(window, FALSE);
        gtk_widget_set_size_request(view_widget, width, height);
    }
    // One limit is enough to set the hint, and the other falls back to 0: a min_width of 400 alone
    // gives a minimum of 400x0.
    if (config.min_width || config.min_height) {
        GdkGeometry g{};
        g.min_width = static_cast<int>(config.min_width.value_or(0));
        g.min_height = static_cast<int>(config.min_height.value_or(0));
        gtk_window_set_geometry_hints(window, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Packed at the end, so that a menu bar added at the start of the box sits above it; the
    // webview expands into the remaining height.
    gtk_box_pack_end(GTK_BOX(content), view_widget, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), content);
    // The children are shown one by one, because gtk_widget_show on the window, here or later in
    // `show`, does not reach them.
    gtk_widget_show(view_widget);
    gtk_widget_show(content);

    // A position needs both coordinates: with x alone it is ignored and `center` decides.
    if (config.x && config.y) {
        gtk_window_move(window, static_cast<int>(std::lround(*config.x)), static_cast<int>(std::lround(*config.y)));
    } else if (config.center) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    if (config.maximized) gtk_window_maximize(window);

    auto record = std::make_unique<Record>();
    record->label = config.label;
    record->window = window;
    record->webview = webview;
    record->content = GTK_BOX(content);
    record->keep_above = config.always_on_top;
    record->resizable = config.resizable;
    record->decorated = config.decorations;
    record->requested_fullscreen = config.fullscreen;
    // The record must be in place before the signals are connected and the callback runs, as both
    // look it up by label.
    records_.push_back(std::move(record));
    if (config.fullscreen) gtk_window_fullscreen(window);

    connect(widget, "window-state-event", on_window_state, self, config.label);
    g_signal_connect_data(
        widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            auto* ctx = static_cast<SignalContext*>(data);
            // Tying the cleanup to the widget's destruction covers each way a window can end,
            // whoever closes it.
            if (auto owner = ctx->owner.lock()) owner->forget(ctx->label);
        }),
        new SignalContext{self, config.label}, free_context, GConnectFlags(0));

    // Runs before the page load starts and before the window is shown below, so the callback can
    // still prepare things for the page.
    if (settings_.on_window_created) settings_.on_window_created(config.label);

    std::string url = resolve_window_url(settings_.interface_origin, config.url);
    webkit_web_view_load_uri(webview, url.c_str());
    // A window configured as invisible loads its page all the same and appears on a later `show`.
    if (config.visible) gtk_widget_show(widget);
    return {};
}

Expected<void> GtkWindows::create(const WindowConfig& config) {
    auto self = shared_from_this();
    WindowConfig copy = config;
    // Two results are nested: the outer one fails when the call to the main thread fails, the
    // inner one is what create_on_main returned. The closure owns copies of the configuration and
    // of the shared pointer.
    auto answer = app_.call_on_main_thread<Expected<void>>(
        std::function<Expected<void>()>([self, copy]() { return self->create_on_main(copy); }));
    if (!answer) return std::move(answer).take_error();
    return std::move(answer).value();
}

bool GtkWindows::exists(std::string_view label) {
    std::lock_guard lock(labels_mutex_);
    return labels_.find(label) != labels_.end();
}

// Uses the record directly, without queueing, so it belongs on the main thread. An unknown label
// is ignored.
void GtkWindows::present(std::string_view label) {
    if (Record* r = find(label)) gtk_window_present(r->window);
}

// As with the other setters, success means the request was queued. If the window is destroyed
// before its turn, the closure finds no record and does nothing.
Expected<void> GtkWindows::show(std::string_view label) {
    return queue(label, [](Record& r) { gtk_widget_show(GTK_WIDGET(r.window)); });
}

Expected<void> GtkWindows::hide(std::string_view label) {
    return queue(label, [](Record& r) { gtk_widget_hide(GTK_WIDGET(r.window)); });
}

Expected<void> GtkWindows::minimize(std::string_view label) {
    return queue(label, [](Record& r) { gtk_window_iconify(r.window); });
}

Expected<void> GtkWindows::maximize(std::string_view label) {
    return queue(label, [](Record& r) { gtk_window_maximize(r.window); });
}

Expected<void> GtkWindows::set_fullscreen(std::string_view label, bool on) {
    return queue(label, [on](Record& r) {
        // Noted at once, so is_fullscreen and toggle_fullscreen go by the request; a later state
        // event overwrites it with what the window manager reports.
        r.requested_fullscreen = on;
        if (on) gtk_window_fullscreen(r.window);
        else gtk_window_unfullscreen(r.window);
    });
}

Expected<bool> GtkWindows::is_fullscreen(std::string_view label) {
    return query<bool>(label, [](Record& r) -> Expected<bool> { return r.requested_fullscreen; });
}

Expected<bool> GtkWindows::toggle_fullscreen(std::string_view label) {
    // Read and negate in one main-thread step: a second call sees the first one's request even
    // before the window manager has confirmed it.
    return query<bool>(label, [](Record& r) -> Expected<bool> {
        // Two quick calls on a normal window return true and then false, the second undoing the
        // first.
        bool next = !r.requested_fullscreen;
        r.requested_fullscreen = next;
        if (next) gtk_window_fullscreen(r.window);
        else gtk_window_unfullscreen(r.window);
        return next;
    });
}

Expected<void> GtkWindows::set_always_on_top(std::string_view label, bool on) {
    return queue(label, [on](Record& r) {
        r.keep_above = on;
        gtk_window_set_keep_above(r.window, on);
    });
}

Expected<PhysicalPosition> GtkWindows::outer_position(std::string_view label) {
    return query<PhysicalPosition>(label, [](Record& r) -> Expected<PhysicalPosition> {
        GdkRectangle f = physical_frame(r.window);
        return PhysicalPosition{f.x, f.y};
    });
}

Expected<PhysicalSize> GtkWindows::outer_size(std::string_view label) {
    return query<PhysicalSize>(label, [](Record& r) -> Expected<PhysicalSize> {
        GdkRectangle f = physical_frame(r.window);
        // A negative extent is raised to 0 first, since the cast would turn -1 into 4294967295.
        return PhysicalSize{static_cast<uint32_t>(std::max(0, f.width)), static_cast<uint32_t>(std::max(0, f.height))};
    });
}

Expected<void> GtkWindows::set_position(std::string_view label, PhysicalPosition pos) {
    return queue(label, [pos](Record& r) {
        int scale = window_scale(r.window);
        // Reverses the scaling of physical_frame, as GTK moves windows in logical units. Integer
        // division drops the remainder: at scale 2, x = 301 moves to 150 and reads back as 300.
        gtk_window_move(r.window, pos.x / scale, pos.y / scale);
    });
}

Expected<std::vector<MonitorInfo>> GtkWindows::monitors() {
    auto answer = app_.call_on_main_thread<std::vector<MonitorInfo>>(std::function<std::vector<MonitorInfo>()>([] {
        std::vector<MonitorInfo> out;
        GdkDisplay* display = gdk_display_get_default();
        // Without a display the caller gets an empty list, not an error.
        if (!display) return out;
        int n = gdk_display_get_n_monitors(display);
        for (int i = 0; i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            GdkRectangle g;
            gdk_monitor_get_geometry(m, &g);
            MonitorInfo info;
            const char* model = gdk_monitor_get_model(m);
            // The model may be null, which std::string cannot be built from, so such a monitor
            // gets an empty name.
            info.name = model ? model : "";
            // Left in logical units, unlike outer_position: a monitor 3840 pixels wide at scale 2
            // is reported with width 1920 and scale 2.
            info.x = g.x;
            info.y = g.y;
            info.width = g.width;
            info.height = g.height;
            info.scale = gdk_monitor_get_scale_factor(m);
            out.push_back(std::move(info));
        }
        return out;
    }));
    return answer;
}

}  // namespace corvanta::gtk
