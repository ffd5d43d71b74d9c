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
  LIBS corvanta_audio corvanta_cmd_speech
)

# Unit tests: no device needed.
corvanta_test(test_audio
  SOURCES
    tests/unit/audio_layer_test.cpp
    tests/unit/audio_vad_test.cpp
    tests/unit/audio_feedback_test.cpp
    tests/unit/audio_recorder_test.cpp
    tests/unit/audio_system_test.cpp
  LIBS corvanta_cmd_audio)
# Every feature with an ALSA configuration that has no "default" device (set before ALSA loads).
corvanta_test(test_audio_nodevice
  SOURCES tests/unit/audio_nodevice_test.cpp
  LIBS corvanta_cmd_audio)
# A working default output without any monitor source.
corvanta_test(test_audio_nomonitor
  SOURCES tests/unit/audio_nomonitor_test.cpp
  LIBS corvanta_cmd_audio)
# A default device without 32-bit float samples.
corvanta_test(test_audio_nofloat
  SOURCES tests/unit/audio_nofloat_test.cpp
  LIBS corvanta_cmd_audio)

# Device tests: the private PulseAudio of .ci/pulse-setup.sh, one at a time.
if(TARGET corvanta_speech_fakes)
  corvanta_test(test_audio_device
    SOURCES
      tests/device/audio_layer_device_test.cpp
      tests/device/audio_vad_device_test.cpp
      tests/device/audio_feedback_device_test.cpp
      tests/device/audio_recorder_device_test.cpp
      tests/device/audio_system_device_test.cpp
    LIBS corvanta_cmd_audio corvanta_speech_fakes
    LABELS device
    LOCKS pulse)
endif()
corvanta_test(test_audio_monitor_fallback
  SOURCES tests/device/audio_monitor_fallback_test.cpp
  LIBS corvanta_cmd_audio
  LABELS device
  LOCKS pulse)

# Benchmarks, run by hand against the test PulseAudio; ptt-page runs the host as the page sees
# it, so the benchmark is defined once the host's library exists.
function(corvanta_audio_benchmarks)
  if(TARGET corvanta_speech_fakes)
    add_executable(bench_audio bench/audio_bench.cpp)
    target_link_libraries(bench_audio PRIVATE corvanta_app corvanta_speech_fakes PkgConfig::SHELL_HTTPLIB)
  endif()
endfunction()
if(CORVANTA_BUILD_HOST)
  list(APPEND CORVANTA_AFTER_HOST_HOOKS corvanta_audio_benchmarks)
endif()
