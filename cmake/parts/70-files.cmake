# File commands, the file tree, file watching, directories and links.
corvanta_module(corvanta_cmd_files SOURCES
  src/commands/file_system.cpp
)
