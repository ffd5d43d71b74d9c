# Speech-to-text, transcription commands, speech-model downloads, chat completions.
corvanta_module(corvanta_cmd_speech SOURCES
  src/commands/transcription.cpp
  src/commands/whisper_local.cpp
  src/commands/screenshot_analysis.cpp
  src/commands/meeting_transcription.cpp
)
