# The built-in configuration and the permission tables.
add_library(corvanta_config STATIC config/context.cpp)
target_link_libraries(corvanta_config PUBLIC corvanta_core)
