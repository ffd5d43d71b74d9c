/*
 * Keeps the table of event listeners, one entry per registration under a number from a rising
 * counter. Lookups by webview or event walk the whole table, and each method takes the lock for
 * itself.
 */
#include "shell/ipc/events.hpp"

#include <set>

namespace corvanta::ipc {

uint64_t EventListeners::add(std::string webview, std::string event) {
    std::lock_guard lock(mutex_);
    // Numbers are shared by all webviews and not handed out again after a removal.
    uint64_t id = next_id_++;
    entries_.emplace(id, Entry{std::move(webview), std::move(event)});
    return id;
}

bool EventListeners::remove(std::string_view webview, uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    // A webview can remove only its own listeners: another's id is answered like an unknown one.
    if (it == entries_.end() || it->second.webview != webview) return false;
    entries_.erase(it);
    return true;
}

void EventListeners::drop_webview(std::string_view webview) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.webview == webview) it = entries_.erase(it);
        else ++it;
    }
}

bool EventListeners::listening(std::string_view webview, std::string_view event) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, e] : entries_)
        if (e.webview == webview && e.event == event) return true;
    return false;
}

std::vector<std::string> EventListeners::webviews_listening(std::string_view event) const {
    // The set drops repeats and sorts the labels; the lock is released before they are copied out.
    std::set<std::string> labels;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, e] : entries_)
            if (e.event == event) labels.insert(e.webview);
    }
    return {labels.begin(), labels.end()};
}

std::size_t EventListeners::count(std::string_view webview) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [id, e] : entries_)
        if (e.webview == webview) ++n;
    return n;
}

}  // namespace corvanta::ipc
