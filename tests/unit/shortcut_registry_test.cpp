// The eight shortcut commands over a fake global-shortcut service that serves requests and
// presses on a thread of its own: results, logs, final registry state (with the registry kept in
// step with what the service holds), and no deadlock between commands and presses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "commands/global_shortcuts.hpp"
#include "commands/native_audio.hpp"
#include "shell/services/backends/x11_shortcuts.hpp"
#include "tests/support/command_call.hpp"
#include "tests/unit/shortcut_fakes.hpp"

using namespace corvanta;
using namespace shortcut_test;
using namespace std::chrono_literals;

namespace {

// Calls the shortcut commands by name with JSON payloads and compares several views of the
// outcome: the returned value or error, the captured log, the listing from shortcut_getAll and
// what the fake service holds. The fixture puts one ShortcutState with fake effects into an App
// and swaps the fake service in for the length of each test. Commands send requests to the
// service's thread, where a press also runs the handler, which writes to the journal. Journal, log
// and call list are emptied as they are read, so a check sees what happened since the last look.
// The final test does without the fixture and asks the X11 service for shortcuts when no display
// can be opened.
class ShortcutRegistry : public ::testing::Test {
protected:
    ShortcutRegistry() {
        app_ = std::make_unique<App>(std::make_shared<AppConfig>());
        app_->set_event_sink(std::make_shared<JournalSink>(journal_));
        // State and effects refer to each other: the fake checks the registry mutex through this
        // plain pointer, and the state carries the effects. Both are fixture members, so the
        // pointer stays valid during a test.
        effects_->state = state_.get();
        state_->effects = effects_;
        app_->manage(state_);
        app_->manage(std::make_shared<NativeAudioRecorder>());
        previous_ = gs::set_service(service_);
    }
    // The destructor body runs before the members are destroyed, so the commands are back on the
    // earlier service before the fake and its thread go.
    ~ShortcutRegistry() override { gs::set_service(previous_); }

    // Duplicate keys are kept while parsing, because one decoding test sends `accelerator` twice
    // and expects the command to notice. The payload has to be valid JSON, since the parsed value
    // is used right after the check.
    Expected<Json> call(std::string_view name, std::string_view payload = "{}") {
        auto parsed = parse_json_keep_duplicates(payload);
        EXPECT_TRUE(parsed) << payload;
        return test_support::call_command(global_shortcuts_commands(), app_.get(), name, *parsed);
    }
    // Sends the object form with `enabled` true and no description, which is why entries made here
    // are listed with "description":null.
    Expected<Json> reg(const std::string& accelerator, const std::string& action) {
        Json config = Json::object();
        config["accelerator"] = accelerator;
        config["action"] = action;
        config["enabled"] = true;
        Json payload = Json::object();
        payload["config"] = config;
        return call("shortcut_register", payload.dump());
    }
    // Gives the listing, or the error, as text to compare whole. The tests do this with at most
    // one entry, so they do not depend on the order of entries.
    std::string all() {
        auto r = call("shortcut_getAll");
        return r ? r->dump() : r.error();
    }
    // The calls the service received since the last look.
    std::vector<std::string> service_calls() {
        // A request waits for every earlier one, so the list is complete when it returns.
        (void)service_->is_registered("A");
        // The list belongs to the service thread. It can be read here because the request above
        // has finished there and no other request is running when the tests call this;
        // is_registered itself adds no entry.
        return std::exchange(service_->calls, {});
    }

    std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
    std::shared_ptr<ShortcutState> state_ = std::make_shared<ShortcutState>();
    std::shared_ptr<FakeEffects> effects_ = std::make_shared<FakeEffects>(journal_);
    // Declared after the journal, the state and the effects, so it is released before them and its
    // thread can end while they still exist.
    std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
    std::shared_ptr<gs::Service> previous_;
    // Destroyed before service_, while bindings hold a plain App pointer, so a test must not end
    // with a press still queued. press() waits for its press, and a request made after press_async
    // waits for that one too.
    std::unique_ptr<App> app_;
    LogCapture logs_;
};

}  // namespace

TEST_F(ShortcutRegistry, RegisterBindsTheActionAndListsTheConfig) {
    EXPECT_EQ(all(), "[]");
    // The unknown field `extra` is accepted and dropped: the listing below does not have it. The
    // missing description is listed as null, and `enabled` keeps its false.
    auto r = call("shortcut_register",
                  R"({"config":{"accelerator":"Ctrl+Shift+K","action":"open-chat","enabled":false,"extra":1}})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), "true");
    EXPECT_EQ(logs_.take(), (std::vector<std::string>{"INFO Attempting to register shortcut: Ctrl+Shift+K",
                                                      "INFO Registered shortcut: Ctrl+Shift+K -> open-chat"}));
    EXPECT_EQ(all(), R"([{"accelerator":"Ctrl+Shift+K","action":"open-chat","description":null,"enabled":false}])");
    // `enabled` false acts like true.
    ASSERT_TRUE(service_->press("Ctrl+Shift+K"));
    EXPECT_EQ(journal_->take(), (std::vector<std::string>{"event shortcut-triggered \"open-chat\""}));
    // The service passes the handler the text made from the parsed combination, so Ctrl+Shift+K is
    // logged here as Control+Shift+K. The registration lines and the listing keep the text as it
    // was sent.
    EXPECT_EQ(logs_.take(), (std::vector<std::string>{"INFO Global shortcut triggered: Control+Shift+K -> open-chat"}));

    // The config may also be an array, read by position: accelerator, action, description,
    // enabled.
    ASSERT_TRUE(call("shortcut_register",
                     R"({"config":["Alt+F1","x","A description",true]})"));
    auto listed = call("shortcut_getAll");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 2u);
    // Finds the entry by its accelerator, so the order of the two entries does not matter.
    for (const auto& c : *listed) {
        if (c["accelerator"] == "Alt+F1") {
            EXPECT_EQ(c.dump(), R"({"accelerator":"Alt+F1","action":"x","description":"A description","enabled":true})");
        }
    }
}

TEST_F(ShortcutRegistry, ConfigDecodingFailures) {
    struct Case {
        const char* payload;
        const char* reason;
    };
    // The array form needs exactly 4 values, and 3 and 5 fail with different messages. In the
    // object form `enabled` is required, while `description` may be left out, as the test above
    // does.
    const Case cases[] = {
        {"{}", "command shortcut_register missing required key config"},
        {R"({"config":["Ctrl+A","x",null]})", "invalid length 3, expected struct ShortcutConfig with 4 elements"},
        {R"({"config":["Ctrl+A","x",null,true,1]})", "invalid length 5, expected fewer elements in array"},
        {R"({"config":{"accelerator":"Ctrl+A","accelerator":"Ctrl+B","action":"x","enabled":true}})",
         "duplicate field `accelerator`"},
        {R"({"config":{"accelerator":"Ctrl+A","action":"x"}})", "missing field `enabled`"},
        {R"({"config":"Ctrl+A"})", "invalid type: string \"Ctrl+A\", expected struct ShortcutConfig"},
        {R"({"config":{"accelerator":"Ctrl+A","action":"x","enabled":"yes"}})",
         "invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& c : cases) {
        auto r = call("shortcut_register", c.payload);
        ASSERT_FALSE(r) << c.payload;
        EXPECT_EQ(r.error(), std::string("invalid args `config` for command `shortcut_register`: ") + c.reason);
    }
    // Decoding fails before anything is asked of the service, so neither side may have changed.
    EXPECT_TRUE(service_calls().empty());
    EXPECT_EQ(all(), "[]");
}

TEST_F(ShortcutRegistry, ReRegisteringATextReplacesItsBinding) {
    ASSERT_TRUE(reg("Ctrl+K", "first"));
    ASSERT_TRUE(reg("Ctrl+K", "second"));
    // The first entry comes from the first registration. The second one has to release the
    // combination before taking it, because the service refuses a combination it already holds.
    EXPECT_EQ(service_calls(), (std::vector<std::string>{"register Ctrl+K", "unregister Ctrl+K", "register Ctrl+K"}));
    EXPECT_EQ(all(), R"([{"accelerator":"Ctrl+K","action":"second","description":null,"enabled":true}])");
    // The listing alone would not show which handler is live; the press does, since a leftover
    // handler would emit "first".
    ASSERT_TRUE(service_->press("Ctrl+K"));
    EXPECT_EQ(journal_->take(), (std::vector<std::string>{"event shortcut-triggered \"second\""}));
}

// The registry goes by the text as sent, the service by the parsed combination. So control+KeyK is
// new to the registry, which releases nothing for it, but to the service it is the Ctrl+K it
// already holds, and the refusal comes from there.
TEST_F(ShortcutRegistry, ASecondTextForTheSameCombinationIsRefusedAndTheFirstStays) {
    ASSERT_TRUE(reg("Ctrl+K", "first"));
    (void)logs_.take();
    auto r = reg("control+KeyK", "second");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to register shortcut: shortcut control+KeyK is already registered");
    EXPECT_EQ(logs_.take(), (std::vector<std::string>{
                                "INFO Attempting to register shortcut: control+KeyK",
                                "ERROR Failed to register shortcut control+KeyK: shortcut control+KeyK is already registered"}));
    EXPECT_EQ(all(), R"([{"accelerator":"Ctrl+K","action":"first","description":null,"enabled":true}])");
    ASSERT_TRUE(service_->press("Ctrl+K"));
    EXPECT_EQ(journal_->take(), (std::vector<std::string>{"event shortcut-triggered \"first\""}));
}

TEST_F(ShortcutRegistry, AnUnparseableTextLeavesTheRegistryUnchanged) {
    auto r = reg("Ctrl++K", "x");
    ASSERT_FALSE(r);
    // Between the two plus signs of Ctrl++K there is no key name, and the parser's message is
    // passed on behind the command's prefix.
    EXPECT_EQ(r.error(), "Failed to register shortcut: invalid accelerator \"Ctrl++K\": empty key name");
    EXPECT_EQ(all(), "[]");
}

// A failed re-registration after the service released the earlier binding: the earlier binding
// is taken again, so the listed entry still acts; if that fails too, the entry goes.
TEST_F(ShortcutRegistry, AFailedReRegistrationKeepsTheRegistryInStepWithTheService) {
    ASSERT_TRUE(reg("Ctrl+K", "first"));
    (void)service_calls();
    // One scripted failure is used up by the registration of "second". The attempt to take "first"
    // again finds the queue empty and succeeds.
    service_->register_failures = {"scripted refusal"};
    auto r = reg("Ctrl+K", "second");
    ASSERT_FALSE(r);
    // The command still fails with the reason the new binding was refused, although the earlier
    // one was restored.
    EXPECT_EQ(r.error(), "Failed to register shortcut: scripted refusal");
    // Release of the earlier binding, refused registration of the new one, then the earlier one
    // again. The last two look alike because the fake notes texts and not actions.
    EXPECT_EQ(service_calls(), (std::vector<std::string>{"unregister Ctrl+K", "register Ctrl+K", "register Ctrl+K"}));
    EXPECT_EQ(all(), R"([{"accelerator":"Ctrl+K","action":"first","description":null,"enabled":true}])");
    ASSERT_TRUE(service_->press("Ctrl+K"));
    EXPECT_EQ(journal_->take(), (std::vector<std::string>{"event shortcut-triggered \"first\""}));

    // Now the new binding and the restored one are both refused. The service holds nothing, so an
    // entry left in the listing would name a shortcut that no press can trigger.
    service_->register_failures = {"scripted refusal", "refused again"};
    ASSERT_FALSE(reg("Ctrl+K", "third"));
    EXPECT_EQ(all(), "[]");
    EXPECT_EQ(service_->held_count(), 0u);

    // When the service did not release the earlier binding, it is still live and stays listed.
    ASSERT_TRUE(reg("Alt+K", "kept"));
    service_->unregister_failures = {"cannot release"};
    auto kept = reg("Alt+K", "new");
    ASSERT_FALSE(kept);
    // The registration is attempted even though the release failed. The fake still holds Alt+K and
    // refuses it, so the caller reads "already registered" and not "cannot release".
    EXPECT_EQ(kept.error(), "Failed to register shortcut: shortcut Alt+K is already registered");
    EXPECT_EQ(all(), R"([{"accelerator":"Alt+K","action":"kept","description":null,"enabled":true}])");
    ASSERT_TRUE(service_->press("Alt+K"));
    EXPECT_EQ(journal_->take(), (std::vector<std::string>{"event shortcut-triggered \"kept\""}));
}

TEST_F(ShortcutRegistry, Unregister) {
    auto missing = call("shortcut_unregister", R"({"accelerator":"Ctrl+K"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Shortcut not found: Ctrl+K");
    EXPECT_TRUE(logs_.take().empty());

    // Held by the service under another text, but not in the registry under this one.
    ASSERT_TRUE(reg("Ctrl+K", "x"));
    (void)service_calls();
    ASSERT_FALSE(call("shortcut_unregister", R"({"accelerator":"Control+K"})"));
    // A text missing from the registry ends the command at once. Had the service been asked, it
    // would have matched Control+K to the Ctrl+K it holds and released it.
    EXPECT_TRUE(service_calls().empty());

    // A failed unregister keeps the entry: the combination still acts and can be removed later.
    (void)logs_.take();
    // Scripted for one call, so the same command succeeds when it is repeated below.
    service_->unregister_failures = {"cannot release"};
    auto failed = call("shortcut_unregister", R"({"accelerator":"Ctrl+K"})");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to unregister shortcut: cannot release");
    EXPECT_EQ(logs_.take(), (std::vector<std::string>{"ERROR Failed to unregister shortcut Ctrl+K: cannot release"}));
    EXPECT_EQ(all(), R"([{"accelerator":"Ctrl+K","action":"x","description":null,"enabled":true}])");

    auto ok = call("shortcut_unregister", R"({"accelerator":"Ctrl+K"})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->dump(), "true");
    EXPECT_EQ(logs_.take(), (std::vector<std::string>{"INFO Unregistered shortcut: Ctrl+K"}));
    EXPECT_EQ(all(), "[]");
    // press() returns false when nothing holds the combination, so it is gone from the service as
    // well as from the listing.
    EXPECT_FALSE(service_->press("Ctrl+K"));
}

TEST_F(ShortcutRegistry, RecordingModeAndConditionalShortcuts) {
    EXPECT_EQ(call("shortcut_startRecording")->dump(), "true");
    // This flag is about recording a shortcut, as the log lines say, and is separate from
    // recorder_active, which follows the audio recorder.
    EXPECT_TRUE(state_->recording_mode);
    EXPECT_EQ(call("shortcut_stopRecording")->dump(), "true");
    EXPECT_FALSE(state_->recording_mode);
    EXPECT_EQ(logs_.take(),
              (std::vector<std::string>{"INFO Started shortcut recording mode", "INFO Stopped shortcut recording mode"}));

    ASSERT_TRUE(call("shortcut_registerConditional", R"({"accelerator":"Ctrl+M","shortcutType":"a"})"));
    // A second registration of the same accelerator replaces the first without an error: one entry
    // is left, with type b. The condition is not part of the payload; the command fills it in.
    ASSERT_TRUE(call("shortcut_registerConditional", R"({"accelerator":"Ctrl+M","shortcutType":"b"})"));
    EXPECT_EQ(state_->conditional_shortcuts.size(), 1u);
    EXPECT_EQ(state_->conditional_shortcuts["Ctrl+M"].shortcut_type, "b");
    EXPECT_EQ(state_->conditional_shortcuts["Ctrl+M"].condition, "meeting_mode");
    EXPECT_EQ(logs_.take(), (std::vector<std::string>{"INFO Registered conditional shortcut: Ctrl+M (type: a)",
                                                      "INFO Registered conditional shortcut: Ctrl+M (type: b)"}));
    EXPECT_TRUE(service_calls().empty());  // nothing is registered with the service
    EXPECT_EQ(all(), "[]");

    // The debug trigger does not look at conditional shortcuts, so the Ctrl+M entry made above
    // does not count.
    auto debug = call("shortcut_debug_trigger", R"({"accelerator":"Ctrl+M"})");
    ASSERT_FALSE(debug);
    EXPECT_EQ(debug.error(), "Shortcut not found for debugging: Ctrl+M");

    ASSERT_TRUE(call("shortcut_unregisterConditional", R"({"accelerator":"Ctrl+M"})"));
    auto again = call("shortcut_unregisterConditional", R"({"accelerator":"Ctrl+M"})");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Conditional shortcut not found: Ctrl+M");
    // One line for two calls: the removal that found nothing logs nothing.
    EXPECT_EQ(logs_.take(), (std::vector<std::string>{"INFO Unregistered conditional shortcut: Ctrl+M"}));
}

TEST_F(ShortcutRegistry, DebugTriggerEmitsOnlyTheAction) {
    ASSERT_TRUE(reg("Ctrl+R", "toggle"));
    (void)logs_.take();
    struct Case {
        const char* payload;
        const char* logged_type;
    };
    // A missing eventType and a null one both become press+release, while an empty string is kept
    // and leaves nothing after the colon. The type shows in the log line only; each case emits the
    // same single event.
    for (const Case& c : {Case{R"({"accelerator":"Ctrl+R"})", "press+release"},
                          Case{R"({"accelerator":"Ctrl+R","eventType":null})", "press+release"},
                          Case{R"({"accelerator":"Ctrl+R","eventType":""})", ""},
                          Case{R"({"accelerator":"Ctrl+R","eventType":"press"})", "press"}}) {
        auto r = call("shortcut_debug_trigger", c.payload);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->dump(), "true");
        EXPECT_EQ(logs_.take(), (std::vector<std::string>{std::string("INFO DEBUG: Triggering shortcut Ctrl+R with event type: ") +
                                                          c.logged_type}));
        // No tone and no recorder, even for a recording action.
        EXPECT_EQ(journal_->take(), (std::vector<std::string>{"event shortcut-triggered \"toggle\""}));
    }
    EXPECT_FALSE(state_->recorder_active);
    // The text is compared as sent, so the lower-case form does not find Ctrl+R.
    auto missing = call("shortcut_debug_trigger", R"({"accelerator":"ctrl+r"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Shortcut not found for debugging: ctrl+r");
}

// The service runs registrations on the thread where the press handler takes the registry lock:
// a command that waited for the service while holding that lock would never finish.
TEST_F(ShortcutRegistry, CommandsNeverWaitForTheServiceUnderTheRegistryLock) {
    // Bound to a recording action, so the handler does not just emit an event: it also calls the
    // fake recorder while it holds the registry lock.
    ASSERT_TRUE(reg("Ctrl+T", "toggle"));
    (void)service_calls();
    // Each request is preceded by a press of Ctrl+T on the service thread, like a key press that
    // arrives just before it; the handler takes the registry lock there.
    auto result = std::make_shared<std::promise<bool>>();
    // A std::thread cannot be joined with a time limit, so the worker reports through a promise
    // that the test can wait on for a bounded time.
    auto loop = result->get_future();
    std::thread worker([this, result] {
        for (int i = 0; i < 50; ++i) {
            // Queued without waiting, so the service runs this press before the registration
            // requested next, and that request is answered only once the handler has had the
            // registry lock.
            service_->press_async("Ctrl+T");
            // Each round takes a combination, releases it and replaces a live one. Ctrl+T is bound
            // again at the end, so the press of the next round finds it.
            if (!reg("Ctrl+U", "u") || !call("shortcut_unregister", R"({"accelerator":"Ctrl+U"})") ||
                !reg("Ctrl+T", "toggle")) {  // the last one re-registers a live binding
                // A refused command is no deadlock: the worker ends and the last check of the test
                // fails in the ordinary way.
                result->set_value(false);
                return;
            }
        }
        result->set_value(true);
    });
    if (loop.wait_for(20s) != std::future_status::ready) {
        worker.detach();  // stuck for good; end the test binary rather than hang in teardown
        ADD_FAILURE() << "deadlock between the commands and the service thread";
        // std::_Exit need not flush the C streams, so the failure message is flushed by hand
        // first.
        std::fflush(stdout);
        // Leaves without running destructors; the one of FakeService joins its thread, which would
        // not return while that thread is blocked.
        std::_Exit(1);
    }
    // The worker uses the fixture through `this`, so it has to end before the fixture does. It has
    // already set its result, so the wait is short.
    worker.join();
    EXPECT_TRUE(loop.get());
}

TEST(ShortcutService, WithoutADisplayRegistrationFailsClearly) {
    const char* display = std::getenv("DISPLAY");
    // Copied because unsetenv can invalidate what getenv returned. The pointer is used later just
    // to tell whether DISPLAY was set, so an unset variable stays unset instead of becoming empty.
    std::string saved = display ? display : "";
    unsetenv("DISPLAY");
    // Making the service works without a display. The lack of one shows in each call: as an error
    // from register and unregister, as false from is_registered.
    auto service = gs::make_x11_service();
    auto r = service->register_shortcut("Ctrl+K", [](const std::string&, gs::KeyState) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "global shortcuts need an X11 display, and DISPLAY is not set");
    EXPECT_FALSE(service->is_registered("Ctrl+K"));
    auto u = service->unregister_shortcut("Ctrl+K");
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), "global shortcuts need an X11 display, and DISPLAY is not set");
    // A text that does not parse is refused before the display is needed.
    auto bad = service->register_shortcut("K+", [](const std::string&, gs::KeyState) {});
    ASSERT_FALSE(bad);
    // Nothing follows the plus sign in "K+", so the last key name is empty.
    EXPECT_EQ(bad.error(), "invalid accelerator \"K+\": empty key name");
    if (display) setenv("DISPLAY", saved.c_str(), 1);

    // With a display name passed in, the error quotes that name and does not speak of DISPLAY,
    // which may be set again by now. It too comes from the registration and not from making the
    // service.
    auto unreachable = gs::make_x11_service("unix:/nonexistent/x11/socket:7");
    auto r2 = unreachable->register_shortcut("Ctrl+K", [](const std::string&, gs::KeyState) {});
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error(), "global shortcuts need an X11 display, and \"unix:/nonexistent/x11/socket:7\" cannot be opened");
}
