/*
 * Asks GNOME Shell over D-Bus to write a desktop screenshot into a freshly made directory, then
 * loads and decodes that file. The directory object lives until capture_desktop returns, so its
 * destructor cleans up after success and failure alike. available opens a separate connection, and
 * its answer can be out of date by the time of the capture, which therefore reports its own
 * errors.
 */
#include "capture/gnome_shell.hpp"

#include <chrono>

#include "capture/dbus.hpp"
#include "capture/png.hpp"
#include "capture/screenshot_file.hpp"
#include "util/timeouts.hpp"

namespace corvanta::capture::gnome_shell {

namespace {

constexpr const char* kName = "org.gnome.Shell.Screenshot";
constexpr const char* kPath = "/org/gnome/Shell/Screenshot";

}  // namespace

// Having no session bus counts as unavailable, the same as a name without an owner.
bool available() {
    auto connection = dbus::Connection::open_session();
    if (!connection) return false;
    return connection->name_owner(kName).ok();
}

Expected<Image> capture_desktop() {
    CV_TRY(connection, dbus::Connection::open_session());
    CV_TRY(dir, PrivateTempDir::create());
    std::string file = (dir.path() / "screenshot.png").string();
    // The two FALSE arguments leave the pointer out of the picture and suppress the screen flash.
    auto reply = connection.call(kName, kPath, kName, "Screenshot",
                                 g_variant_new("(bbs)", FALSE, FALSE, file.c_str()), "(bs)", timeouts::get(timeouts::kShellScreenshotCall));
    if (!reply) return err("GNOME Shell screenshot failed: " + reply.error());
    gboolean success = FALSE;
    const gchar* used = nullptr;
    g_variant_get(reply->get(), "(b&s)", &success, &used);
    if (!success) return err("GNOME Shell could not take the screenshot");
    // Only the file inside our own directory is read, whatever name the reply gives.
    CV_TRY(bytes, read_and_remove(file));
    auto image = decode_png(bytes);
    if (!image) return err("GNOME Shell's screenshot is not a PNG image: " + image.error());
    return image;
}

}  // namespace corvanta::capture::gnome_shell
