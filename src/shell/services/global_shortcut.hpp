// The "global-shortcut" service: system-wide key combinations.
//
// Accelerator texts are modifiers and one key joined by "+" ("CommandOrControl+Shift+K"); see
// parse_accelerator for the exact grammar. Texts that differ only by key aliases, letter case or
// the order and repetition of modifiers name the same combination, and the service holds each
// combination at most once.
//
// Threads: register_shortcut, unregister_shortcut and is_registered may be called from any
// thread; they are carried out on the service's event thread and wait for it. Handlers run on that
// same event thread, so a caller must never hold a lock that a handler takes while it calls the
// service. Called from a handler (on the event thread) they run inline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/core/app.hpp"
#include "util/expected.hpp"

namespace corvanta::ipc {
class PlatformCommands;
}

namespace corvanta::global_shortcut {

enum class KeyState { Pressed, Released };

// Modifier bits of an accelerator.
enum Modifier : uint8_t {
    kShift = 1 << 0,
    kControl = 1 << 1,
    kAlt = 1 << 2,
    kSuper = 1 << 3,
};

// The keys an accelerator can name. Aliases ("KEYA" and "A", "NUM1" and "NUMPAD1") parse to one Key.
enum class Key : uint8_t {
    // clang-format off
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
    Minus, Equal, BracketLeft, BracketRight, Semicolon, Quote, Comma, Period, Slash, Backslash, Backquote,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
    Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9,
    Up, Down, Left, Right,
    Tab, End, Escape, Home, PageUp, PageDown, Insert, Delete, Backspace, Enter, Space,
    CapsLock, NumLock, ScrollLock, Pause, PrintScreen,
    NumpadAdd, NumpadDivide, NumpadMultiply, NumpadSubtract, NumpadDecimal, NumpadEnter, NumpadEqual,
    VolumeUp, VolumeDown, VolumeMute,
    MediaPlay, MediaPause, MediaPlayPause, MediaStop, MediaTrackNext, MediaTrackPrev,
    // clang-format on
};

// One key combination. Equal values are the same combination.
struct Accelerator {
    uint8_t modifiers = 0;  // Modifier bits
    Key key = Key::A;
    bool operator==(const Accelerator&) const = default;
};

// Parses an accelerator text:
// - split at every "+"; with more than one token each token is trimmed of white space (a single
//   token is not); tokens compare case-insensitively;
// - every token before the last is a modifier: SHIFT; CONTROL, CTRL; ALT, OPTION; SUPER, COMMAND,
//   CMD; COMMANDORCONTROL, COMMANDORCTRL, CMDORCONTROL, CMDORCTRL (Control); repeats are allowed;
// - the last token is the key.
// Refused: an empty token, a token after the key, no key, an unknown key or modifier name.
Expected<Accelerator> parse_accelerator(std::string_view text);

// The service's own text form: modifiers in the order Control, Alt, Shift, Super, then the key
// ("Control+Shift+K", "Alt+Numpad1", "MediaPlayPause").
std::string to_text(const Accelerator& accelerator);
std::string_view key_name(Key key);

// Called on the service's event thread for every press and every release. `shortcut` is the
// service's text form of the combination (to_text).
using Handler = std::function<void(const std::string& shortcut, KeyState state)>;

class Service {
public:
    virtual ~Service() = default;
    // Parses the text and takes the combination system-wide. Fails with the service's own text
    // when the text does not parse, the combination is held already (by this service under any
    // text, or by another application), or there is no display. The handler is released at once
    // on failure.
    virtual Expected<void> register_shortcut(const std::string& accelerator, Handler handler) = 0;
    // Parses the text, releases the combination and its handler.
    virtual Expected<void> unregister_shortcut(const std::string& accelerator) = 0;
    // Whether the service holds the combination that the text names (false for a text that does
    // not parse).
    virtual bool is_registered(const std::string& accelerator) = 0;
};

// The running service. Before install it is one that refuses every registration.
Service& service();

// Replaces the running service (null: one that refuses everything); returns the previous one.
// Used by install and by tests that need a fake; not meant to be called while shortcuts are in use.
std::shared_ptr<Service> set_service(std::shared_ptr<Service> next);

// Installs the X11 service (its thread and display open at the first registration) and registers
// the platform commands of the service:
//   "plugin:global-shortcut|register"      {shortcuts: [text]}  -> null
//   "plugin:global-shortcut|unregister"    {shortcuts: [text]}  -> null
//   "plugin:global-shortcut|is_registered" {shortcut: text}     -> bool
// A combination registered from the page reports each press and release to every webview as the
// event "global-shortcut://event" {shortcut: <the text the page registered>, state: "Pressed" |
// "Released"}. A register call is all or nothing: when one text fails, the texts it had already
// taken are released again and the call is rejected with the service's error.
void install(ipc::PlatformCommands& commands, App& app);

}  // namespace corvanta::global_shortcut
