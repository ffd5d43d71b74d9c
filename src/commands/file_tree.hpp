// The project file tree as JSON text: every entry of a folder three levels deep, hidden names and
// node_modules left out, folders first and then by name. A project can hold a hundred thousand
// entries, so the text is written directly rather than built as a value, and the entries at the
// top are examined by a few threads at once (joined before it returns). Any thread; no locks.
#pragma once

#include <string>

#include "util/expected.hpp"
#include "util/unique_fd.hpp"

namespace corvanta {

// The JSON text of the tree under `root`, an open folder whose path, as the caller gave it, is
// `folder`. The failure reported is the one the earliest failing entry in listing order met.
Expected<std::string> build_file_tree(UniqueFd root, const std::string& folder);

}  // namespace corvanta
