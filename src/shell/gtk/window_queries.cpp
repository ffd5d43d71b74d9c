/*
 * Registers a small lambda per command for questions about windows, webviews, monitors and the
 * cursor. A call starts on the blocking pool; window_query then picks the label and passes the
 * lambda to GtkWindows::query, which supplies the matching Record, while display_query sends its
 * lambda to the main thread and waits for the answer. The lambdas read GTK, GDK or WebKit state
 * and build their JSON with the helpers at the top, after multiplying logical units by an integer
 * scale factor. The two toggle commands also change state, and answer null on success.
 */
#include "shell/gtk/window_queries.hpp"

#include "shell/core/args.hpp"
#include "shell/gtk/theme.hpp"
#include "shell/ipc/platform_commands.hpp"

namespace corvanta::gtk {

namespace {

using Record = GtkWindows::Record;
using Query = std::function<Expected<Json>(Record&)>;

Json xy(int x, int y) {
    Json j = Json::object();
    j["x"] = x;
    j["y"] = y;
    return j;
}

// Negative extents become 0: size_of(-1, 600) gives width 0 and height 600.
Json size_of(int w, int h) {
    Json j = Json::object();
    j["width"] = std::max(0, w);
    j["height"] = std::max(0, h);
    return j;
}

// A null monitor gives JSON null, so callers can pass on a failed lookup without a check. GDK
// reports geometry and work area in logical units, and both are multiplied by the monitor's own
// scale: 1920x1080 at x 1920 with scale 2 becomes 3840x2160 at x 3840.
Json monitor_json(GdkMonitor* m) {
    if (!m) return Json();
    GdkRectangle g, work;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &work);
    int s = gdk_monitor_get_scale_factor(m);
    Json j = Json::object();
    const char* model = gdk_monitor_get_model(m);
    // A monitor without a model name keeps the key, with null as its value.
    j["name"] = model ? Json(model) : Json();
    j["size"] = size_of(g.width * s, g.height * s);
    j["position"] = xy(g.x * s, g.y * s);
    Json area = Json::object();
    area["position"] = xy(work.x * s, work.y * s);
    area["size"] = size_of(work.width * s, work.height * s);
    j["workArea"] = std::move(area);
    j["scaleFactor"] = static_cast<double>(s);
    return j;
}

// A window that is not realized yet has no GdkWindow, so the primary monitor stands in for it.
// That can be null too, when the display names no primary, and monitor_json then answers null.
GdkMonitor* monitor_of(Record& r) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(r.window));
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(r.window));
    return w ? gdk_display_get_monitor_at_window(display, w) : gdk_display_get_primary_monitor(display);
}

// Before the window is realized no state bit is set, so is_minimized answers false for it.
GdkWindowState state_of(Record& r) {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(r.window));
    return w ? gdk_window_get_state(w) : GdkWindowState(0);
}

// Registers a query on the window named by `label`, else the calling window.
void window_query(ipc::PlatformCommands& commands, std::string_view service, std::string_view command,
                  std::shared_ptr<GtkWindows> windows, Query q) {
    // The closure holds its own shared_ptr, so the GtkWindows object lives at least as long as the
    // registered body.
    commands.register_body(service, command, Pool::Blocking, [windows, q](Invocation& inv) -> Expected<Json> {
        CV_TRY(label, opt_arg<std::string>(inv, "label"));
        // With label "settings", a call from window "main" reads "settings"; with no label it
        // reads "main".
        return windows->query<Json>(label.value_or(inv.window_label), q);
    });
}

// Queries that need no window, run on the main thread.
void display_query(ipc::PlatformCommands& commands, std::string_view service, std::string_view command,
                   std::function<Expected<Json>(Invocation&)> q) {
    commands.register_body(service, command, Pool::Blocking, [q](Invocation& inv) -> Expected<Json> {
        // inv is captured by reference, so the lambda must not run after this body has returned;
        // the pool thread stays here until the main thread has answered.
        auto answer = inv.app->call_on_main_thread<Expected<Json>>(
            std::function<Expected<Json>()>([q, &inv]() { return q(inv); }));
        if (!answer) return std::move(answer).take_error();
        return std::move(answer).value();
    });
}

Expected<Json> flag(bool b) { return Json(b); }

}  // namespace

void install_window_queries(ipc::PlatformCommands& commands, std::shared_ptr<GtkWindows> windows) {
    const std::string_view W = "window";
    window_query(commands, W, "title", windows, [](Record& r) -> Expected<Json> {
        const char* t = gtk_window_get_title(r.window);
        // GTK returns null for a window whose title was never set; callers get an empty string.
        return Json(t ? t : "");
    });
    window_query(commands, W, "scale_factor", windows, [](Record& r) -> Expected<Json> {
        return Json(static_cast<double>(window_scale(r.window)));
    });
    window_query(commands, W, "outer_position", windows, [](Record& r) -> Expected<Json> {
        auto f = physical_frame(r.window);
        return xy(f.x, f.y);
    });
    window_query(commands, W, "outer_size", windows, [](Record& r) -> Expected<Json> {
        auto f = physical_frame(r.window);
        return size_of(f.width, f.height);
    });
    window_query(commands, W, "inner_position", windows, [](Record& r) -> Expected<Json> {
        int s = window_scale(r.window), x = 0, y = 0;
        // Without a GdkWindow the origin stays 0, 0. Otherwise a logical origin of 100, 50 at
        // scale 2 is answered as 200, 100.
        if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(r.window))) gdk_window_get_origin(w, &x, &y);
        return xy(x * s, y * s);
    });
    window_query(commands, W, "inner_size", windows, [](Record& r) -> Expected<Json> {
        int s = window_scale(r.window), w = 0, h = 0;
        gtk_window_get_size(r.window, &w, &h);
        return size_of(w * s, h * s);
    });
    // This and is_always_on_top answer from fields of the Record, not from GTK, so code that
    // changes either state must keep its field current.
    window_query(commands, W, "is_fullscreen", windows, [](Record& r) { return flag(r.requested_fullscreen); });
    window_query(commands, W, "is_always_on_top", windows, [](Record& r) { return flag(r.keep_above); });
    window_query(commands, W, "is_maximized", windows, [](Record& r) { return flag(gtk_window_is_maximized(r.window)); });
    window_query(commands, W, "is_minimized", windows, [](Record& r) {
        // The state is a bit set, hence the mask: a minimized window that is also maximized has
        // both bits and still answers true.
        return flag((state_of(r) & GDK_WINDOW_STATE_ICONIFIED) != 0);
    });
    window_query(commands, W, "is_focused", windows, [](Record& r) { return flag(gtk_window_is_active(r.window)); });
    window_query(commands, W, "is_visible", windows, [](Record& r) { return flag(gtk_widget_get_visible(GTK_WIDGET(r.window))); });
    window_query(commands, W, "is_decorated", windows, [](Record& r) { return flag(gtk_window_get_decorated(r.window)); });
    window_query(commands, W, "is_resizable", windows, [](Record& r) { return flag(gtk_window_get_resizable(r.window)); });
    // Follows the resizable flag, in step with internal_toggle_maximize, which does nothing on a
    // window that is not resizable.
    window_query(commands, W, "is_maximizable", windows, [](Record& r) { return flag(gtk_window_get_resizable(r.window)); });
    window_query(commands, W, "is_minimizable", windows, [](Record&) { return flag(true); });
    window_query(commands, W, "is_closable", windows, [](Record& r) { return flag(gtk_window_get_deletable(r.window)); });
    window_query(commands, W, "is_enabled", windows, [](Record& r) { return flag(gtk_widget_get_sensitive(GTK_WIDGET(r.window))); });
    window_query(commands, W, "theme", windows,
                 [](Record&) -> Expected<Json> { return Json(theme_is_dark() ? "dark" : "light"); });
    window_query(commands, W, "current_monitor", windows, [](Record& r) -> Expected<Json> { return monitor_json(monitor_of(r)); });
    window_query(commands, W, "internal_toggle_maximize", windows, [](Record& r) -> Expected<Json> {
        if (!gtk_window_get_resizable(r.window)) return Json();
        // GTK only passes the request to the window manager, so is_maximized may still give the
        // old value just after this returns.
        if (gtk_window_is_maximized(r.window)) gtk_window_unmaximize(r.window);
        else gtk_window_maximize(r.window);
        return Json();
    });
    display_query(commands, W, "available_monitors", [](Invocation&) -> Expected<Json> {
        Json list = Json::array();
        GdkDisplay* d = gdk_display_get_default();
        // Without a display the count is 0 and the answer is an empty list, not an error.
        for (int i = 0, n = d ? gdk_display_get_n_monitors(d) : 0; i < n; ++i)
            list.push_back(monitor_json(gdk_display_get_monitor(d, i)));
        return list;
    });
    display_query(commands, W, "primary_monitor", [](Invocation&) -> Expected<Json> {
        GdkDisplay* d = gdk_display_get_default();
        if (!d) return Json();
        GdkMonitor* m = gdk_display_get_primary_monitor(d);
        // Some displays, such as Wayland ones, name no primary monitor; the first one is used
        // then. With no monitors at all, m stays null and so does the answer.
        if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
        return monitor_json(m);
    });
    display_query(commands, W, "monitor_from_point", [](Invocation& inv) -> Expected<Json> {
        CV_TRY(x, arg<double>(inv, "x"));
        CV_TRY(y, arg<double>(inv, "y"));
        GdkDisplay* d = gdk_display_get_default();
        if (!d) return Json();
        // The point is physical; GDK wants logical coordinates.
        for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(d, i);
            GdkRectangle g;
            gdk_monitor_get_geometry(m, &g);
            int s = gdk_monitor_get_scale_factor(m);
            // The rectangles are scaled up instead of the point being scaled down. Right and
            // bottom edges are exclusive: with two 1920-wide monitors side by side at scale 1, x
            // 1920 fails the first test and matches the second. The first match in GDK's order
            // wins, and a point outside them all gives null.
            if (x >= g.x * s && x < (g.x + g.width) * s && y >= g.y * s && y < (g.y + g.height) * s)
                return monitor_json(m);
        }
        return Json();
    });
    display_query(commands, W, "cursor_position", [](Invocation&) -> Expected<Json> {
        GdkDisplay* d = gdk_display_get_default();
        GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        // A pointer implies a display, so d needs no further check below.
        if (!pointer) return err("no pointer device");
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
        // The scale is that of the monitor under the pointer: 500, 300 at scale 2 becomes 1000,
        // 600.
        int s = m ? gdk_monitor_get_scale_factor(m) : 1;
        return xy(x * s, y * s);
    });
    display_query(commands, W, "get_all_windows", [windows](Invocation&) -> Expected<Json> {
        Json list = Json::array();
        // Reads the records on the main thread, where display_query runs this lambda.
        for (auto* r : windows->records()) list.push_back(r->label);
        return list;
    });
    // Registered so that a caller reads that the command is unsupported; an unregistered name
    // would get the router's "not found" instead.
    commands.register_unsupported(W, "activity_name");
    commands.register_unsupported(W, "scene_identifier");

    const std::string_view V = "webview";
    display_query(commands, V, "get_all_webviews", [windows](Invocation&) -> Expected<Json> {
        Json list = Json::array();
        for (auto* r : windows->records()) {
            Json j = Json::object();
            j["label"] = r->label;
            // Each record stands for one window with one webview, so both share a label.
            j["windowLabel"] = r->label;
            list.push_back(std::move(j));
        }
        return list;
    });
    window_query(commands, V, "webview_position", windows, [](Record&) -> Expected<Json> {
        // The webview fills its window.
        return xy(0, 0);
    });
    window_query(commands, V, "webview_size", windows, [](Record& r) -> Expected<Json> {
        GtkAllocation a;
        // The allocation is in logical pixels, like the window size, and needs the window's scale.
        gtk_widget_get_allocation(GTK_WIDGET(r.webview), &a);
        int s = window_scale(r.window);
        return size_of(a.width * s, a.height * s);
    });
    window_query(commands, V, "internal_toggle_devtools", windows, [](Record& r) -> Expected<Json> {
        WebKitSettings* ws = webkit_web_view_get_settings(r.webview);
        if (!webkit_settings_get_enable_developer_extras(ws)) return err("the developer tools are disabled");
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(r.webview);
        // An inspector in a window of its own is not attached, but it does have a web view;
        // testing both closes it in either place.
        if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector))
            webkit_web_inspector_close(inspector);
        else
            webkit_web_inspector_show(inspector);
        return Json();
    });
}

}  // namespace corvanta::gtk
