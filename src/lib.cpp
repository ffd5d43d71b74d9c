#include "lib.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "commands/audio_feedback.hpp"
#include "commands/clipboard.hpp"
#include "commands/global_shortcuts.hpp"
#include "commands/meeting.hpp"
#include "commands/monitor.hpp"
#include "commands/native_audio.hpp"
#include "commands/registry.hpp"
#include "commands/system_audio.hpp"
#include "commands/transcription.hpp"
#include "commands/vad_native.hpp"
#include "config/context.hpp"
#include "shell/core/log.hpp"
#include "shell/core/run_body.hpp"
#include "shell/services/deep_link.hpp"
#include "shell/services/global_shortcut.hpp"
#include "shell/services/notification.hpp"
#include "shell/services/opener.hpp"
#include "shell/services/shell_process.hpp"
#include "shell/services/store.hpp"
#include "shell/shell.hpp"
#include "util/deep_link.hpp"
#include "util/paths.hpp"
#include "util/sanitizer.hpp"

namespace corvanta {

namespace {

constexpr std::string_view kTarget = "corvanta::lib";

[[noreturn]] void fatal(const std::string& message) {
    log::eprint_line(message);
    std::abort();
}

// Test seam: with CORVANTA_TEST_SEAMS=1, CORVANTA_TEST_FAIL_CONFIG=1 makes the configuration
// build fail, so that a test can watch the start-up stop.
bool config_failure_requested() {
    const char* seams = std::getenv("CORVANTA_TEST_SEAMS");
    const char* fail = std::getenv("CORVANTA_TEST_FAIL_CONFIG");
    return seams && std::string_view(seams) == "1" && fail && std::string_view(fail) == "1";
}

// Builds the configuration on its own thread with an 8 MiB stack and waits for it.
std::shared_ptr<const AppConfig> build_context_on_thread() {
    struct Job {
        std::shared_ptr<const AppConfig> result;
        bool failed = false;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            pthread_setname_np(pthread_self(), "gen-context");
            try {
                if (config_failure_requested()) {
                    j->failed = true;
                    return nullptr;
                }
                auto built = build_generated_context();
                if (built) j->result = std::move(built).value();
                else j->failed = true;
            } catch (...) {
                j->failed = true;
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    rc = pthread_join(thread, nullptr);
    if (rc != 0) fatal(std::string("failed to join the generated context thread: ") + std::strerror(rc));
    if (job.failed || !job.result) {
        log::eprint_line("the generated context failed during its creation");
        std::fflush(stdout);
        _exit(101);
    }
    return job.result;
}

// The services in the order the shell installs them: the registered ones first, then those built
// on the shell's own parts that every page uses (menus before the tray, which shows them).
const shell::Service kServices[] = {
    {"opener", [](shell::ServiceHost& h) { opener::install(h.commands); }},
    {"fs"},
    {"dialog"},  // serves the system's folder picker only
    {"clipboard-manager"},
    {"global-shortcut", [](shell::ServiceHost& h) { global_shortcut::install(h.commands, h.app); }},
    {"notification", [](shell::ServiceHost& h) { notification::install(h.commands, h.app); }},
    {"process"},
    {"os"},
    {"http"},
    {"deep-link", [](shell::ServiceHost& h) { deep_link::install(h.commands); }},
    {"shell", [](shell::ServiceHost& h) { shell_service::install(h.commands, h.app); }},
    {"store"},  // serves the system's settings only
    {"log"},    // the log facility, installed with the shell
    {"event", shell::install_event_service},
    {"app-path", shell::install_core_queries},
    {"window", shell::install_window_service},
    {"resources", shell::install_resources_service},
    {"image", shell::install_image_service},
    {"menu", shell::install_menu_service},
    {"tray", shell::install_tray_service},
};

// The press handler's effects over the application's own objects: the recorder it is given, the
// tone service (looked up at each tone: it may be absent) and the push-to-talk state.
class AppShortcutEffects final : public ShortcutEffects {
public:
    explicit AppShortcutEffects(std::shared_ptr<NativeAudioRecorder> recorder) : recorder_(std::move(recorder)) {}

    bool beep(App& app, BeepKind kind) override {
        auto feedback = app.state<AudioFeedbackService>();
        if (!feedback) return false;
        feedback->start_beep(kind);
        return true;
    }
    std::mutex& recorder_lock() override { return recorder_->lock(); }
    Expected<void> start_recorder(App& app) override { return recorder_->start(app); }
    Expected<std::string> stop_recorder(App& app) override { return recorder_->stop(app); }
    void stop_vad(App& app) override {
        if (auto vad = app.state<VadNativeState>()) stop_vad_pipeline(*vad);
    }

private:
    std::shared_ptr<NativeAudioRecorder> recorder_;
};

}  // namespace

std::shared_ptr<ShortcutEffects> make_shortcut_effects(std::shared_ptr<NativeAudioRecorder> recorder) {
    return std::make_shared<AppShortcutEffects>(std::move(recorder));
}

std::span<const shell::Service> service_table() { return kServices; }

void run_command(const CommandEntry& entry, Invocation& inv, Reply& reply) { answer_call(entry.body, inv, reply); }

bool dispatch_invoke(Invocation&& inv, Reply&& reply) {
    const CommandEntry* entry = find_command(inv.command);
    if (!entry) return false;
    // Every interface command names a pool of worker threads (the table's test holds it to that),
    // so this only starts its task.
    run_entry(*entry, std::move(inv), std::move(reply));
    return true;
}

void handle_deep_link_urls(App& app, const std::string& payload_json) {
    for (const auto& cb : oauth_callbacks_from_deep_link_payload(payload_json)) {
        Json payload = Json::object();
        payload["code"] = cb.code;
        payload["state"] = cb.state;
        (void)app.emit("oauth-callback", payload);
    }
}

Expected<void> setup_app(App& app) {
    // Without a config directory there is nowhere to keep the settings: start-up stops here.
    auto config_dir = paths::app_config_dir(app.config().identifier);
    if (!config_dir) fatal("Failed to get app config dir: " + config_dir.error());

    // The settings store. A store that fails to open (a damaged file, say) must not stop
    // start-up, so its result is only held until the end and never examined.
    auto settings = store::open(*config_dir / "settings.json");

    // The shared state objects, each registered once before any command can look it up. The
    // push-to-talk state reads its endpoint settings from the environment here, once.
    // The shortcut press handler drives the recorder, so its state gets its effects before
    // either is registered.
    auto recorder = std::make_shared<NativeAudioRecorder>();
    auto shortcuts = std::make_shared<ShortcutState>();
    shortcuts->effects = make_shortcut_effects(recorder);
    app.manage(std::make_shared<MeetingState>());
    app.manage(std::move(shortcuts));
    app.manage(std::make_shared<ClipboardState>());
    app.manage(std::make_shared<TranscriptionState>());
    app.manage(std::move(recorder));
    app.manage(VadNativeState::create_from_env());
    app.manage(std::make_shared<SystemAudioState>());
    app.manage(std::make_shared<DaemonState>());

    // The feedback-tone service opens the default output now. Without a working output the host
    // runs on without tones: the failure is logged and no service is registered.
    auto feedback = AudioFeedbackService::create();
    if (feedback) {
        app.manage(std::move(feedback).value());
        log::info(kTarget, "[Setup] AudioFeedbackService initialized");
    } else {
        log::error(kTarget, "[Setup] Failed to initialize AudioFeedbackService: {}", feedback.error());
    }

    // Deep links carrying a sign-in redirect become "oauth-callback" events for the page.
    app.listen_native("deep-link://new-url", [&app](const std::string& payload) { handle_deep_link_urls(app, payload); });

    // The store service keeps the store open; nothing here needs its result.
    (void)settings;
    return {};
}

void finish_before_exit(App& app) {
    if (auto recorder = app.state<NativeAudioRecorder>()) recorder->finalize_at_exit();
}

void run() {
    shell::Builder builder = shell::make_builder();
    auto services = service_table();
    builder.services.assign(services.begin(), services.end());
    builder.command_handler = [](Invocation&& inv, Reply&& reply) {
        return dispatch_invoke(std::move(inv), std::move(reply));
    };
    builder.command_lookup = find_command;
    builder.setup = [](App& app) { return setup_app(app); };

    auto config = build_context_on_thread();

    auto code = shell::build_and_run(std::move(builder), config);
    if (!code) fatal("error while running the application: " + code.error());

    // A running recorder finalises its file, the log is flushed, and the process ends without
    // static destructors racing live audio threads.
    if (App* app = shell::current_app()) finish_before_exit(*app);
    if (auto logger = log::installed()) logger->flush();
    std::fflush(stdout);
    sanitizer::leak_check_before_exit();
    _exit(*code);
}

}  // namespace corvanta
