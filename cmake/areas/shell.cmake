# The webview shell's tests, end-to-end tests, fuzzer and benchmarks.
# ---- tests --------------------------------------------------------------------------------
corvanta_test(test_shell_ipc
  SOURCES
    tests/unit/shell_router_test.cpp
    tests/unit/shell_page_script_test.cpp
    tests/unit/shell_store_test.cpp
    tests/unit/shell_resources_test.cpp
    tests/unit/shell_portal_settings_test.cpp
  LIBS corvanta_shell_services
  LABELS unit)

if(CORVANTA_BUILD_HOST)
  corvanta_test(test_shell_gtk
    SOURCES tests/unit/shell_main_thread_test.cpp tests/unit/shell_web_context_test.cpp
      tests/unit/shell_menu_graph_test.cpp
    LIBS corvanta_shell_gtk
    LABELS unit)
endif()

# The end-to-end tests drive the real host binary, so they are defined once it exists.
pkg_check_modules(SHELL_HTTPLIB IMPORTED_TARGET cpp-httplib)
function(corvanta_shell_after_host)
  add_library(corvanta_e2e_harness STATIC tests/e2e/harness.cpp)
  target_link_libraries(corvanta_e2e_harness PUBLIC corvanta_shell_core PkgConfig::SHELL_HTTPLIB PkgConfig::GTK GTest::gtest)
  target_compile_definitions(corvanta_e2e_harness PRIVATE
    CORVANTA_E2E_HOST_BINARY="$<TARGET_FILE:nuvik>"
    CORVANTA_E2E_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")
  add_dependencies(corvanta_e2e_harness nuvik)
  # The server of the sample interface, for the README's run command.
  add_executable(corvanta_sample_server tests/fixtures/sample_server.cpp)
  target_link_libraries(corvanta_sample_server PRIVATE PkgConfig::SHELL_HTTPLIB)
  corvanta_test(test_shell_e2e
    SOURCES tests/e2e/shell_e2e_test.cpp
    LIBS corvanta_e2e_harness
    LABELS e2e
    LOCKS display)
  # docs/commands.md against the command table, the platform services and the emitted events.
  corvanta_test(test_docs
    SOURCES tests/unit/docs_commands_test.cpp
    LIBS corvanta_app
    LABELS unit)
  target_compile_definitions(test_docs PRIVATE CORVANTA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # The notification tests own or need the absence of the notification server's bus name; their
  # hosts map windows on the shared display, which would take the keyboard focus from the tests
  # that type into a window of their own.
  corvanta_test(test_notification_e2e
    SOURCES
      tests/e2e/notification_e2e_test.cpp
      tests/fakes/portal_bus_service.cpp
      tests/fakes/notification_fake.cpp
    LIBS corvanta_e2e_harness
    LABELS e2e
    LOCKS display notifications)
  # Ends the host by signals, once while it records (needs the test PulseAudio).
  corvanta_test(test_signal_e2e
    SOURCES tests/e2e/signal_e2e_test.cpp
    LIBS corvanta_e2e_harness
    LABELS e2e device
    LOCKS display pulse)
  # The process entry with closed standard streams, no sound server and a failing configuration.
  corvanta_test(test_startup_e2e
    SOURCES tests/e2e/startup_e2e_test.cpp
    LIBS corvanta_e2e_harness
    LABELS e2e
    LOCKS display)
  # The webviews' stored data and the desktop's colour scheme.
  corvanta_test(test_webview_e2e
    SOURCES tests/e2e/webview_e2e_test.cpp
    LIBS corvanta_e2e_harness
    LABELS e2e
    LOCKS display)
  corvanta_test(test_platform_e2e
    SOURCES tests/e2e/platform_e2e_test.cpp
    LIBS corvanta_e2e_harness
    LABELS e2e
    LOCKS display)
endfunction()
if(CORVANTA_BUILD_HOST)
  list(APPEND CORVANTA_AFTER_HOST_HOOKS corvanta_shell_after_host)
endif()

# ---- fuzzing (fuzz preset, clang) ---------------------------------------------------------
if(CORVANTA_FUZZ)
  # The IPC request path and the argument decoder, compiled into the target itself so that their
  # coverage guides the fuzzer. Run: fuzz_ipc_request -max_total_time=60 fuzz/corpus/ipc_request
  corvanta_fuzzer(fuzz_ipc_request
    SOURCES fuzz/ipc_request_fuzz.cpp src/shell/ipc/router.cpp src/shell/ipc/platform_commands.cpp
      src/shell/core/args.cpp src/util/json_decode.cpp src/util/debug_text.cpp src/util/json.cpp src/util/url.cpp
    LIBS corvanta_config corvanta_shell_core
    OPTIONS -O1)
endif()

# ---- benchmarks (built with the host, run by hand; see bench/*.cpp) -----------------------
function(corvanta_shell_benchmarks)
  add_executable(bench_ipc bench/ipc_bench.cpp)
  target_link_libraries(bench_ipc PRIVATE corvanta_app PkgConfig::SHELL_HTTPLIB X11)
  add_executable(bench_ipc_flight bench/ipc_flight_bench.cpp)
  target_link_libraries(bench_ipc_flight PRIVATE corvanta_app)
  add_executable(bench_startup bench/startup_bench.cpp)
  target_link_libraries(bench_startup PRIVATE corvanta_shell_core PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::SHELL_HTTPLIB)
  target_compile_definitions(bench_startup PRIVATE CORVANTA_BENCH_HOST_BINARY="$<TARGET_FILE:nuvik>")
  add_dependencies(bench_startup nuvik)
endfunction()
if(CORVANTA_BUILD_HOST)
  list(APPEND CORVANTA_AFTER_HOST_HOOKS corvanta_shell_benchmarks)
endif()
