#include "shell/services/global_shortcut.hpp"

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "shell/core/args.hpp"
#include "shell/ipc/platform_commands.hpp"
#include "shell/services/backends/x11_shortcuts.hpp"
#include "util/accelerator_text.hpp"

namespace corvanta::global_shortcut {

namespace {

// ---- accelerator texts ------------------------------------------------------------------

struct NamedKey {
    // parse_accelerator upper-cases a token before the lookup and the comparison is exact, so a
    // name with lower-case letters would never match.
    std::string_view name;  // upper case
    Key key;
};

// Key names other than the generated ones (letters, digits, F keys, NUM/NUMPAD digits, KEY/DIGIT).
constexpr NamedKey kNamedKeys[] = {
    {"-", Key::Minus}, {"MINUS", Key::Minus},
    {"=", Key::Equal}, {"EQUAL", Key::Equal},
    {"[", Key::BracketLeft}, {"BRACKETLEFT", Key::BracketLeft},
    {"]", Key::BracketRight}, {"BRACKETRIGHT", Key::BracketRight},
    {";", Key::Semicolon}, {"SEMICOLON", Key::Semicolon},
    {"'", Key::Quote}, {"QUOTE", Key::Quote},
    {",", Key::Comma}, {"COMMA", Key::Comma},
    {".", Key::Period}, {"PERIOD", Key::Period},
    {"/", Key::Slash}, {"SLASH", Key::Slash},
    {"\\", Key::Backslash}, {"BACKSLASH", Key::Backslash},
    {"`", Key::Backquote}, {"BACKQUOTE", Key::Backquote},
    {"UP", Key::Up}, {"ARROWUP", Key::Up},
    {"DOWN", Key::Down}, {"ARROWDOWN", Key::Down},
    {"LEFT", Key::Left}, {"ARROWLEFT", Key::Left},
    {"RIGHT", Key::Right}, {"ARROWRIGHT", Key::Right},
    {"TAB", Key::Tab},
    {"END", Key::End},
    {"ESC", Key::Escape}, {"ESCAPE", Key::Escape},
    {"HOME", Key::Home},
    {"PAGEUP", Key::PageUp},
    {"PAGEDOWN", Key::PageDown},
    {"INSERT", Key::Insert},
    {"DELETE", Key::Delete},
    {"BACKSPACE", Key::Backspace},
    {"ENTER", Key::Enter},
    {"SPACE", Key::Space},
    {"CAPSLOCK", Key::CapsLock},
    {"NUMLOCK", Key::NumLock},
    {"SCROLLLOCK", Key::ScrollLock},
    {"PAUSE", Key::Pause}, {"PAUSEBREAK", Key::Pause},
    {"PRINTSCREEN", Key::PrintScreen},
    {"NUMADD", Key::NumpadAdd}, {"NUMPLUS", Key::NumpadAdd},
    {"NUMPADADD", Key::NumpadAdd}, {"NUMPADPLUS", Key::NumpadAdd},
    {"NUMDIVIDE", Key::NumpadDivide}, {"NUMPADDIVIDE", Key::NumpadDivide},
    {"NUMMULTIPLY", Key::NumpadMultiply}, {"NUMPADMULTIPLY", Key::NumpadMultiply},
    {"NUMSUBTRACT", Key::NumpadSubtract}, {"NUMPADSUBTRACT", Key::NumpadSubtract},
    {"NUMDECIMAL", Key::NumpadDecimal}, {"NUMPADDECIMAL", Key::NumpadDecimal},
    {"NUMENTER", Key::NumpadEnter}, {"NUMPADENTER", Key::NumpadEnter},
    {"NUMEQUAL", Key::NumpadEqual}, {"NUMPADEQUAL", Key::NumpadEqual},
    {"VOLUMEUP", Key::VolumeUp}, {"AUDIOVOLUMEUP", Key::VolumeUp},
    {"VOLUMEDOWN", Key::VolumeDown}, {"AUDIOVOLUMEDOWN", Key::VolumeDown},
    {"VOLUMEMUTE", Key::VolumeMute}, {"AUDIOVOLUMEMUTE", Key::VolumeMute},
    {"MEDIAPLAY", Key::MediaPlay},
    {"MEDIAPAUSE", Key::MediaPause},
    {"MEDIAPLAYPAUSE", Key::MediaPlayPause},
    {"MEDIASTOP", Key::MediaStop},
    {"MEDIATRACKNEXT", Key::MediaTrackNext},
    {"MEDIATRACKPREV", Key::MediaTrackPrev}, {"MEDIATRACKPREVIOUS", Key::MediaTrackPrev},
};

// Must keep the order of Key from Minus to Backquote, because key_name fills its table by
// position; these land at indexes 36 to 46.
constexpr std::string_view kNamedDisplay[] = {
    "Minus", "Equal", "BracketLeft", "BracketRight", "Semicolon", "Quote", "Comma", "Period", "Slash",
    "Backslash", "Backquote",
};

// Must keep the order of Key from Up to MediaTrackPrev; these fill indexes 81 to 116, the end of
// key_name's table. A key added to the enum needs its name at the same place here.
constexpr std::string_view kTailDisplay[] = {
    "Up", "Down", "Left", "Right",
    "Tab", "End", "Escape", "Home", "PageUp", "PageDown", "Insert", "Delete", "Backspace", "Enter", "Space",
    "CapsLock", "NumLock", "ScrollLock", "Pause", "PrintScreen",
    "NumpadAdd", "NumpadDivide", "NumpadMultiply", "NumpadSubtract", "NumpadDecimal", "NumpadEnter", "NumpadEqual",
    "VolumeUp", "VolumeDown", "VolumeMute",
    "MediaPlay", "MediaPause", "MediaPlayPause", "MediaStop", "MediaTrackNext", "MediaTrackPrev",
};

// Relies on runs such as A to Z, Digit0 to Digit9, F1 to F24 and Numpad0 to Numpad9 being
// contiguous in Key; the caller keeps the offset inside the run.
Key key_at(Key first, int offset) { return static_cast<Key>(static_cast<int>(first) + offset); }

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Expects an upper-case token. The generated names are worked out by arithmetic first, then the
// alias table is searched; nullopt means that the token names no key.
std::optional<Key> key_from_token(std::string_view t) {
    if (t.size() == 1) {
        char c = t[0];
        if (c >= 'A' && c <= 'Z') return key_at(Key::A, c - 'A');
        if (c >= '0' && c <= '9') return key_at(Key::Digit0, c - '0');
    }
    auto digit_after = [&](std::string_view prefix) -> std::optional<int> {
        // The exact length keeps the prefixes apart: "NUMPAD1" is too long for "NUM" plus a digit,
        // and "NUM12" matches neither prefix.
        if (t.size() != prefix.size() + 1 || !t.starts_with(prefix)) return std::nullopt;
        char c = t.back();
        if (c < '0' || c > '9') return std::nullopt;
        return c - '0';
    };
    if (t.size() == 4 && t.starts_with("KEY") && t[3] >= 'A' && t[3] <= 'Z') return key_at(Key::A, t[3] - 'A');
    if (auto d = digit_after("DIGIT")) return key_at(Key::Digit0, *d);
    if (auto d = digit_after("NUMPAD")) return key_at(Key::Numpad0, *d);
    if (auto d = digit_after("NUM")) return key_at(Key::Numpad0, *d);
    // The check on t[1] refuses "F0" and "F01". "F12" gives F1 + 11, while "F25" fails the range
    // test below and then finds no entry in the table either.
    if (t.size() >= 2 && t.size() <= 3 && t[0] == 'F' && all_digits(t.substr(1)) && t[1] != '0') {
        int n = std::stoi(std::string(t.substr(1)));
        if (n >= 1 && n <= 24) return key_at(Key::F1, n - 1);
    }
    for (const auto& k : kNamedKeys)
        if (k.name == t) return k.key;
    return std::nullopt;
}

// Translates the shared text helper's modifier into this service's bit, so the two enums need not
// have equal values.
std::optional<uint8_t> modifier_from_token(std::string_view t) {
    auto m = accelerator_text::modifier(t);
    if (!m) return std::nullopt;
    switch (*m) {
        case accelerator_text::Modifier::Shift: return kShift;
        case accelerator_text::Modifier::Control: return kControl;
        case accelerator_text::Modifier::Alt: return kAlt;
        case accelerator_text::Modifier::Super: return kSuper;
    }
    return std::nullopt;
}

Error refused(std::string_view text, std::string_view why) {
    return err(fmt::format("invalid accelerator \"{}\": {}", text, why));
}

// ---- the running service ------------------------------------------------------------------

class Unavailable final : public Service {
public:
    // The unnamed handler is destroyed when the call ends, which keeps the interface's promise to
    // release it at once on failure.
    Expected<void> register_shortcut(const std::string&, Handler) override {
        return err("global shortcuts are not available");
    }
    Expected<void> unregister_shortcut(const std::string&) override { return err("global shortcuts are not available"); }
    bool is_registered(const std::string&) override { return false; }
};

struct Holder {
    std::mutex mutex;
    // Starts out as the refusing service, and set_service replaces null by another one, so
    // service() can dereference this without a check.
    std::shared_ptr<Service> current = std::make_shared<Unavailable>();
};

Holder& holder() {
    // Never destroyed: handlers may still run on the service thread while the process ends.
    static auto* h = new Holder();
    return *h;
}

// ---- platform commands ----------------------------------------------------------------------

constexpr std::string_view kEvent = "global-shortcut://event";

// The combinations registered through the platform commands, by the text the page used. The page
// may release only these, so it cannot take away a combination that the shortcut registry holds.
struct PageShortcuts {
    // Guards entries and is held only inside the methods below, never during a call to the
    // service, which may wait for its event thread.
    std::mutex mutex;
    std::vector<std::pair<std::string, Accelerator>> entries;

    // Compares parsed combinations rather than texts, so a page that registered "Ctrl+K" may
    // release it as "Control+K".
    bool owns(const Accelerator& a) {
        std::lock_guard lock(mutex);
        for (const auto& [text, acc] : entries)
            if (acc == a) return true;
        return false;
    }
    void add(std::string text, Accelerator a) {
        std::lock_guard lock(mutex);
        entries.emplace_back(std::move(text), a);
    }
    void remove(const Accelerator& a) {
        std::lock_guard lock(mutex);
        std::erase_if(entries, [&](const auto& e) { return e.second == a; });
    }
};

// Like the holder, this is never destroyed, so it stays usable on worker threads while the process
// ends.
PageShortcuts& page_shortcuts() {
    static auto* p = new PageShortcuts();
    return *p;
}

// A missing argument or one of another type falls through to arg, which produces the usual error
// text.
Expected<std::vector<std::string>> texts_arg(const Invocation& inv) {
    auto raw = lookup_arg(inv, "shortcuts");
    if (!raw) return std::move(raw).take_error();
    // A single text is accepted as well as a list of texts.
    if (*raw != nullptr && (*raw)->is_string()) return std::vector<std::string>{(*raw)->get<std::string>()};
    return arg<std::vector<std::string>>(inv, "shortcuts");
}

// Takes the combinations one by one and undoes its own work at the first failure. Two spellings of
// one combination in the same list, such as "Ctrl+K" and "Control+K", make the second fail, and
// the first is then released too.
Expected<Json> page_register(App& app, const std::vector<std::string>& texts) {
    std::vector<Accelerator> taken;
    auto release_taken = [&] {
        // Holds only what this call obtained, so a rollback leaves earlier registrations alone.
        // The canonical text from to_text parses back to the same combination, whatever spelling
        // the page used.
        for (const auto& a : taken) {
            (void)service().unregister_shortcut(to_text(a));
            page_shortcuts().remove(a);
        }
    };
    for (const auto& text : texts) {
        auto parsed = parse_accelerator(text);
        if (!parsed) {
            release_taken();
            return std::move(parsed).take_error();
        }
        // The handler ignores the canonical text it is given and reports its own copy of the
        // page's spelling, which the page can match with what it registered. It keeps a reference
        // to app, so app must outlive the registration.
        auto registered = service().register_shortcut(text, [&app, text](const std::string&, KeyState state) {
            Json payload = Json::object();
            payload["shortcut"] = text;
            payload["state"] = state == KeyState::Pressed ? "Pressed" : "Released";
            (void)app.emit(kEvent, payload);
        });
        if (!registered) {
            release_taken();
            return std::move(registered).take_error();
        }
        // Recorded only after the service has accepted the combination; recording it earlier would
        // let a rollback release one that belongs to someone else.
        taken.push_back(*parsed);
        page_shortcuts().add(text, *parsed);
    }
    return Json();
}

// Works in list order and stops at the first error; unlike page_register it does not undo, so
// combinations before the failing text stay released.
Expected<Json> page_unregister(const std::vector<std::string>& texts) {
    for (const auto& text : texts) {
        CV_TRY(a, parse_accelerator(text));
        if (!page_shortcuts().owns(a)) return err(fmt::format("shortcut \"{}\" was not registered by the page", text));
        CV_TRY_VOID(service().unregister_shortcut(text));
        page_shortcuts().remove(a);
    }
    return Json();
}

}  // namespace

// Walks the tokens from left to right, collecting modifier bits until the last token supplies the
// key. "Ctrl+Shift+K" gives kControl | kShift, which is 2 | 1 = 3, and Key::K.
Expected<Accelerator> parse_accelerator(std::string_view text) {
    const std::vector<std::string_view> tokens = accelerator_text::split(text);
    for (auto t : tokens)
        if (t.empty()) return refused(text, "empty key name");

    Accelerator out;
    for (size_t i = 0; i < tokens.size(); ++i) {
        std::string t = accelerator_text::upper(tokens[i]);
        bool last = i + 1 == tokens.size();
        if (!last) {
            if (auto m = modifier_from_token(t)) {
                // OR makes repeats and order irrelevant, so "Shift+Ctrl+Shift+K" equals
                // "Ctrl+Shift+K".
                out.modifiers |= *m;
                continue;
            }
            // A valid key before the last place gets its own message: "A+B" reports that "B"
            // follows the key, not that "A" is an unknown modifier. The index i + 1 exists because
            // this token is not the last.
            if (key_from_token(t)) return refused(text, fmt::format("\"{}\" follows the key", tokens[i + 1]));
            return refused(text, fmt::format("unknown modifier \"{}\"", tokens[i]));
        }
        // Catches texts that end in a modifier, such as "Ctrl+Shift", before the key lookup would
        // call "Shift" an unknown key.
        if (modifier_from_token(t)) return refused(text, "no key");
        auto key = key_from_token(t);
        if (!key) return refused(text, fmt::format("unknown key \"{}\"", tokens[i]));
        out.key = *key;
    }
    return out;
}

// The table is built once, on first use, in exactly the order of Key: letters, digits,
// kNamedDisplay, F keys, numpad digits, kTailDisplay. F1, for example, lands at 26 + 10 + 11 = 47,
// its enum value. The table is static, so the returned view stays valid.
std::string_view key_name(Key key) {
    static const auto names = [] {
        std::array<std::string, static_cast<size_t>(Key::MediaTrackPrev) + 1> n;
        size_t i = 0;
        for (char c = 'A'; c <= 'Z'; ++c) n[i++] = std::string(1, c);
        for (char c = '0'; c <= '9'; ++c) n[i++] = std::string(1, c);
        for (auto s : kNamedDisplay) n[i++] = std::string(s);
        for (int f = 1; f <= 24; ++f) n[i++] = fmt::format("F{}", f);
        for (int d = 0; d <= 9; ++d) n[i++] = fmt::format("Numpad{}", d);
        for (auto s : kTailDisplay) n[i++] = std::string(s);
        return n;
    }();
    return names[static_cast<size_t>(key)];
}

// Writes modifiers in a fixed order, so equal accelerators give equal texts: "Shift+Ctrl+K" comes
// back as "Control+Shift+K". The display names are also accepted by parse_accelerator, which
// page_register's rollback needs.
std::string to_text(const Accelerator& a) {
    std::string out;
    auto add = [&](uint8_t bit, std::string_view name) {
        if (a.modifiers & bit) {
            out += name;
            out += '+';
        }
    };
    add(kControl, "Control");
    add(kAlt, "Alt");
    add(kShift, "Shift");
    add(kSuper, "Super");
    out += key_name(a.key);
    return out;
}

// The lock covers only the reading of the pointer. The reference is used after it is released, so
// whoever replaces the service must keep the old one alive, as install does.
Service& service() {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    return *h.current;
}

// After the swap `next` holds the old service. Returning it leaves its lifetime to the caller, so
// it is not destroyed under the holder's lock.
std::shared_ptr<Service> set_service(std::shared_ptr<Service> next) {
    if (!next) next = std::make_shared<Unavailable>();
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    std::swap(h.current, next);
    return next;
}

void install(ipc::PlatformCommands& commands, App& app) {
    // Keep the previous object alive: callers may still hold a reference from service().
    static std::shared_ptr<Service> previous;
    previous = set_service(make_x11_service());

    // On a worker: the service waits for its own thread.
    commands.register_body("global-shortcut", "register", Pool::Worker, [&app](Invocation& i) -> Expected<Json> {
        CV_TRY(texts, texts_arg(i));
        return page_register(app, texts);
    });
    commands.register_body("global-shortcut", "unregister", Pool::Worker, [](Invocation& i) -> Expected<Json> {
        CV_TRY(texts, texts_arg(i));
        return page_unregister(texts);
    });
    commands.register_body("global-shortcut", "is_registered", Pool::Worker, [](Invocation& i) -> Expected<Json> {
        CV_TRY(text, arg<std::string>(i, "shortcut"));
        // Asks the service rather than the page's record, so this is also true for a combination
        // that other code in the shell registered.
        return Json(service().is_registered(text));
    });
}

}  // namespace corvanta::global_shortcut
