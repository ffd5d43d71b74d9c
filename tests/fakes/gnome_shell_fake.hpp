// A fake GNOME Shell screenshot service on the test's session bus: Screenshot(b, b, s) writes
// the test's PNG to the requested file, or refuses as the test sets.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "portal_bus_service.hpp"

namespace capture_fakes {

class FakeGnomeShell : public BusService {
public:
    enum class Reply { Write, AccessDenied, Unsuccessful };
    struct Seen {
        bool include_cursor = true;
        bool flash = true;
        std::string filename;
        std::string mode_of_dir;  // permissions of the file's directory, e.g. "700"
    };

    bool start() { return BusService::start("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", kXml); }

    void set(Reply reply, std::vector<uint8_t> png = {}) {
        std::lock_guard lock(mutex_);
        reply_ = reply;
        png_ = std::move(png);
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    static constexpr const char* kXml = R"(<node>
  <interface name="org.gnome.Shell.Screenshot">
    <method name="Screenshot">
      <arg type="b" name="include_cursor" direction="in"/>
      <arg type="b" name="flash" direction="in"/>
      <arg type="s" name="filename" direction="in"/>
      <arg type="b" name="success" direction="out"/>
      <arg type="s" name="filename_used" direction="out"/>
    </method>
  </interface>
</node>)";

    void on_call(GDBusConnection* connection, const std::string& sender, const std::string& method,
                 GVariant* parameters, GDBusMethodInvocation* invocation) override;

    std::mutex mutex_;
    Reply reply_ = Reply::Write;
    std::vector<uint8_t> png_;
    std::vector<Seen> seen_;
};

}  // namespace capture_fakes
