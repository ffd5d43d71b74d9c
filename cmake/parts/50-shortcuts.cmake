# Global shortcuts: the X11 service, the registry commands and the press handler.
find_package(X11 REQUIRED)
corvanta_module(corvanta_cmd_shortcuts SOURCES
  src/commands/global_shortcuts.cpp
  src/shell/services/global_shortcut.cpp
  src/shell/services/x11_shortcuts.cpp
  LIBS X11::X11 corvanta_cmd_audio
)

corvanta_test(test_shortcuts
  SOURCES
    tests/unit/shortcut_accelerator_test.cpp
    tests/unit/shortcut_registry_test.cpp
    tests/unit/shortcut_press_test.cpp
  LIBS corvanta_cmd_shortcuts
  LABELS unit)

corvanta_test(test_shortcuts_x11
  SOURCES
    tests/x11/shortcut_x11_test.cpp
  LIBS corvanta_cmd_shortcuts X11::X11
  LABELS x11
  LOCKS display)

# One press in voice mode with the real push-to-talk pipeline on the test PulseAudio.
corvanta_test(test_shortcuts_voice
  SOURCES
    tests/x11/shortcut_voice_test.cpp
  LIBS corvanta_cmd_shortcuts
  LABELS x11 device
  LOCKS display pulse)
