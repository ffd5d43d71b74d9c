# The webview shell (GTK + WebKitGTK): application, windows, IPC, events, tray, services.
add_library(corvanta_shell_gtk STATIC
  src/shell/services/platform_stub_gtk.cpp
)
target_link_libraries(corvanta_shell_gtk PUBLIC corvanta_core corvanta_config PkgConfig::GTK PkgConfig::WEBKIT)
