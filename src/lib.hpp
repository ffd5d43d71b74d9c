// The assembly of the application: start-up, the setup step and the command dispatcher.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "shell/core/app.hpp"
#include "shell/core/invocation.hpp"
#include "shell/core/reply.hpp"
#include "shell/shell.hpp"

namespace corvanta {

class NativeAudioRecorder;
class ShortcutEffects;

// The process entry's only call. Does not return: the process ends with the loop's exit code.
[[noreturn]] void run();

// Opens the settings store, creates the shared state objects in their order and subscribes the
// sign-in redirect relay. Runs once on the main thread before any command is served.
Expected<void> setup_app(App& app);

// Starts the command's task when `inv.command` is in the table and returns true (moving from
// both arguments); returns false, leaving both untouched, for an unknown name.
bool dispatch_invoke(Invocation&& inv, Reply&& reply);

// Runs one command body on this thread and answers its reply; exceptions become rejections.
void run_command(const CommandEntry& entry, Invocation& inv, Reply& reply);

// The shortcut press handler's effects over the application's recorder, tone service and
// push-to-talk state; the setup step gives them to the ShortcutState it registers.
std::shared_ptr<ShortcutEffects> make_shortcut_effects(std::shared_ptr<NativeAudioRecorder> recorder);

// The platform services in the order the shell installs them.
std::span<const shell::Service> service_table();

// Runs after the event loop ends, before the process exits.
void finish_before_exit(App& app);

// The sign-in redirect relay: every "deep-link://new-url" payload passes through here.
void handle_deep_link_urls(App& app, const std::string& payload_json);

}  // namespace corvanta
