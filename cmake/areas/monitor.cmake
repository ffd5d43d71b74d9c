# Tests of the activity monitor client and the shell service that starts sidecars.
# A stand-in daemon for the tests. It is never installed, and never named corvanta-monitor in
# the build tree: tests copy it under that name into a directory of their own.
add_executable(fake_monitor tests/fakes/fake_monitor/fake_monitor.cpp)
target_link_libraries(fake_monitor PRIVATE nlohmann_json::nlohmann_json Threads::Threads)

corvanta_test(test_monitor
  SOURCES
    tests/unit/monitor_protocol_test.cpp
    tests/unit/monitor_connection_test.cpp
    tests/unit/monitor_commands_test.cpp
    tests/unit/monitor_shell_service_test.cpp
  LIBS corvanta_commands)
add_dependencies(test_monitor fake_monitor)
# nss_wrapper gives the fake daemon a user database of the test's own.
find_library(NSS_WRAPPER_LIBRARY nss_wrapper)
if(NOT NSS_WRAPPER_LIBRARY)
  set(NSS_WRAPPER_LIBRARY "")
endif()
target_compile_definitions(test_monitor PRIVATE FAKE_MONITOR_PATH="$<TARGET_FILE:fake_monitor>"
  NSS_WRAPPER_LIBRARY="${NSS_WRAPPER_LIBRARY}")

if(CORVANTA_FUZZ)
  # The response reader, built into the target itself so that its coverage guides the fuzzer.
  # Run: fuzz_monitor_response -max_total_time=60
  corvanta_fuzzer(fuzz_monitor_response
    SOURCES fuzz/monitor_response_fuzz.cpp src/commands/monitor_protocol.cpp src/commands/monitor_json_reader.cpp
      src/commands/monitor_records.cpp src/util/json.cpp src/util/json_decode.cpp src/util/debug_text.cpp
    LIBS nlohmann_json::nlohmann_json fmt::fmt)
endif()
