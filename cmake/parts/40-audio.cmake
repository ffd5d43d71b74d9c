# The audio device layer, push-to-talk, feedback tones, the recorder and machine-sound capture.
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)

# The layer over raw ALSA, the sample ring, the converter and the WAV writer.
add_library(corvanta_audio STATIC
  src/audio/device.cpp
  src/audio/stream.cpp
  src/audio/sample_math.cpp
  src/audio/resampler.cpp
  src/audio/wav_writer.cpp
)
target_link_libraries(corvanta_audio PUBLIC corvanta_core PkgConfig::ALSA PkgConfig::SOXR)

corvanta_module(corvanta_cmd_audio SOURCES
  src/commands/vad_native.cpp
  src/commands/audio_feedback.cpp
  src/commands/native_audio.cpp
  src/commands/system_audio.cpp
  LIBS corvanta_audio
)
