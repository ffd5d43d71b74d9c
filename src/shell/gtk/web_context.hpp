// The host's one WebKit web context. Every webview and the "ipc" scheme use it (a scheme is
// registered per context, so a webview on another context could not reach the IPC). Its website
// data (local storage, IndexedDB, service workers, ...) and its cache live in a "webview" folder
// under the application's data and cache folders, which are named by the identifier: the stored
// data does not depend on the name the program was started under.
//
// Earlier launches let WebKit choose, and it named the folders after the program's file name;
// at start those folders are moved over once (see move_earlier_web_data).
//
// Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"
#include "util/gobject.hpp"

namespace corvanta::gtk {

struct WebDataFolders {
    std::filesystem::path data;   // <data home>/<identifier>/webview
    std::filesystem::path cache;  // <cache home>/<identifier>/webview
};

// Fails with the path service's text ("unknown path") when there is no home directory.
Expected<WebDataFolders> web_data_folders(std::string_view identifier);

// Moves <data home>/<program> and <cache home>/<program>, WebKit's folders of earlier launches
// under the file name `program`, to `to`, each only where the old folder exists, looks like
// WebKit's own and the new one does not exist yet. Returns a line per folder that could not be
// moved (the data stays where it was).
std::vector<std::string> move_earlier_web_data(const WebDataFolders& to, std::string_view program);

// A web context whose website data manager keeps its data under `folders`.
glib::GObjectPtr<WebKitWebContext> make_web_context(const WebDataFolders& folders);

}  // namespace corvanta::gtk
