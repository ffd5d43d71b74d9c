# Tests of the file commands, the file tree, the folder picker, file watching, directories and links.

corvanta_test(test_files
  SOURCES
    tests/unit/files_commands_test.cpp
    tests/unit/files_tree_test.cpp
    tests/unit/files_app_test.cpp
    tests/unit/files_watch_test.cpp
    tests/unit/files_fakes.cpp
  LIBS corvanta_commands)

# The benchmark lists trees in process and, with --page, as the page sees them through the host,
# so it is defined once the host's library (with its dialog service) exists; so is the test of
# the file events a page gets from the real host.
function(corvanta_files_benchmarks)
  add_executable(bench_files bench/files_bench.cpp)
  target_link_libraries(bench_files PRIVATE corvanta_app PkgConfig::SHELL_HTTPLIB)
  corvanta_test(test_files_e2e
    SOURCES tests/e2e/files_e2e_test.cpp
    LIBS corvanta_e2e_harness
    LABELS e2e
    LOCKS display)
endfunction()
if(CORVANTA_BUILD_HOST)
  list(APPEND CORVANTA_AFTER_HOST_HOOKS corvanta_files_benchmarks)
endif()
