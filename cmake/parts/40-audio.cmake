# The audio device layer, push-to-talk, feedback tones, the recorder and machine-sound capture.
corvanta_module(corvanta_cmd_audio SOURCES
  src/commands/vad_native.cpp
  src/commands/audio_feedback.cpp
  src/commands/native_audio.cpp
  src/commands/system_audio.cpp
)
