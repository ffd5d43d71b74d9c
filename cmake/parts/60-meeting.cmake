# Meeting state and overlay, screen capture, screen-recording chunks.
corvanta_module(corvanta_cmd_meeting SOURCES
  src/commands/meeting.cpp
  src/commands/screen_recording.cpp
  src/commands/screenshot.cpp
)
