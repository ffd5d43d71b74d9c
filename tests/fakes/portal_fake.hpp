// A fake desktop portal on the test's session bus: org.freedesktop.portal.Desktop with the
// Screenshot interface, answering each request the way the test sets.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "portal_bus_service.hpp"

namespace capture_fakes {

class FakePortal : public BusService {
public:
    enum class Reply {
        Uri,          // Response 0 with `uri`
        Code,         // Response `code` with no results
        Silent,       // never answers
        OtherHandle,  // answers on a request path of its own choosing and returns that path
    };
    struct Behaviour {
        Reply reply = Reply::Uri;
        std::string uri;
        uint32_t code = 0;
        bool answer_before_reply = false;  // the Response goes out before the method's reply
        unsigned delay_ms = 20;            // otherwise: this long after the reply
        std::string spoof_uri;             // a third party sends its own Response first
    };
    static Behaviour answering(std::string uri) {
        Behaviour b;
        b.uri = std::move(uri);
        return b;
    }
    static Behaviour failing(uint32_t code) {
        Behaviour b;
        b.reply = Reply::Code;
        b.code = code;
        return b;
    }
    static Behaviour silent() {
        Behaviour b;
        b.reply = Reply::Silent;
        return b;
    }

    struct Seen {
        std::string sender;
        std::string parent_window;
        std::string handle_token;
        std::optional<bool> interactive;
    };

    bool start() { return BusService::start("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", kXml); }

    void set(Behaviour b) {
        std::lock_guard lock(mutex_);
        behaviour_ = std::move(b);
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    int closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // The request path a portal derives from a caller and a token.
    static std::string path_for(const std::string& sender, const std::string& token);

private:
    static constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
  </interface>
</node>)";

    void on_call(GDBusConnection* connection, const std::string& sender, const std::string& method,
                 GVariant* parameters, GDBusMethodInvocation* invocation) override;
    void answer(GDBusConnection* connection, const std::string& sender, const std::string& path, const Behaviour& b);
    void export_request(const std::string& path);

    std::mutex mutex_;
    Behaviour behaviour_;
    std::vector<Seen> seen_;
    int closed_ = 0;
    std::vector<guint> requests_;
};

}  // namespace capture_fakes
