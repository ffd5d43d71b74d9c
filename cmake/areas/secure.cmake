# Tests of the secure value files, clipboard, permissions and system information.
corvanta_test(test_secure
  SOURCES
    tests/unit/secure_encryption_test.cpp
    tests/unit/secure_storage_test.cpp
    tests/unit/secure_permissions_test.cpp
  LIBS corvanta_commands)
corvanta_test(test_secure_pulse SOURCES tests/unit/secure_permissions_pulse_test.cpp
  LIBS corvanta_commands LABELS device LOCKS pulse)
corvanta_test(test_system SOURCES tests/unit/system_info_test.cpp LIBS corvanta_commands)
corvanta_test(test_clipboard SOURCES tests/x11/clipboard_gtk_test.cpp
  LIBS corvanta_commands PkgConfig::GTK LABELS x11 LOCKS display)
# The clipboard on headless sway (data-control) and headless mutter (focus required).
corvanta_test(test_clipboard_wayland SOURCES tests/unit/clipboard_wayland_test.cpp
  LIBS corvanta_commands PkgConfig::GTK)
target_include_directories(test_clipboard_wayland PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit)
