// The command table and the dispatcher: exact-name matching, tasks on the runtime, one answer
// per call.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "commands/registry.hpp"
#include "lib.hpp"

using namespace corvanta;
using namespace std::chrono_literals;

namespace {

// What a Reply delivered. The body is JSON text, so a rejection message arrives with its own
// quotation marks and the expected strings below carry escaped quotes.
struct Answer {
    bool ok = false;
    std::string body;
};

// The lambda and this function share the promise through a shared_ptr, because a promise cannot be
// copied while the callback may have to be. A promise takes one value only, so a second answer
// through the same Reply would throw from set_value.
std::pair<Reply, std::future<Answer>> make_reply() {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Reply reply([promise](bool ok, std::string body) { promise->set_value({ok, std::move(body)}); });
    return {std::move(reply), std::move(future)};
}

// The parse result is dereferenced unchecked, so the payload must be valid JSON. The App is kept
// as a plain pointer and has to outlive the call.
Invocation invocation(App& app, std::string name, std::string payload) {
    Invocation inv;
    inv.command = std::move(name);
    inv.payload.body = *parse_json_keep_duplicates(payload);
    inv.window_label = "main";
    inv.app = &app;
    return inv;
}

}  // namespace

TEST(CommandTable, NamesAreUniqueAndWellFormed) {
    std::set<std::string_view> names;
    for (const auto& e : command_table()) {
        EXPECT_TRUE(names.insert(e.name).second) << "duplicate " << e.name;
        EXPECT_GE(e.name.size(), 5u) << e.name;
        EXPECT_LE(e.name.size(), 31u) << e.name;
        // Compares addresses: the lookup must return the table's own entry, not a copy of it.
        EXPECT_EQ(find_command(e.name), &e);
    }
}

TEST(CommandTable, MatchingIsExact) {
    ASSERT_NE(find_command("login"), nullptr);
    for (const char* name : {"Login", "login ", " login", "log", "LOGIN", "logins", "loginx_not_a_command_but_long",
                             "a_forty_byte_name_that_matches_nothing_x"}) {
        EXPECT_EQ(find_command(name), nullptr) << name;
    }
    // Guards the probe itself: at 40 bytes it is longer than the 31 that the test above allows a
    // name, so it covers a lookup beyond the longest entry.
    EXPECT_EQ(std::string_view("a_forty_byte_name_that_matches_nothing_x").size(), 40u);
}

TEST(Dispatcher, UnknownNameIsNotHandledAndLeavesTheCallToTheCaller) {
    App app(std::make_shared<AppConfig>());
    auto [reply, answer] = make_reply();
    auto inv = invocation(app, "Login", "{}");
    // std::move only offers the two objects. When the name is unknown the dispatcher must leave
    // both untouched, which the checks on the command text and on the still usable reply confirm.
    EXPECT_FALSE(dispatch_invoke(std::move(inv), std::move(reply)));
    EXPECT_FALSE(reply.answered());
    EXPECT_EQ(inv.command, "Login");
    reply.reject("Command Login not found");
    EXPECT_EQ(answer.get().body, "\"Command Login not found\"");
}

TEST(Dispatcher, ConcurrentCallsEachGetTheirOwnAnswer) {
    App app(std::make_shared<AppConfig>());
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < 32; ++i) {
        auto [reply, answer] = make_reply();
        // Odd calls carry credentials and succeed, even ones lack them and are rejected.
        // Neighbouring calls thus expect different outcomes, and an answer sent to the wrong reply
        // shows up.
        std::string payload = i % 2 ? R"({"credentials":["a","b"]})" : "{}";
        ASSERT_TRUE(dispatch_invoke(invocation(app, "login", payload), std::move(reply)));
        answers.push_back(std::move(answer));
    }
    for (int i = 0; i < 32; ++i) {
        // The bounded wait turns a lost answer into a failure instead of a hang.
        ASSERT_EQ(answers[i].wait_for(10s), std::future_status::ready);
        Answer a = answers[i].get();
        EXPECT_EQ(a.ok, i % 2 == 1) << a.body;
        if (!a.ok) {
            EXPECT_EQ(a.body, "\"invalid args `credentials` for command `login`: command login missing required key "
                              "credentials\"");
        }
    }
}

TEST(Dispatcher, BytesPayloadFailsOnTheFirstJsonArgumentOnly) {
    App app(std::make_shared<AppConfig>());
    auto [r1, a1] = make_reply();
    Invocation inv = invocation(app, "login", "{}");
    // The kind of payload matters only once an argument is read from it: login asks for
    // credentials and fails, while logout below gets the same kind of body and still answers true.
    inv.payload.body = Bytes{1, 2};
    ASSERT_TRUE(dispatch_invoke(std::move(inv), std::move(r1)));
    EXPECT_EQ(a1.get().body, "\"invalid args `credentials` for command `login`: command login expected a value for "
                             "key credentials but the IPC call used a bytes payload\"");
    auto [r2, a2] = make_reply();
    Invocation inv2 = invocation(app, "logout", "{}");
    inv2.payload.body = Bytes{1, 2};
    ASSERT_TRUE(dispatch_invoke(std::move(inv2), std::move(r2)));
    Answer ok = a2.get();
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.body, "true");
}

TEST(Dispatcher, ThrowingBodyRejectsInsteadOfHanging) {
    App app(std::make_shared<AppConfig>());
    CommandEntry entry{"throwing_cmd", [](Invocation&) -> Expected<Json> { throw std::runtime_error("boom"); }};
    auto [reply, answer] = make_reply();
    auto inv = invocation(app, "throwing_cmd", "{}");
    // Runs the entry directly, since its name is not one the dispatcher would find. The
    // exception's text must end up in the rejection.
    run_command(entry, inv, reply);
    Answer a = answer.get();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, "\"command throwing_cmd failed: boom\"");
}

TEST(Dispatcher, DroppedReplyRejects) {
    // Declared outside the block so that it outlives the Reply, which is destroyed unanswered at
    // the closing brace. Without a rejection at that point, get() would throw a broken-promise
    // error rather than return a body.
    std::future<Answer> answer;
    {
        auto [reply, fut] = make_reply();
        answer = std::move(fut);
    }
    Answer a = answer.get();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, "\"the command ended without an answer\"");
}
