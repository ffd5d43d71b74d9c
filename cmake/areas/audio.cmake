# Tests of the audio device layer, push-to-talk, feedback tones, the recorder and machine-sound
# capture.
# Unit tests: no device needed.
corvanta_test(test_audio
  SOURCES
    tests/unit/audio_layer_test.cpp
    tests/unit/audio_vad_test.cpp
    tests/unit/audio_feedback_test.cpp
    tests/unit/audio_recorder_test.cpp
    tests/unit/audio_system_test.cpp
  LIBS corvanta_commands)
# Every feature with an ALSA configuration that has no "default" device (set before ALSA loads).
corvanta_test(test_audio_nodevice
  SOURCES tests/unit/audio_nodevice_test.cpp
  LIBS corvanta_commands)
# A working default output without any monitor source.
corvanta_test(test_audio_nomonitor
  SOURCES tests/unit/audio_nomonitor_test.cpp
  LIBS corvanta_commands)
# A default device without 32-bit float samples.
corvanta_test(test_audio_nofloat
  SOURCES tests/unit/audio_nofloat_test.cpp
  LIBS corvanta_commands)

# Device tests: the private PulseAudio of .ci/pulse-setup.sh, one at a time.
if(TARGET corvanta_speech_fakes)
  corvanta_test(test_audio_device
    SOURCES
      tests/device/audio_layer_device_test.cpp
      tests/device/audio_vad_device_test.cpp
      tests/device/audio_feedback_device_test.cpp
      tests/device/audio_recorder_device_test.cpp
      tests/device/audio_system_device_test.cpp
    LIBS corvanta_commands corvanta_speech_fakes
    LABELS device
    LOCKS pulse)
endif()
corvanta_test(test_audio_monitor_fallback
  SOURCES tests/device/audio_monitor_fallback_test.cpp
  LIBS corvanta_commands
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
