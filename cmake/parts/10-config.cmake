# The built-in configuration, the application icon and the permission tables.
set(CORVANTA_CSP_CHAT_ORIGIN "https://api.openai.com" CACHE STRING
    "HTTPS origin of the AI chat service that the interface calls directly (connect-src of the policy)")

# The icon is drawn at build time by a small host tool and linked in byte for byte.
add_executable(corvanta_gen_icon config/tools/gen_icon.cpp)
set(CORVANTA_ICON_RGBA ${CMAKE_BINARY_DIR}/generated/icon.rgba)
add_custom_command(
  OUTPUT ${CORVANTA_ICON_RGBA}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND corvanta_gen_icon ${CORVANTA_ICON_RGBA}
  DEPENDS corvanta_gen_icon
  COMMENT "Drawing the application icon"
  VERBATIM)
add_custom_target(corvanta_icon_data DEPENDS ${CORVANTA_ICON_RGBA})
set_source_files_properties(config/icon.cpp PROPERTIES
  OBJECT_DEPENDS ${CORVANTA_ICON_RGBA}
  COMPILE_DEFINITIONS "CORVANTA_ICON_RGBA_PATH=\"${CORVANTA_ICON_RGBA}\"")

add_library(corvanta_config STATIC
  config/context.cpp
  config/catalogue.cpp
  config/permissions.cpp
  config/semver.cpp
  config/wildcard.cpp
  config/icon.cpp
)
add_dependencies(corvanta_config corvanta_icon_data)
target_link_libraries(corvanta_config PUBLIC corvanta_core)
target_compile_definitions(corvanta_config PRIVATE
  CORVANTA_CSP_CHAT_ORIGIN="${CORVANTA_CSP_CHAT_ORIGIN}"
  CORVANTA_CONFIG_DIR="${CMAKE_SOURCE_DIR}/config")

corvanta_test(test_config
  SOURCES
    tests/unit/config_context_test.cpp
    tests/unit/config_permissions_test.cpp
    tests/unit/config_catalogue_test.cpp
  LIBS corvanta_config)
target_compile_definitions(test_config PRIVATE CORVANTA_CSP_CHAT_ORIGIN="${CORVANTA_CSP_CHAT_ORIGIN}")
