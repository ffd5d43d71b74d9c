# The program's libraries: one static library per folder, from the bottom layer up (see
# docs/architecture.md). Each declares what its sources include, so the link order follows from
# these dependencies. A source file belongs to the library of its folder.

# corvanta_folder_library(<lib> <glob>...): a static library of the .cpp files the globs match.
function(corvanta_folder_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${ARGN})
  list(SORT sources)
  add_library(${name} STATIC ${sources})
endfunction()

# ---- outside libraries --------------------------------------------------------------------------
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-randr)
pkg_check_modules(WAYLAND REQUIRED IMPORTED_TARGET wayland-client)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(X11 REQUIRED)

# ---- src/util/: small shared helpers ------------------------------------------------------------
# Time-outs of helper programs and desktop-service calls (util/timeouts.hpp), in ms.
set(CORVANTA_PROGRAM_TIMEOUT_MS 10000 CACHE STRING "Time-out of which/xdotool/pactl/pw-cli runs, in ms")
set(CORVANTA_CLIPBOARD_TIMEOUT_MS 10000 CACHE STRING "Time-out of a clipboard read, in ms")
set(CORVANTA_NOTIFICATION_TIMEOUT_MS 10000 CACHE STRING "Time-out of one D-Bus call to the notification server, in ms")
set(CORVANTA_FILE_MANAGER_TIMEOUT_MS 5000 CACHE STRING "Time-out of the D-Bus call that shows items in the file manager, in ms")
set(CORVANTA_SHELL_SCREENSHOT_TIMEOUT_MS 30000 CACHE STRING "Time-out of the GNOME Shell screenshot call, in ms")
set(CORVANTA_PORTAL_START_TIMEOUT_MS 25000 CACHE STRING "Time-out of starting the desktop portal through the bus, in ms")
set(CORVANTA_PORTAL_CLOSE_TIMEOUT_MS 2000 CACHE STRING "Time-out of closing an unanswered portal request, in ms")
set(CORVANTA_NAME_OWNER_TIMEOUT_MS 5000 CACHE STRING "Time-out of asking the bus for the owner of a name, in ms")

corvanta_folder_library(corvanta_util ${CMAKE_SOURCE_DIR}/src/util/*.cpp)
target_include_directories(corvanta_util PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
target_link_libraries(corvanta_util PUBLIC nlohmann_json::nlohmann_json fmt::fmt PkgConfig::IDN2)
target_compile_definitions(corvanta_util PUBLIC
  CORVANTA_PROGRAM_TIMEOUT_MS_DEFAULT=${CORVANTA_PROGRAM_TIMEOUT_MS}
  CORVANTA_CLIPBOARD_TIMEOUT_MS_DEFAULT=${CORVANTA_CLIPBOARD_TIMEOUT_MS}
  CORVANTA_NOTIFICATION_TIMEOUT_MS_DEFAULT=${CORVANTA_NOTIFICATION_TIMEOUT_MS}
  CORVANTA_FILE_MANAGER_TIMEOUT_MS_DEFAULT=${CORVANTA_FILE_MANAGER_TIMEOUT_MS}
  CORVANTA_SHELL_SCREENSHOT_TIMEOUT_MS_DEFAULT=${CORVANTA_SHELL_SCREENSHOT_TIMEOUT_MS}
  CORVANTA_PORTAL_START_TIMEOUT_MS_DEFAULT=${CORVANTA_PORTAL_START_TIMEOUT_MS}
  CORVANTA_PORTAL_CLOSE_TIMEOUT_MS_DEFAULT=${CORVANTA_PORTAL_CLOSE_TIMEOUT_MS}
  CORVANTA_NAME_OWNER_TIMEOUT_MS_DEFAULT=${CORVANTA_NAME_OWNER_TIMEOUT_MS}
  CORVANTA_STT_URL_DEFAULT="${CORVANTA_STT_URL}"
  CORVANTA_MODEL_BASE_URL_DEFAULT="${CORVANTA_MODEL_BASE_URL}"
  CORVANTA_CHAT_BASE_URL_DEFAULT="${CORVANTA_CHAT_BASE_URL}")

# ---- src/shell/core/: the application handle, one call, the runtime and its pools, the log -----
corvanta_folder_library(corvanta_shell_core ${CMAKE_SOURCE_DIR}/src/shell/core/*.cpp)
target_link_libraries(corvanta_shell_core PUBLIC corvanta_util Boost::headers Threads::Threads)

# ---- config/: the built-in configuration, the application icon and the permission tables -------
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

corvanta_folder_library(corvanta_config ${CMAKE_SOURCE_DIR}/config/*.cpp)
add_dependencies(corvanta_config corvanta_icon_data)
# The configuration types it fills are declared in shell/core/config.hpp.
target_link_libraries(corvanta_config PUBLIC corvanta_shell_core corvanta_util)
target_compile_definitions(corvanta_config PRIVATE
  CORVANTA_CSP_CHAT_ORIGIN="${CORVANTA_CSP_CHAT_ORIGIN}"
  CORVANTA_CONFIG_DIR="${CMAKE_SOURCE_DIR}/config")

# ---- src/audio/: ALSA streams, the sample ring, the converter and the WAV writer ---------------
corvanta_folder_library(corvanta_audio ${CMAKE_SOURCE_DIR}/src/audio/*.cpp)
target_link_libraries(corvanta_audio PUBLIC corvanta_shell_core corvanta_util PkgConfig::ALSA PkgConfig::SOXR)

# ---- src/net/: the HTTP layer over libcurl and the clients of the outside services -------------
# Build settings of the outside services; each has an environment override of the same name
# (src/net/settings.hpp). The URLs are in the top-level CMakeLists.txt.
set(CORVANTA_SUMMARY_MODEL "gpt-4o-mini" CACHE STRING "Chat model of transcript summaries")
set(CORVANTA_VISION_MODEL "gpt-4-vision-preview" CACHE STRING "Chat model of screenshot analysis")
set(CORVANTA_STT_TIMEOUT_MS "30000" CACHE STRING "Speech-to-text time-out in milliseconds")
set(CORVANTA_DOWNLOAD_TIMEOUT_MS "300000" CACHE STRING "Speech-model download time-out in milliseconds")
set(CORVANTA_CHAT_CONNECT_TIMEOUT_MS "30000" CACHE STRING "Chat-completions connect time-out in milliseconds")
set(CORVANTA_CHAT_TIMEOUT_MS "300000" CACHE STRING "Chat-completions total time-out in milliseconds")

corvanta_folder_library(corvanta_net ${CMAKE_SOURCE_DIR}/src/net/*.cpp)
target_link_libraries(corvanta_net PUBLIC corvanta_util CURL::libcurl)
target_compile_definitions(corvanta_net PRIVATE
  CORVANTA_SUMMARY_MODEL_DEFAULT="${CORVANTA_SUMMARY_MODEL}"
  CORVANTA_VISION_MODEL_DEFAULT="${CORVANTA_VISION_MODEL}"
  CORVANTA_STT_TIMEOUT_MS_DEFAULT=${CORVANTA_STT_TIMEOUT_MS}
  CORVANTA_DOWNLOAD_TIMEOUT_MS_DEFAULT=${CORVANTA_DOWNLOAD_TIMEOUT_MS}
  CORVANTA_CHAT_CONNECT_TIMEOUT_MS_DEFAULT=${CORVANTA_CHAT_CONNECT_TIMEOUT_MS}
  CORVANTA_CHAT_TIMEOUT_MS_DEFAULT=${CORVANTA_CHAT_TIMEOUT_MS})

# ---- src/capture/: the screen capture back ends ----------------------------------------------
pkg_get_variable(CAPTURE_WAYLAND_PROTOCOLS wayland-protocols pkgdatadir)
pkg_get_variable(CAPTURE_WAYLAND_SCANNER wayland-scanner wayland_scanner)
if(NOT CAPTURE_WAYLAND_SCANNER)
  find_program(CAPTURE_WAYLAND_SCANNER wayland-scanner REQUIRED)
endif()
set(CORVANTA_PORTAL_TIMEOUT_MS 60000 CACHE STRING "How long a screen capture waits for the desktop portal's answer (ms)")

# Client code of the Wayland protocols the capture speaks, generated at build time.
set(CAPTURE_PROTOCOL_DIR ${CMAKE_BINARY_DIR}/generated/capture)
file(MAKE_DIRECTORY ${CAPTURE_PROTOCOL_DIR})
set(CAPTURE_PROTOCOL_SOURCES)
foreach(xml
    ${CMAKE_SOURCE_DIR}/src/capture/protocols/wlr-screencopy-unstable-v1.xml
    ${CAPTURE_WAYLAND_PROTOCOLS}/unstable/xdg-output/xdg-output-unstable-v1.xml)
  get_filename_component(stem ${xml} NAME_WE)
  add_custom_command(
    OUTPUT ${CAPTURE_PROTOCOL_DIR}/${stem}-client-protocol.h ${CAPTURE_PROTOCOL_DIR}/${stem}-protocol.c
    COMMAND ${CAPTURE_WAYLAND_SCANNER} client-header ${xml} ${CAPTURE_PROTOCOL_DIR}/${stem}-client-protocol.h
    COMMAND ${CAPTURE_WAYLAND_SCANNER} private-code ${xml} ${CAPTURE_PROTOCOL_DIR}/${stem}-protocol.c
    DEPENDS ${xml}
    VERBATIM)
  list(APPEND CAPTURE_PROTOCOL_SOURCES ${CAPTURE_PROTOCOL_DIR}/${stem}-client-protocol.h
       ${CAPTURE_PROTOCOL_DIR}/${stem}-protocol.c)
endforeach()

corvanta_folder_library(corvanta_capture ${CMAKE_SOURCE_DIR}/src/capture/*.cpp)
target_sources(corvanta_capture PRIVATE ${CAPTURE_PROTOCOL_SOURCES})
target_include_directories(corvanta_capture PRIVATE ${CAPTURE_PROTOCOL_DIR})
target_compile_definitions(corvanta_capture PRIVATE CORVANTA_PORTAL_TIMEOUT_MS_DEFAULT=${CORVANTA_PORTAL_TIMEOUT_MS})
target_link_libraries(corvanta_capture PUBLIC corvanta_util
  PkgConfig::LIBPNG PkgConfig::GIO PkgConfig::XCB PkgConfig::WAYLAND)

# ---- src/utils/: the secure value files ---------------------------------------------------------
set(CORVANTA_LEGACY_KEY "6e3f1a9c2b7d40e8a5c19f3b7e2d6a0c4f81b3d95a7e2c60d14b8f3a9e5c2d71" CACHE STRING
    "Key of the earlier secure-file format, 64 hex digits (two 16-byte halves)")
corvanta_folder_library(corvanta_utils ${CMAKE_SOURCE_DIR}/src/utils/*.cpp)
target_link_libraries(corvanta_utils PUBLIC corvanta_shell_core corvanta_util OpenSSL::Crypto)
target_compile_definitions(corvanta_utils PRIVATE CORVANTA_LEGACY_KEY_DEFAULT="${CORVANTA_LEGACY_KEY}")

# ---- src/shell/ipc/: the router, the page script, the event listeners, the platform commands ---
corvanta_folder_library(corvanta_shell_ipc ${CMAKE_SOURCE_DIR}/src/shell/ipc/*.cpp)
target_link_libraries(corvanta_shell_ipc PUBLIC corvanta_config corvanta_shell_core corvanta_util)

# ---- src/shell/gtk/: the GTK application, windows and webviews, the "ipc" scheme, the tray -----
corvanta_folder_library(corvanta_shell_gtk ${CMAKE_SOURCE_DIR}/src/shell/gtk/*.cpp)
target_link_libraries(corvanta_shell_gtk PUBLIC corvanta_shell_ipc corvanta_config corvanta_shell_core corvanta_util
  PkgConfig::GTK PkgConfig::WEBKIT ${CMAKE_DL_LIBS})

# ---- src/shell/services/: the platform services -----------------------------------------------
corvanta_folder_library(corvanta_shell_services ${CMAKE_SOURCE_DIR}/src/shell/services/*.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/services/backends/*.cpp)
target_link_libraries(corvanta_shell_services PUBLIC corvanta_shell_gtk corvanta_shell_ipc corvanta_config
  corvanta_shell_core corvanta_util PkgConfig::GTK PkgConfig::GIO X11::X11)

# ---- src/shell/shell.cpp: the assembly of the shell, which installs the services ----------------
corvanta_folder_library(corvanta_shell ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
target_link_libraries(corvanta_shell PUBLIC corvanta_shell_services corvanta_shell_gtk corvanta_shell_ipc
  corvanta_config corvanta_shell_core corvanta_util PkgConfig::GTK)

# ---- src/commands/: the command modules and their table -----------------------------------------
set(CORVANTA_API_KEY_PREFIX "grk_" CACHE STRING "Prefix of the outside LLM service's API keys (3 letters and _)")
set(CORVANTA_MONITOR_PROBE_TIMEOUT_MS 5000 CACHE STRING "Time-out of a monitor status probe or shutdown exchange (ms)")
set(CORVANTA_MONITOR_QUERY_TIMEOUT_MS 30000 CACHE STRING "Time-out of a monitor query exchange (ms)")
set(CORVANTA_MONITOR_CHAT_TIMEOUT_MS 300000 CACHE STRING "Time-out of a monitor chat exchange (ms)")
set(CORVANTA_MONITOR_MAX_REPLY_BYTES 67108864 CACHE STRING "Largest monitor response line read (bytes)")

# Client code of the clipboard's Wayland protocol, generated at build time.
set(COMMANDS_PROTOCOL_DIR ${CMAKE_BINARY_DIR}/generated/commands)
file(MAKE_DIRECTORY ${COMMANDS_PROTOCOL_DIR})
set(data_control_xml ${CMAKE_SOURCE_DIR}/src/commands/protocols/wlr-data-control-unstable-v1.xml)
add_custom_command(
  OUTPUT ${COMMANDS_PROTOCOL_DIR}/wlr-data-control-unstable-v1-client-protocol.h
         ${COMMANDS_PROTOCOL_DIR}/wlr-data-control-unstable-v1-protocol.c
  COMMAND ${CAPTURE_WAYLAND_SCANNER} client-header ${data_control_xml}
          ${COMMANDS_PROTOCOL_DIR}/wlr-data-control-unstable-v1-client-protocol.h
  COMMAND ${CAPTURE_WAYLAND_SCANNER} private-code ${data_control_xml}
          ${COMMANDS_PROTOCOL_DIR}/wlr-data-control-unstable-v1-protocol.c
  DEPENDS ${data_control_xml}
  VERBATIM)

corvanta_folder_library(corvanta_commands ${CMAKE_SOURCE_DIR}/src/commands/*.cpp)
target_sources(corvanta_commands PRIVATE ${COMMANDS_PROTOCOL_DIR}/wlr-data-control-unstable-v1-client-protocol.h
  ${COMMANDS_PROTOCOL_DIR}/wlr-data-control-unstable-v1-protocol.c)
target_include_directories(corvanta_commands PRIVATE ${COMMANDS_PROTOCOL_DIR})
target_link_libraries(corvanta_commands PUBLIC corvanta_shell_services corvanta_audio corvanta_net corvanta_capture
  corvanta_utils corvanta_shell_core corvanta_util PkgConfig::GTK PkgConfig::GIO PkgConfig::WAYLAND OpenSSL::Crypto)
target_compile_definitions(corvanta_commands PRIVATE
  CORVANTA_API_KEY_PREFIX_DEFAULT="${CORVANTA_API_KEY_PREFIX}"
  CORVANTA_MONITOR_PROBE_TIMEOUT_MS=${CORVANTA_MONITOR_PROBE_TIMEOUT_MS}
  CORVANTA_MONITOR_QUERY_TIMEOUT_MS=${CORVANTA_MONITOR_QUERY_TIMEOUT_MS}
  CORVANTA_MONITOR_CHAT_TIMEOUT_MS=${CORVANTA_MONITOR_CHAT_TIMEOUT_MS}
  CORVANTA_MONITOR_MAX_REPLY_BYTES=${CORVANTA_MONITOR_MAX_REPLY_BYTES})
# The WAV conversion loop vectorises only when float compares may be assumed not to trap.
set_source_files_properties(src/commands/vad_types.cpp PROPERTIES COMPILE_OPTIONS -fno-trapping-math)

# ---- src/lib.cpp: the assembly of the host (the service table, the setup step, the dispatcher) --
if(CORVANTA_BUILD_HOST)
  add_library(corvanta_app STATIC src/lib.cpp)
  target_link_libraries(corvanta_app PUBLIC corvanta_shell corvanta_commands corvanta_config corvanta_shell_core
    corvanta_util)
  add_executable(nuvik src/main.cpp)
  target_link_libraries(nuvik PRIVATE corvanta_app X11)
endif()
