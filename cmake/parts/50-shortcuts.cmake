# Global shortcuts: the X11 service, the registry commands and the press handler.
corvanta_module(corvanta_cmd_shortcuts SOURCES
  src/commands/global_shortcuts.cpp
  src/shell/services/global_shortcut.cpp
)
