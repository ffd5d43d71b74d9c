/*
 * Counts live GObjects for tests: watch_object adds one to a shared counter, a weak reference
 * takes it off when the object goes, and a test event asks for the number. With the seam off
 * nothing is counted.
 */
#include "shell/gtk/object_watch.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace corvanta::gtk {

namespace {

std::atomic<std::size_t> g_live{0};

bool seams_on() {
    // Read once per process, so changing the variable later has no effect.
    static const bool on = [] {
        const char* v = std::getenv("CORVANTA_TEST_SEAMS");
        return v && std::strcmp(v, "1") == 0;
    }();
    return on;
}

void on_finalized(gpointer, GObject*) { g_live.fetch_sub(1); }

}  // namespace

void watch_object(gpointer object) {
    if (!object || !seams_on()) return;
    g_live.fetch_add(1);
    // The weak reference does not keep the object alive.
    g_object_weak_ref(G_OBJECT(object), on_finalized, nullptr);
}

std::size_t live_watched_objects() { return g_live.load(); }

void install_object_watch_seam(App& app) {
    if (!seams_on()) return;
    App* a = &app;
    app.listen_native("test:resource-objects", [a](const std::string&) {
        Json payload = Json::object();
        payload["live"] = live_watched_objects();
        (void)a->emit("test:resource-objects-live", payload);
    });
}

}  // namespace corvanta::gtk
