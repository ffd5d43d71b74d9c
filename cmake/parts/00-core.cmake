# The core layer: utilities, the application handle, argument decoding, the log facility,
# the async runtime and the process utility. No GTK here.
add_library(corvanta_core STATIC
  src/util/json.cpp
  src/util/paths.cpp
  src/util/process.cpp
  src/util/url.cpp
  src/util/deep_link.cpp
  src/util/encoding.cpp
  src/util/file_io.cpp
  src/util/json_decode.cpp
  src/util/debug_text.cpp
  src/util/utf8.cpp
  src/shell/core/app.cpp
  src/shell/core/args.cpp
  src/shell/core/log.cpp
  src/shell/core/runtime.cpp
  src/shell/core/task_pool.cpp
  src/shell/services/platform.cpp
)
target_include_directories(corvanta_core PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
target_link_libraries(corvanta_core PUBLIC nlohmann_json::nlohmann_json fmt::fmt Boost::headers Threads::Threads
  PkgConfig::IDN2)
# Time-outs of helper programs and desktop-service calls (util/timeouts.hpp), in ms.
set(CORVANTA_PROGRAM_TIMEOUT_MS 10000 CACHE STRING "Time-out of which/xdotool/pactl/pw-cli runs, in ms")
set(CORVANTA_CLIPBOARD_TIMEOUT_MS 10000 CACHE STRING "Time-out of a clipboard read, in ms")
set(CORVANTA_NOTIFICATION_TIMEOUT_MS 10000 CACHE STRING "Time-out of one D-Bus call to the notification server, in ms")
set(CORVANTA_FILE_MANAGER_TIMEOUT_MS 5000 CACHE STRING "Time-out of the D-Bus call that shows items in the file manager, in ms")
set(CORVANTA_SHELL_SCREENSHOT_TIMEOUT_MS 30000 CACHE STRING "Time-out of the GNOME Shell screenshot call, in ms")
set(CORVANTA_PORTAL_START_TIMEOUT_MS 25000 CACHE STRING "Time-out of starting the desktop portal through the bus, in ms")
set(CORVANTA_PORTAL_CLOSE_TIMEOUT_MS 2000 CACHE STRING "Time-out of closing an unanswered portal request, in ms")
set(CORVANTA_NAME_OWNER_TIMEOUT_MS 5000 CACHE STRING "Time-out of asking the bus for the owner of a name, in ms")
target_compile_definitions(corvanta_core PUBLIC
  CORVANTA_PROGRAM_TIMEOUT_MS_DEFAULT=${CORVANTA_PROGRAM_TIMEOUT_MS}
  CORVANTA_CLIPBOARD_TIMEOUT_MS_DEFAULT=${CORVANTA_CLIPBOARD_TIMEOUT_MS}
  CORVANTA_NOTIFICATION_TIMEOUT_MS_DEFAULT=${CORVANTA_NOTIFICATION_TIMEOUT_MS}
  CORVANTA_FILE_MANAGER_TIMEOUT_MS_DEFAULT=${CORVANTA_FILE_MANAGER_TIMEOUT_MS}
  CORVANTA_SHELL_SCREENSHOT_TIMEOUT_MS_DEFAULT=${CORVANTA_SHELL_SCREENSHOT_TIMEOUT_MS}
  CORVANTA_PORTAL_START_TIMEOUT_MS_DEFAULT=${CORVANTA_PORTAL_START_TIMEOUT_MS}
  CORVANTA_PORTAL_CLOSE_TIMEOUT_MS_DEFAULT=${CORVANTA_PORTAL_CLOSE_TIMEOUT_MS}
  CORVANTA_NAME_OWNER_TIMEOUT_MS_DEFAULT=${CORVANTA_NAME_OWNER_TIMEOUT_MS}
  CORVANTA_STT_URL_DEFAULT="${CORVANTA_STT_URL}"
  CORVANTA_MODEL_BASE_URL_DEFAULT="${CORVANTA_MODEL_BASE_URL}"
  CORVANTA_CHAT_BASE_URL_DEFAULT="${CORVANTA_CHAT_BASE_URL}")

# corvanta_module(<lib> SOURCES ... [LIBS ...]): a library of command modules, linked into the host.
function(corvanta_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_link_libraries(${name} PUBLIC corvanta_core ${M_LIBS})
  set_property(GLOBAL APPEND PROPERTY CORVANTA_MODULE_LIBS ${name})
endfunction()

# corvanta_test(<exe> SOURCES ... [LIBS ...] [LABELS ...] [LOCKS ...]): a GoogleTest binary.
# LABELS: unit (no display, no sound), x11 (needs DISPLAY), device (needs the test PulseAudio),
# e2e (runs the real host). LOCKS: CTest resource locks (pulse, display) for shared fixtures.
function(corvanta_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;LOCKS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} corvanta_core GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  list(LENGTH T_LABELS n_labels)
  list(LENGTH T_LOCKS n_locks)
  if(n_labels GREATER 1 OR n_locks GREATER 1)
    # Discovered tests cannot carry list-valued properties; scan the sources instead
    # (TEST and TEST_F only) and set the lists on each test.
    gtest_add_tests(TARGET ${name} SOURCES ${T_SOURCES} TEST_LIST found)
    set_tests_properties(${found} PROPERTIES LABELS "${T_LABELS}")
    if(T_LOCKS)
      set_tests_properties(${found} PROPERTIES RESOURCE_LOCK "${T_LOCKS}")
    endif()
  else()
    set(props LABELS "${T_LABELS}")
    if(T_LOCKS)
      list(APPEND props RESOURCE_LOCK "${T_LOCKS}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
endfunction()

# corvanta_fuzzer(<exe> SOURCES ... [LIBS ...] [OPTIONS ...]): a libFuzzer target (fuzz preset).
# The code under test goes into SOURCES so that its coverage guides the fuzzer; OPTIONS are extra
# compile options. Every target is listed in the CORVANTA_FUZZERS property, built by the
# `fuzzers` target and written to <build>/fuzzers.txt for the CI script.
function(corvanta_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;OPTIONS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${F_OPTIONS} -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY CORVANTA_FUZZERS ${name})
endfunction()

corvanta_module(corvanta_cmd_core SOURCES
  src/commands/auth.cpp
  src/commands/updater.cpp
  src/commands/window.cpp
)

corvanta_test(test_core
  SOURCES
    tests/unit/core_json_args_test.cpp
    tests/unit/core_log_test.cpp
    tests/unit/util_url_test.cpp
    tests/unit/util_process_test.cpp
    tests/unit/util_file_io_test.cpp
    tests/unit/commands_core_test.cpp
    tests/unit/core_task_pool_test.cpp
    tests/unit/util_env_test.cpp
    tests/unit/util_utf8_test.cpp
  LIBS corvanta_cmd_core)

# Benchmark of decoding byte arrays sent as JSON number arrays (run by hand).
add_executable(bench_json_bytes bench/json_bytes_bench.cpp)
target_link_libraries(bench_json_bytes PRIVATE corvanta_core)
