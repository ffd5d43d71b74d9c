# Secure value files, clipboard, permissions and system information.
corvanta_module(corvanta_cmd_secure SOURCES
  src/commands/clipboard.cpp
  src/commands/permissions.cpp
  src/commands/system.cpp
  src/commands/secure_storage.cpp
)
