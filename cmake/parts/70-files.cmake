# File commands, the file tree, the folder picker, file watching, directories and links.
corvanta_module(corvanta_cmd_files SOURCES
  src/commands/file_system.cpp
  src/commands/file_watch.cpp
)

corvanta_test(test_files
  SOURCES
    tests/unit/files_commands_test.cpp
    tests/unit/files_tree_test.cpp
    tests/unit/files_app_test.cpp
    tests/unit/files_watch_test.cpp
    tests/unit/files_fake_dialog.cpp
  LIBS corvanta_cmd_files)

# The folder picker is not benchmarked; the test stand-in satisfies its dialog service.
add_executable(bench_files bench/files_bench.cpp tests/unit/files_fake_dialog.cpp)
target_link_libraries(bench_files PRIVATE corvanta_cmd_files)
