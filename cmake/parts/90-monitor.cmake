# The activity monitor client.
corvanta_module(corvanta_cmd_monitor SOURCES
  src/commands/monitor.cpp
  src/shell/services/shell_process.cpp
)
