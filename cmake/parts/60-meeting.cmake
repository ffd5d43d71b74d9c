# Meeting state and overlay, screen capture, screen-recording chunks.
pkg_check_modules(MEETING_GIO REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0)
pkg_check_modules(MEETING_PNG REQUIRED IMPORTED_TARGET libpng)

add_library(corvanta_capture STATIC
  src/capture/capture.cpp
  src/capture/png.cpp
)
target_link_libraries(corvanta_capture PUBLIC corvanta_core PkgConfig::MEETING_PNG PkgConfig::MEETING_GIO)

corvanta_module(corvanta_cmd_meeting SOURCES
  src/commands/meeting.cpp
  src/commands/screen_recording.cpp
  src/commands/screenshot.cpp
  LIBS corvanta_capture PkgConfig::MEETING_GIO
)

corvanta_test(meeting_commands_test
  SOURCES
    tests/unit/meeting_state_test.cpp
    tests/unit/meeting_recording_test.cpp
  LIBS corvanta_cmd_meeting)
