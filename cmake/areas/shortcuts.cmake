# Tests of global shortcuts: the X11 service, the registry commands and the press handler.
corvanta_test(test_shortcuts
  SOURCES
    tests/unit/shortcut_accelerator_test.cpp
    tests/unit/shortcut_registry_test.cpp
    tests/unit/shortcut_press_test.cpp
  LIBS corvanta_app
  LABELS unit)

corvanta_test(test_shortcuts_x11
  SOURCES
    tests/x11/shortcut_x11_test.cpp
  LIBS corvanta_commands X11::X11
  LABELS x11
  LOCKS display)

# One press in voice mode with the real push-to-talk pipeline on the test PulseAudio. Registered
# by hand: it needs two labels and two resource locks, which the discovered-test properties of
# corvanta_test cannot carry as lists.
add_executable(test_shortcuts_voice tests/x11/shortcut_voice_test.cpp)
target_link_libraries(test_shortcuts_voice PRIVATE corvanta_app corvanta_shell_core GTest::gtest GTest::gtest_main)
add_test(NAME ShortcutVoice.APressStartsAndTheNextStopsPushToTalk COMMAND test_shortcuts_voice)
set_tests_properties(ShortcutVoice.APressStartsAndTheNextStopsPushToTalk PROPERTIES
  LABELS "x11;device"
  RESOURCE_LOCK "display;pulse"
  SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
