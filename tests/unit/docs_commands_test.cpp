// docs/commands.md against the code, both ways: every command of the command table, every
// platform command the services register and every event name the host emits stands in the
// reference, and the reference names nothing else.
//
// The reference lists names in Markdown tables whose first header cell is "command" (in the
// sections "## Interface commands" and "## Platform commands") or "event" (in "## Events"); the
// names are the backticked words of a row's first cell. A platform table belongs to the last
// "### " heading above it, which names its service as `plugin:<service>|...`.
// The emitted events are read from the sources: the first argument of every `.emit(` and
// `->emit(` call, a string literal or a `k...` constant of the same file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "lib.hpp"
#include "shell/ipc/events.hpp"
#include "shell/ipc/platform_commands.hpp"
#include "tests/unit/audio_support.hpp"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

const fs::path kRoot = CORVANTA_SOURCE_DIR;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string trim(std::string s) {
    auto first = s.find_first_not_of(" \t");
    auto last = s.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

// The names the reference gives, by kind.
struct Reference {
    Names commands, platform, events;
    std::vector<std::string> problems;  // table rows the parser could not read
};

Reference parse_reference(const std::string& text) {
    Reference ref;
    std::istringstream lines(text);
    std::string line, section, service;
    std::string table;  // "command", "event" or "" (no table, or one of another kind)
    bool header_next = true;
    const std::regex tick("`([^`]+)`");
    const std::regex service_name(R"(`plugin:([a-z-]+)\\?\|)");
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        if (line.rfind("## ", 0) == 0) {
            section = trim(line.substr(3));
            service.clear();
            continue;
        }
        if (line.rfind("### ", 0) == 0) {
            std::smatch m;
            service = std::regex_search(line, m, service_name) ? m[1].str() : "";
            continue;
        }
        if (line.empty() || line[0] != '|') {
            table.clear();
            header_next = true;
            continue;
        }
        // A table row: the first cell, with escaped bars kept inside it.
        std::string first;
        for (std::size_t i = 1; i < line.size() && line[i] != '|'; ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            first += line[i];
        }
        first = trim(first);
        if (header_next) {
            table = first;
            header_next = false;
            continue;
        }
        if (first.find_first_not_of("-: ") == std::string::npos) continue;  // the rule under the header
        const bool commands = table == "command" && section == "Interface commands";
        const bool platform = table == "command" && section == "Platform commands";
        const bool events = table == "event" && section == "Events";
        if (!commands && !platform && !events) continue;
        if (platform && service.empty()) {
            ref.problems.push_back("line " + std::to_string(number) + ": a platform table under no service heading");
            continue;
        }
        int found = 0;
        for (std::sregex_iterator it(first.begin(), first.end(), tick), end; it != end; ++it, ++found) {
            std::string name = (*it)[1].str();
            if (commands) ref.commands.insert(name);
            if (platform) ref.platform.insert("plugin:" + service + "|" + name);
            if (events) ref.events.insert(name);
        }
        if (found == 0) ref.problems.push_back("line " + std::to_string(number) + ": no backticked name in " + first);
    }
    return ref;
}

Names table_commands() {
    Names names;
    for (const auto& entry : command_table()) names.insert(std::string(entry.name));
    return names;
}

// Every platform command, as the shell's services register them at start-up.
Names platform_commands() {
    testing::TestApp t;
    ipc::PlatformCommands commands;
    shell::ServiceHost host{t.app, commands, nullptr, std::make_shared<ipc::EventListeners>(),
                            [](std::string, std::string, std::string) {}};
    for (const auto& service : service_table())
        if (service.install) service.install(host);
    auto list = commands.names();
    return Names(list.begin(), list.end());
}

struct Emits {
    Names events;
    std::vector<std::string> unresolved;  // "file: argument"
};

// The first argument of every emit call in src/, resolved to an event name.
Emits emitted_events() {
    Emits out;
    const std::regex call(R"((?:\.|->)emit\(\s*([^,)]+))");
    const std::regex constant(R"re(\b(k\w+)\s*(?:\[\])?\s*=\s*"([^"]+)")re");
    for (const auto& file : fs::recursive_directory_iterator(kRoot / "src")) {
        auto ext = file.path().extension();
        if (ext != ".cpp" && ext != ".hpp") continue;
        std::string text = read_text(file.path());
        std::map<std::string, std::string> constants;
        for (std::sregex_iterator it(text.begin(), text.end(), constant), end; it != end; ++it)
            constants[(*it)[1].str()] = (*it)[2].str();
        for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
            std::string arg = trim((*it)[1].str());
            if (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"') {
                out.events.insert(arg.substr(1, arg.size() - 2));
            } else if (auto c = constants.find(arg); c != constants.end()) {
                out.events.insert(c->second);
            } else {
                out.unresolved.push_back(fs::relative(file.path(), kRoot).string() + ": " + arg);
            }
        }
    }
    return out;
}

std::string list(const Names& names) {
    std::string out;
    for (const auto& n : names) out += "\n  " + n;
    return out;
}

// What `have` lacks of `want`.
Names missing(const Names& want, const Names& have) {
    Names out;
    std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::inserter(out, out.end()));
    return out;
}

class CommandReference : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string text = read_text(kRoot / "docs" / "commands.md");
        ASSERT_FALSE(text.empty()) << "docs/commands.md is missing";
        ref_ = std::make_unique<Reference>(parse_reference(text));
    }
    static void TearDownTestSuite() { ref_.reset(); }
    static inline std::unique_ptr<Reference> ref_;
};

TEST_F(CommandReference, TheTablesAreReadable) {
    EXPECT_TRUE(ref_->problems.empty()) << ::testing::PrintToString(ref_->problems);
}

TEST_F(CommandReference, ListsEveryInterfaceCommandAndNoOther) {
    Names code = table_commands();
    ASSERT_GT(code.size(), 100u);
    EXPECT_TRUE(missing(code, ref_->commands).empty()) << "not in docs/commands.md:" << list(missing(code, ref_->commands));
    EXPECT_TRUE(missing(ref_->commands, code).empty()) << "no such command:" << list(missing(ref_->commands, code));
}

TEST_F(CommandReference, ListsEveryPlatformCommandAndNoOther) {
    Names code = platform_commands();
    ASSERT_TRUE(code.count("plugin:event|listen")) << "the services registered nothing";
    EXPECT_TRUE(missing(code, ref_->platform).empty()) << "not in docs/commands.md:" << list(missing(code, ref_->platform));
    EXPECT_TRUE(missing(ref_->platform, code).empty()) << "no such platform command:" << list(missing(ref_->platform, code));
}

TEST_F(CommandReference, ListsEveryEventTheHostEmitsAndNoOther) {
    Emits code = emitted_events();
    // The scan reads literals and constants alike: both kinds are in the sources.
    ASSERT_TRUE(code.events.count("vad:ready")) << "the scan found no literal event name";
    ASSERT_TRUE(code.events.count("notification://action")) << "the scan resolved no constant";
    // Only the event service relays a name it does not know: the page's own events.
    EXPECT_EQ(code.unresolved, std::vector<std::string>{"src/shell/services/event_service.cpp: event"});
    EXPECT_TRUE(missing(code.events, ref_->events).empty()) << "not in docs/commands.md:" << list(missing(code.events, ref_->events));
    EXPECT_TRUE(missing(ref_->events, code.events).empty()) << "the host emits no such event:" << list(missing(ref_->events, code.events));
}

// The parser itself, on a small reference: the three kinds, services, escaped bars, other tables.
TEST(CommandReferenceParser, ReadsTheNamesOfEachKindOfTable) {
    auto ref = parse_reference(
        "## Interface commands\n\n| command | arguments |\n|---|---|\n| `a_b` | `{x}` |\n| `c`, `d` | |\n\n"
        "| argument | meaning |\n|---|---|\n| `not_a_command` | |\n\n"
        "## Platform commands\n\n### Menus (`plugin:menu|...`)\n\n| command | result |\n|---|---|\n"
        "| `new` / `get` | |\n\n### Paths (`plugin:path\\|...`)\n\n| command |\n|---|\n| `join` |\n\n"
        "## Events\n\n| event | payload |\n|---|---|\n| `menu://event` | `{id}` |\n| `x\\|y` | |\n");
    EXPECT_EQ(ref.commands, (Names{"a_b", "c", "d"}));
    EXPECT_EQ(ref.platform, (Names{"plugin:menu|new", "plugin:menu|get", "plugin:path|join"}));
    EXPECT_EQ(ref.events, (Names{"menu://event", "x|y"}));
    EXPECT_TRUE(ref.problems.empty()) << ::testing::PrintToString(ref.problems);

    auto bad = parse_reference("## Platform commands\n\n| command |\n|---|\n| `orphan` |\n");
    EXPECT_EQ(bad.problems.size(), 1u);
    EXPECT_TRUE(bad.platform.empty());
}

}  // namespace
}  // namespace corvanta
