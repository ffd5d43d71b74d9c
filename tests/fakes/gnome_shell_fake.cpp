/*
 * Answers Screenshot calls on the service thread that BusService runs. Each call is recorded
 * first, then refused or answered by writing the PNG, as the test last set. Settings and the
 * record of calls are shared with the test thread under mutex_.
 */
#include "gnome_shell_fake.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace capture_fakes {

void FakeGnomeShell::on_call(GDBusConnection*, const std::string&, const std::string& method, GVariant* parameters,
                             GDBusMethodInvocation* invocation) {
    if (method != "Screenshot") {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no");
        return;
    }
    gboolean cursor = TRUE, flash = TRUE;
    const gchar* filename = nullptr;
    g_variant_get(parameters, "(bb&s)", &cursor, &flash, &filename);
    Seen seen;
    seen.include_cursor = cursor != FALSE;
    seen.flash = flash != FALSE;
    seen.filename = filename ? filename : "";
    struct stat st {};
    if (::stat(std::filesystem::path(seen.filename).parent_path().c_str(), &st) == 0) {
        // The mask drops the file type bits, so a directory mode of 040700 becomes "700"; the
        // field stays empty when stat fails.
        seen.mode_of_dir = fmt::format("{:o}", st.st_mode & 0777);
    }
    Reply reply;
    std::vector<uint8_t> png;
    {
        // Copies the settings while locked, so the file is written without holding up set() or
        // seen(), and the call is on record before the client has its answer.
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
        reply = reply_;
        png = png_;
    }
    switch (reply) {
        case Reply::AccessDenied:
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                       "Screenshot is not allowed");
            return;
        case Reply::Unsuccessful:
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(bs)", FALSE, ""));
            return;
        case Reply::Write: {
            std::ofstream out(seen.filename, std::ios::binary);
            out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
            out.close();
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(bs)", TRUE, seen.filename.c_str()));
            return;
        }
    }
}

}  // namespace capture_fakes
