# Meeting state and overlay, screen capture, screen-recording chunks.
pkg_check_modules(MEETING_GIO REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0)
pkg_check_modules(MEETING_PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(MEETING_XCB REQUIRED IMPORTED_TARGET xcb xcb-randr)
pkg_check_modules(MEETING_WAYLAND REQUIRED IMPORTED_TARGET wayland-client)
pkg_get_variable(MEETING_WAYLAND_PROTOCOLS wayland-protocols pkgdatadir)
pkg_get_variable(MEETING_WAYLAND_SCANNER wayland-scanner wayland_scanner)
if(NOT MEETING_WAYLAND_SCANNER)
  find_program(MEETING_WAYLAND_SCANNER wayland-scanner REQUIRED)
endif()

set(CORVANTA_PORTAL_TIMEOUT_MS 60000 CACHE STRING "How long a screen capture waits for the desktop portal's answer (ms)")

# Client code of the Wayland protocols the capture speaks, generated at build time.
set(MEETING_PROTOCOL_DIR ${CMAKE_BINARY_DIR}/generated/capture)
file(MAKE_DIRECTORY ${MEETING_PROTOCOL_DIR})
set(MEETING_PROTOCOL_SOURCES)
foreach(xml
    ${CMAKE_SOURCE_DIR}/src/capture/protocols/wlr-screencopy-unstable-v1.xml
    ${MEETING_WAYLAND_PROTOCOLS}/unstable/xdg-output/xdg-output-unstable-v1.xml)
  get_filename_component(stem ${xml} NAME_WE)
  add_custom_command(
    OUTPUT ${MEETING_PROTOCOL_DIR}/${stem}-client-protocol.h ${MEETING_PROTOCOL_DIR}/${stem}-protocol.c
    COMMAND ${MEETING_WAYLAND_SCANNER} client-header ${xml} ${MEETING_PROTOCOL_DIR}/${stem}-client-protocol.h
    COMMAND ${MEETING_WAYLAND_SCANNER} private-code ${xml} ${MEETING_PROTOCOL_DIR}/${stem}-protocol.c
    DEPENDS ${xml}
    VERBATIM)
  list(APPEND MEETING_PROTOCOL_SOURCES ${MEETING_PROTOCOL_DIR}/${stem}-client-protocol.h
       ${MEETING_PROTOCOL_DIR}/${stem}-protocol.c)
endforeach()

add_library(corvanta_capture STATIC
  src/capture/capture.cpp
  src/capture/dbus.cpp
  src/capture/gnome_shell.cpp
  src/capture/pixels.cpp
  src/capture/png.cpp
  src/capture/portal.cpp
  src/capture/screenshot_file.cpp
  src/capture/session.cpp
  src/capture/wayland.cpp
  src/capture/x11.cpp
  ${MEETING_PROTOCOL_SOURCES}
)
target_include_directories(corvanta_capture PRIVATE ${MEETING_PROTOCOL_DIR})
target_compile_definitions(corvanta_capture PRIVATE CORVANTA_PORTAL_TIMEOUT_MS_DEFAULT=${CORVANTA_PORTAL_TIMEOUT_MS})
target_link_libraries(corvanta_capture PUBLIC corvanta_core
  PkgConfig::MEETING_PNG PkgConfig::MEETING_GIO PkgConfig::MEETING_XCB PkgConfig::MEETING_WAYLAND)

corvanta_module(corvanta_cmd_meeting SOURCES
  src/commands/meeting.cpp
  src/commands/screen_recording.cpp
  src/commands/screenshot.cpp
  LIBS corvanta_capture PkgConfig::MEETING_GIO
)

corvanta_test(test_meeting
  SOURCES
    tests/unit/meeting_state_test.cpp
    tests/unit/meeting_recording_test.cpp
  LIBS corvanta_cmd_meeting)

corvanta_test(test_capture
  SOURCES tests/unit/capture_layer_test.cpp
  LIBS corvanta_capture)
target_include_directories(test_capture PRIVATE ${MEETING_PROTOCOL_DIR})

corvanta_test(test_capture_x11
  SOURCES tests/x11/capture_x11_test.cpp
  LIBS corvanta_cmd_meeting corvanta_capture PkgConfig::MEETING_XCB
  LABELS x11)

corvanta_test(test_capture_dbus
  SOURCES
    tests/unit/capture_dbus_test.cpp
    tests/fakes/portal_bus_service.cpp
    tests/fakes/portal_fake.cpp
    tests/fakes/gnome_shell_fake.cpp
  LIBS corvanta_capture)

corvanta_test(test_capture_wlroots
  SOURCES tests/unit/capture_wlroots_test.cpp
  LIBS corvanta_cmd_meeting corvanta_capture)

# Benchmark of the X11 capture against a minimal xcb + libpng capture and ImageMagick's import (run by hand).
add_executable(bench_capture bench/capture_bench.cpp)
target_link_libraries(bench_capture PRIVATE corvanta_capture PkgConfig::MEETING_XCB PkgConfig::MEETING_PNG)

# End-to-end tests of the overlay in the real host; defined once the host and its harness exist.
function(corvanta_meeting_after_host)
  corvanta_test(test_meeting_e2e
    SOURCES tests/e2e/meeting_overlay_e2e_test.cpp
    LIBS corvanta_e2e_harness corvanta_capture
    LABELS e2e
    LOCKS display)
endfunction()
if(CORVANTA_BUILD_HOST)
  list(APPEND CORVANTA_AFTER_HOST_HOOKS corvanta_meeting_after_host)
endif()
