# Tests of the HTTP layer, the speech-to-text upload, transcription, speech-model downloads and
# the chat-completions client with its commands; the loopback fakes of the outside servers.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# Loopback fakes of the speech-to-text, chat-completions and model servers.
add_library(corvanta_speech_fakes STATIC
  tests/fakes/stt_server.cpp
  tests/fakes/stt_test_tls.cpp
)
target_include_directories(corvanta_speech_fakes PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(corvanta_speech_fakes PUBLIC corvanta_shell_core PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)

corvanta_test(test_speech
  SOURCES
    tests/unit/net_http_test.cpp
    tests/unit/speech_utterance_test.cpp
    tests/unit/speech_transcription_test.cpp
    tests/unit/speech_models_test.cpp
    tests/unit/chat_completions_test.cpp
    tests/unit/chat_meeting_test.cpp
  LIBS corvanta_commands corvanta_speech_fakes)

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
