# Helpers of the test, fuzz and benchmark definitions of every area (this file is included before
# the others); the libraries they use are defined in cmake/libraries.cmake.

# corvanta_test(<exe> SOURCES ... [LIBS ...] [LABELS ...] [LOCKS ...]): a GoogleTest binary.
# LABELS: unit (no display, no sound), x11 (needs DISPLAY), device (needs the test PulseAudio),
# e2e (runs the real host). LOCKS: CTest resource locks (pulse, display) for shared fixtures.
function(corvanta_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;LOCKS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} corvanta_shell_core GTest::gtest GTest::gmock GTest::gtest_main)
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
  LIBS corvanta_commands)

# Benchmark of decoding byte arrays sent as JSON number arrays (run by hand).
add_executable(bench_json_bytes bench/json_bytes_bench.cpp)
target_link_libraries(bench_json_bytes PRIVATE corvanta_shell_core)
