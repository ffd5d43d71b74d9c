// The page script, the event delivery script, event names, the listener registry and the event
// service's commands.
#include <gtest/gtest.h>

#include "shell/core/app.hpp"
#include "shell/ipc/events.hpp"
#include "shell/ipc/page_script.hpp"
#include "shell/services/event_service.hpp"
#include "shell/ipc/platform_commands.hpp"
#include "tests/support/platform_call.hpp"

namespace corvanta::ipc {
namespace {

// Checks the texts the shell hands to a page, the rule for event names, and how listeners are kept
// and served. The script tests search or compare generated JavaScript as plain text, so no page is
// loaded. The listener test drives the registry directly, while the last test goes through the
// installed event commands: a helper finds a handler by name, runs it for a chosen window and
// returns its answer. That test also uses the id from a listen answer to unlisten, so its steps
// depend on their order.
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

TEST(PageScript, HoldsTheKeyOnceInItsClosureAndChecksTheOrigin) {
    // The key holds a placeholder name on purpose. If filled-in text were scanned again, the
    // @ORIGIN@ inside the key would turn into the address and the literal searched for below would
    // be gone.
    std::string script = page_script("k3y-@ORIGIN@-$x", "http://127.0.0.1:4242");
    // The key appears once, as a string literal, and is not rescanned for placeholders.
    EXPECT_EQ(occurrences(script, "\"k3y-@ORIGIN@-$x\""), 1u);
    EXPECT_NE(script.find("const KEY = \"k3y-@ORIGIN@-$x\";"), std::string::npos);
    // Only the top frame of the interface origin gets the API.
    EXPECT_NE(script.find("if (window.top !== window) return;"), std::string::npos);
    EXPECT_NE(script.find("if (window.location.origin !== \"http://127.0.0.1:4242\") return;"), std::string::npos);
    // The global is the only thing defined, frozen and not writable.
    EXPECT_NE(script.find("Object.defineProperty(window, '__NUVIK_IPC__'"), std::string::npos);
    EXPECT_NE(script.find("writable: false"), std::string::npos);
    EXPECT_EQ(script.find("@KEY@"), std::string::npos);
    EXPECT_EQ(script.find("@GLOBAL@"), std::string::npos);
    // The defineProperty call writes "window, '__NUVIK_IPC__'", which this search does not match;
    // an assignment such as window.__x = KEY would.
    EXPECT_EQ(occurrences(script, "window.__"), 0u) << "the key must not be stored in a global";
}

TEST(PageScript, EscapesQuotesInTheOrigin) {
    // Unescaped, the first quote in this origin would end the string literal and alert(1) would
    // run as code; the expected text has a backslash before each inner quote.
    std::string script = page_script("key", "http://x\"+alert(1)+\"");
    EXPECT_NE(script.find(R"("http://x\"+alert(1)+\"")"), std::string::npos);
}

TEST(EventDelivery, CallsTheBridgeWithJsonTexts) {
    EXPECT_EQ(event_delivery_script("log://log", R"({"message":"a","level":3})"),
              R"(window.__NUVIK_IPC__.__emit(["log://log",{"message":"a","level":3}]);)");
}

TEST(EventNames, AllowLettersDigitsAndFourMarks) {
    for (const char* ok : {"log://log", "vad:speech-end", "a_b-c/d:e", "X1", "deep-link://new-url"})
        EXPECT_TRUE(is_valid_event_name(ok)) << ok;
    for (const char* bad : {"", "a b", "a.b", "a\"b", "a);alert(1);(", "caf\xc3\xa9", "a\nb", "a\\b"})
        EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

TEST(EventListeners, TrackListenersPerWebview) {
    EventListeners l;
    auto a = l.add("main", "x");
    auto b = l.add("main", "x");
    auto c = l.add("meeting-overlay", "x");
    l.add("main", "y");
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    // Two listeners of "main" wait for "x", yet the window is listed once, so an event is not
    // delivered to it twice.
    EXPECT_EQ(l.webviews_listening("x"), (std::vector<std::string>{"main", "meeting-overlay"}));
    EXPECT_FALSE(l.remove("main", c)) << "a webview cannot drop another webview's listener";
    EXPECT_TRUE(l.remove("main", a));
    EXPECT_FALSE(l.remove("main", a));
    // Removing one id leaves the window's other listener for the same event in place.
    EXPECT_TRUE(l.listening("main", "x"));
    l.drop_webview("main");  // a new page was committed
    EXPECT_FALSE(l.listening("main", "x"));
    EXPECT_FALSE(l.listening("main", "y"));
    EXPECT_EQ(l.count("main"), 0u);
    EXPECT_TRUE(l.listening("meeting-overlay", "x"));
}

test_support::PlatformAnswer call(const ipc::PlatformCommands& commands, App& app, const std::string& command,
                                  Json args, const std::string& window = "main") {
    auto answer = test_support::call_platform(commands, app, command, std::move(args), window);
    EXPECT_TRUE(answer.found) << command;
    return answer;
}

TEST(EventService, ListenEmitAndRefusals) {
    App app(std::make_shared<AppConfig>());
    auto listeners = std::make_shared<EventListeners>();
    std::vector<std::string> targeted;
    ipc::PlatformCommands commands;
    event_service::install(commands, listeners, [&](std::string target, std::string event, std::string payload) {
        targeted.push_back(target + " " + event + " " + payload);
    });
    std::vector<std::string> native;
    app.listen_native("hello", [&](const std::string& p) { native.push_back(p); });

    auto id = call(commands, app, "plugin:event|listen", {{"event", "hello"}}, "meeting-overlay");
    ASSERT_TRUE(id.ok) << id.body;
    EXPECT_TRUE(listeners->listening("meeting-overlay", "hello"));

    auto bad = call(commands, app, "plugin:event|listen", {{"event", "he llo"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.body, R"("only alphanumeric, '-', '/', ':', '_' permitted for event names: he llo")");
    auto missing = call(commands, app, "plugin:event|listen", Json::object());
    EXPECT_EQ(missing.body,
              R"("invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required key event")");

    // The payload sent holds the single character é, while the raw literal below holds a backslash
    // and u00e9: native listeners get JSON text with non-ASCII characters escaped.
    EXPECT_TRUE(call(commands, app, "plugin:event|emit", {{"event", "hello"}, {"payload", {{"a", "\u00e9"}}}}).ok);
    EXPECT_EQ(native, (std::vector<std::string>{R"({"a":"\u00e9"})"}));
    // An emit without a payload reaches listeners as the JSON text null.
    EXPECT_TRUE(call(commands, app, "plugin:event|emit", {{"event", "hello"}}).ok);
    EXPECT_EQ(native.back(), "null");

    // A target may be an object with a label or a plain string; both come out as the bare window
    // label.
    EXPECT_TRUE(call(commands, app, "plugin:event|emit_to", {{"target", {{"kind", "Webview"}, {"label", "main"}}}, {"event", "e"}}).ok);
    EXPECT_TRUE(call(commands, app, "plugin:event|emit_to", {{"target", "meeting-overlay"}, {"event", "e"}, {"payload", 5}}).ok);
    EXPECT_EQ(targeted, (std::vector<std::string>{"main e null", "meeting-overlay e 5"}));

    // The listen answer is JSON text, so the id is parsed back to a value first. The call comes
    // from the window that registered the listener, since ids belong to their window.
    auto unlisten = call(commands, app, "plugin:event|unlisten",
                         {{"event", "hello"}, {"eventId", parse_json(id.body).value()}}, "meeting-overlay");
    EXPECT_TRUE(unlisten.ok) << unlisten.body;
    EXPECT_FALSE(listeners->listening("meeting-overlay", "hello"));
}

}  // namespace
}  // namespace corvanta::ipc
