# Tests of the meeting state and overlay, screen capture and screen-recording chunks.
corvanta_test(test_meeting
  SOURCES
    tests/unit/meeting_state_test.cpp
    tests/unit/meeting_recording_test.cpp
  LIBS corvanta_commands)

corvanta_test(test_capture
  SOURCES tests/unit/capture_layer_test.cpp
  LIBS corvanta_capture)
target_include_directories(test_capture PRIVATE ${CAPTURE_PROTOCOL_DIR})

corvanta_test(test_capture_x11
  SOURCES tests/x11/capture_x11_test.cpp
  LIBS corvanta_commands corvanta_capture PkgConfig::XCB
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
  LIBS corvanta_commands corvanta_capture)

# Benchmark of the X11 capture against a minimal xcb + libpng capture and ImageMagick's import (run by hand).
add_executable(bench_capture bench/capture_bench.cpp)
target_link_libraries(bench_capture PRIVATE corvanta_capture PkgConfig::XCB PkgConfig::LIBPNG)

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
