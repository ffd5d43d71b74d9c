// Which webview listens to which event. Filled by "plugin:event|listen", emptied by
// "plugin:event|unlisten" and when a webview commits a new load (a new page starts with no
// listeners). Callable from any thread; one internal lock, held only inside each call.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::ipc {

class EventListeners {
public:
    // Registers one listener of `webview` for `event`; returns its id (never 0).
    uint64_t add(std::string webview, std::string event);
    // Removes the listener `id` of `webview`; false when there was none.
    bool remove(std::string_view webview, uint64_t id);
    // Drops every listener of `webview`.
    void drop_webview(std::string_view webview);
    bool listening(std::string_view webview, std::string_view event) const;
    // The webviews with at least one listener for `event`, each once, in label order.
    std::vector<std::string> webviews_listening(std::string_view event) const;
    std::size_t count(std::string_view webview) const;

private:
    struct Entry {
        std::string webview;
        std::string event;
    };
    mutable std::mutex mutex_;
    uint64_t next_id_ = 1;
    std::map<uint64_t, Entry> entries_;
};

}  // namespace corvanta::ipc
