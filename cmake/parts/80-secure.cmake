# Secure value files, clipboard, permissions and system information.
find_package(OpenSSL 3 REQUIRED)

set(CORVANTA_LEGACY_KEY "6e3f1a9c2b7d40e8a5c19f3b7e2d6a0c4f81b3d95a7e2c60d14b8f3a9e5c2d71" CACHE STRING
    "Key of the earlier secure-file format, 64 hex digits (two 16-byte halves)")
set(CORVANTA_API_KEY_PREFIX "grk_" CACHE STRING "Prefix of the outside LLM service's API keys (3 letters and _)")

corvanta_module(corvanta_cmd_secure SOURCES
  src/utils/encryption.cpp
  src/commands/clipboard.cpp
  src/commands/permissions.cpp
  src/commands/system.cpp
  src/commands/secure_storage.cpp
  LIBS OpenSSL::Crypto PkgConfig::GTK
)
target_compile_definitions(corvanta_cmd_secure PRIVATE
  CORVANTA_LEGACY_KEY_DEFAULT="${CORVANTA_LEGACY_KEY}"
  CORVANTA_API_KEY_PREFIX_DEFAULT="${CORVANTA_API_KEY_PREFIX}")

corvanta_test(test_secure
  SOURCES
    tests/unit/secure_encryption_test.cpp
    tests/unit/secure_storage_test.cpp
    tests/unit/secure_permissions_test.cpp
  LIBS corvanta_cmd_secure)
corvanta_test(test_secure_pulse SOURCES tests/unit/secure_permissions_pulse_test.cpp
  LIBS corvanta_cmd_secure LABELS device LOCKS pulse)
corvanta_test(test_system SOURCES tests/unit/system_info_test.cpp LIBS corvanta_cmd_secure)
corvanta_test(test_clipboard SOURCES tests/x11/clipboard_gtk_test.cpp
  LIBS corvanta_cmd_secure PkgConfig::GTK LABELS x11 LOCKS display)
