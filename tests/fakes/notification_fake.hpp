// A fake desktop notification server on the test's session bus: Notify (recorded, ids counted
// from 41), CloseNotification, GetCapabilities and GetServerInformation, and the
// NotificationClosed and ActionInvoked signals, sent to every listener as servers do. Modes make
// it misbehave as real servers may: close or act at once, refuse a notification, or never answer.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "portal_bus_service.hpp"

namespace capture_fakes {

class FakeNotificationServer : public BusService {
public:
    ~FakeNotificationServer() override;

    struct Shown {
        uint32_t id = 0;
        std::string app;
        std::string icon;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;  // key, label, key, label, ...
    };

    bool start() { return BusService::start(kName, kPath, kXml); }

    std::vector<Shown> shown();
    std::vector<uint32_t> close_requests();
    void set_capabilities(std::vector<std::string> capabilities);
    // Closes each notification right after answering its Notify call (reason 1, expired).
    void set_close_at_once(bool on);
    // Signals the action `key` for each notification right after answering its Notify call
    // (empty: no action).
    void set_action_at_once(std::string key);
    // Answers a Notify call whose summary is `summary` with an error (empty: none).
    void set_refused_summary(std::string summary);
    // Records Notify calls and never answers them (the callers wait for their time-out).
    void set_hang(bool on);
    // Notify calls received and left unanswered.
    std::size_t hung();

    // Signals, as the server sends them when a notification ends or its action is chosen.
    bool send_closed(uint32_t id, uint32_t reason);
    bool send_action(uint32_t id, const std::string& action_key);

private:
    static constexpr const char* kName = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

    void on_call(GDBusConnection* connection, const std::string& sender, const std::string& method,
                 GVariant* parameters, GDBusMethodInvocation* invocation) override;
    bool emit(const char* signal, GVariant* parameters);

    std::mutex mutex_;
    uint32_t next_id_ = 41;
    std::vector<Shown> shown_;
    std::vector<uint32_t> close_requests_;
    std::vector<std::string> capabilities_{"body", "actions"};
    bool close_at_once_ = false;
    std::string action_at_once_;
    std::string refused_summary_;
    bool hang_ = false;
    std::vector<GDBusMethodInvocation*> hung_;
};

}  // namespace capture_fakes
