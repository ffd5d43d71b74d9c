/*
 * Joins the command lists of the modules into one table and looks commands up by name. The table
 * and its index are each built on first use, where the language makes concurrent first callers
 * wait, and are only read afterwards, so no lock is needed.
 */
#include "commands/registry.hpp"

#include <unordered_map>

#include "commands/window.hpp"
#include "commands/global_shortcuts.hpp"
#include "commands/auth.hpp"
#include "commands/updater.hpp"
#include "commands/vad_native.hpp"
#include "commands/transcription.hpp"
#include "commands/native_audio.hpp"
#include "commands/system_audio.hpp"
#include "commands/audio_feedback.hpp"
#include "commands/whisper_local.hpp"
#include "commands/meeting.hpp"
#include "commands/meeting_transcription.hpp"
#include "commands/screenshot.hpp"
#include "commands/screenshot_analysis.hpp"
#include "commands/screen_recording.hpp"
#include "commands/clipboard.hpp"
#include "commands/permissions.hpp"
#include "commands/file_system.hpp"
#include "commands/system.hpp"
#include "commands/secure_storage.hpp"
#include "commands/monitor.hpp"

namespace corvanta {

const std::vector<CommandEntry>& command_table() {
    // The vector must not change once built: the index keeps pointers to its elements, and growth
    // could move them.
    static const std::vector<CommandEntry> table = [] {
        std::vector<CommandEntry> all;
        auto add = [&](std::span<const CommandEntry> entries) { all.insert(all.end(), entries.begin(), entries.end()); };
        add(window_commands());
        add(global_shortcuts_commands());
        add(auth_commands());
        add(updater_commands());
        add(vad_native_commands());
        add(transcription_commands());
        add(native_audio_commands());
        add(system_audio_commands());
        add(audio_feedback_commands());
        add(whisper_local_commands());
        add(meeting_commands());
        add(meeting_transcription_commands());
        add(screenshot_commands());
        add(screenshot_analysis_commands());
        add(screen_recording_commands());
        add(clipboard_commands());
        add(permissions_commands());
        add(file_system_commands());
        add(system_commands());
        add(secure_storage_commands());
        add(monitor_commands());
        return all;
    }();
    return table;
}

// A command whose name falls outside these bounds would be in the table but never found, so a
// longer name needs a wider limit. "open_accessibility_preferences" already has 30 bytes.
const CommandEntry* find_command(std::string_view name) {
    // Names are 5 to 31 bytes; anything else can match nothing.
    if (name.size() < 5 || name.size() > 31) return nullptr;
    static const std::unordered_map<std::string_view, const CommandEntry*> index = [] {
        std::unordered_map<std::string_view, const CommandEntry*> m;
        // If two entries share a name, emplace keeps the first, so the order of the modules in the
        // table decides which one is found.
        for (const auto& e : command_table()) m.emplace(e.name, &e);
        return m;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

}  // namespace corvanta
