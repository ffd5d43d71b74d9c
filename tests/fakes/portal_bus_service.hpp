// A small D-Bus service for tests: its own thread, main context and connection to the session
// bus, one exported object, and a well-known name. Subclasses answer the method calls.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace capture_fakes {

class BusService {
public:
    virtual ~BusService();

    // Starts the thread, exports the object and takes the name; false when any step failed.
    bool start(const std::string& bus_name, const std::string& object_path, const std::string& introspection_xml);
    void stop();

protected:
    // Runs on the service thread.
    virtual void on_call(GDBusConnection* connection, const std::string& sender, const std::string& method,
                         GVariant* parameters, GDBusMethodInvocation* invocation) = 0;

    // Runs `fn` on the service thread after `delay_ms`.
    void later(unsigned delay_ms, std::function<void()> fn);

    GDBusConnection* connection() const { return connection_; }

private:
    void run(std::string bus_name, std::string object_path, std::string xml);

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ready_ = false;
    bool ok_ = false;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
};

// A connection of its own to the session bus (for a test that plays a third party).
GDBusConnection* open_session_connection();

}  // namespace capture_fakes
