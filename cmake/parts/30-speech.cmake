# The HTTP layer over libcurl (every outgoing request), the speech-to-text upload, transcription
# commands, speech-model downloads, and the chat-completions client with its commands.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# Build settings of the outside services; each has an environment override of the same name
# (src/net/settings.hpp). The URLs are in the top-level CMakeLists.txt.
set(CORVANTA_SUMMARY_MODEL "gpt-4o-mini" CACHE STRING "Chat model of transcript summaries")
set(CORVANTA_VISION_MODEL "gpt-4-vision-preview" CACHE STRING "Chat model of screenshot analysis")
set(CORVANTA_STT_TIMEOUT_MS "30000" CACHE STRING "Speech-to-text time-out in milliseconds")
set(CORVANTA_DOWNLOAD_TIMEOUT_MS "300000" CACHE STRING "Speech-model download time-out in milliseconds")
set(CORVANTA_CHAT_CONNECT_TIMEOUT_MS "30000" CACHE STRING "Chat-completions connect time-out in milliseconds")
set(CORVANTA_CHAT_TIMEOUT_MS "300000" CACHE STRING "Chat-completions total time-out in milliseconds")

add_library(corvanta_net STATIC
  src/net/http.cpp
  src/net/settings.cpp
  src/net/text.cpp
  src/net/reply_json.cpp
  src/net/speech_upload.cpp
  src/net/chat_completions.cpp
)
target_link_libraries(corvanta_net PUBLIC corvanta_core CURL::libcurl)
target_compile_definitions(corvanta_net PRIVATE
  CORVANTA_SUMMARY_MODEL_DEFAULT="${CORVANTA_SUMMARY_MODEL}"
  CORVANTA_VISION_MODEL_DEFAULT="${CORVANTA_VISION_MODEL}"
  CORVANTA_STT_TIMEOUT_MS_DEFAULT=${CORVANTA_STT_TIMEOUT_MS}
  CORVANTA_DOWNLOAD_TIMEOUT_MS_DEFAULT=${CORVANTA_DOWNLOAD_TIMEOUT_MS}
  CORVANTA_CHAT_CONNECT_TIMEOUT_MS_DEFAULT=${CORVANTA_CHAT_CONNECT_TIMEOUT_MS}
  CORVANTA_CHAT_TIMEOUT_MS_DEFAULT=${CORVANTA_CHAT_TIMEOUT_MS})

corvanta_module(corvanta_cmd_speech SOURCES
  src/commands/vad_types.cpp
  src/commands/transcription.cpp
  src/commands/whisper_local.cpp
  src/commands/screenshot_analysis.cpp
  src/commands/meeting_transcription.cpp
  src/commands/whisper_exchange.cpp
  LIBS corvanta_net
)

# The WAV conversion loop vectorises only when float compares may be assumed not to trap.
set_source_files_properties(src/commands/vad_types.cpp PROPERTIES COMPILE_OPTIONS -fno-trapping-math)

# Loopback fakes of the speech-to-text, chat-completions and model servers.
add_library(corvanta_speech_fakes STATIC
  tests/fakes/stt_server.cpp
  tests/fakes/stt_test_tls.cpp
)
target_include_directories(corvanta_speech_fakes PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(corvanta_speech_fakes PUBLIC corvanta_core PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)

corvanta_test(test_speech
  SOURCES
    tests/unit/net_http_test.cpp
    tests/unit/speech_utterance_test.cpp
    tests/unit/speech_transcription_test.cpp
    tests/unit/speech_models_test.cpp
    tests/unit/chat_completions_test.cpp
    tests/unit/chat_meeting_test.cpp
  LIBS corvanta_cmd_speech corvanta_speech_fakes)

# The real host with the speech settings pointed at the fakes (needs the host binary).
function(corvanta_speech_after_host)
  corvanta_test(test_speech_e2e
    SOURCES tests/e2e/speech_e2e_test.cpp
    LIBS corvanta_e2e_harness corvanta_speech_fakes
    LABELS e2e
    LOCKS display)
  # The utterance benchmark; with --page it runs the host as the page sees it.
  add_executable(bench_speech_utterance bench/speech_utterance_bench.cpp)
  target_link_libraries(bench_speech_utterance PRIVATE corvanta_app corvanta_speech_fakes PkgConfig::SHELL_HTTPLIB)
endfunction()
if(CORVANTA_BUILD_HOST)
  list(APPEND CORVANTA_AFTER_HOST_HOOKS corvanta_speech_after_host)
endif()
