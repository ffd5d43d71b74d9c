#include "commands/file_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/file_operations.hpp"
#include "util/utf8.hpp"

namespace corvanta {

namespace {

using file_ops::before_epoch;
using file_ops::os_error;

// Each entry of the project folder is listed with everything under it (the system calls in
// listing order), then its node's text is appended to a buffer. Names are kept in one string and
// entries in one vector, so nothing is allocated per entry. Most of the time goes to the
// metadata calls, so the project folder's entries are taken by a few threads at once; the
// failure reported is the one the earliest failing entry met, as when listing one by one.

constexpr unsigned kTreeDepth = 3;
constexpr unsigned kTreeThreads = 4;

// Appends `s`, which is valid UTF-8, as a JSON string written the way the JSON library writes
// one: quote, backslash and control characters escaped, every other byte as it stands.
void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    size_t copied = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + copied, i - copied);
        copied = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(escaped, sizeof escaped);
            }
        }
    }
    out.append(s.data() + copied, s.size() - copied);
    out += '"';
}

void append_number(std::string& out, uint64_t n) {
    char digits[20];
    char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

// Appends an entry name to a folder path: a path that ends in a slash gets no second one.
void append_tree_name(std::string& path, std::string_view name) {
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
}

// One listed entry. A folder's own entries, once listed, are one run of the placed entries.
struct TreeEntry {
    size_t name_at = 0;  // in the names string
    size_t name_length = 0;
    size_t order = 0;  // place in its folder's listing: entries that sort equal keep it
    size_t first_child = 0;
    size_t child_count = 0;
    uint64_t size = 0;
    timespec modified{};
    bool is_dir = false;
    bool valid_name = false;
};

struct TreeRange {
    size_t first = 0;
    size_t count = 0;
};

// The name the tree shows and sorts by: a name that is not UTF-8 is shown as "?".
std::string_view shown_tree_name(std::string_view raw, bool valid_name) { return valid_name ? raw : "?"; }

// Whether a listed name is left out of the tree: hidden names and node_modules, told by their
// bytes before anything else is looked at.
bool skipped_tree_name(std::string_view raw, bool valid_name) {
    return raw == "." || raw == ".." || (valid_name && (raw.front() == '.' || raw == "node_modules"));
}

// Folders first, then byte order of the shown names (unsigned, as std::string compares), then
// listing order.
struct TreeSortKey {
    bool is_dir;
    std::string_view name;
    size_t order;
    bool operator<(const TreeSortKey& other) const {
        if (is_dir != other.is_dir) return is_dir;
        if (int order_of_names = name.compare(other.name); order_of_names != 0) return order_of_names < 0;
        return order < other.order;
    }
};

// Lists sub-trees of one project and writes their nodes. Each thread has its own, reused from
// one entry of the project folder to the next, so its storage is allocated once.
class TreeListing {
public:
    explicit TreeListing(std::string root) : folder_(std::move(root)) {}

    // Examines the entry `raw` (NUL-terminated) of the open folder `dir`, the folder `folder_`
    // names, at `depth`; a folder is listed when the tree goes deeper than that.
    Expected<TreeEntry> examine(int dir, std::string_view raw, bool valid_name, unsigned depth);

    // Appends the node of `e` to `out`. `path` is its folder's path, `path_valid` whether that is
    // UTF-8: a path through a name that is not is written with U+FFFD for the broken bytes.
    void write_node(std::string& out, std::string& path, bool path_valid, const TreeEntry& e) const;

    // A little over the length of the text of what was examined since the last restart.
    size_t text_size() const { return text_size_; }
    void restart() {
        names_.clear();
        placed_.clear();
        text_size_ = 0;
    }

private:
    // The length of a node's text without its name and path, and a little over.
    static constexpr size_t kNodeText = 144;

    // Lists the folder `folder_` names. `dir` is that folder, open; sub-folders are opened
    // relative to it without following links.
    Expected<TreeRange> list(UniqueFd dir, unsigned depth);
    void write_nodes(std::string& out, std::string& path, bool path_valid, TreeRange range) const;

    std::string_view name_of(const TreeEntry& e) const { return {names_.data() + e.name_at, e.name_length}; }
    TreeSortKey sort_key(const TreeEntry& e) const {
        return {e.is_dir, shown_tree_name(name_of(e), e.valid_name), e.order};
    }
    std::string joined(std::string_view name) const {
        std::string path = folder_;
        append_tree_name(path, name);
        return path;
    }

    std::string folder_;  // the folder being listed, its bytes as given
    std::string names_;   // every examined name, one after another
    std::vector<TreeEntry> placed_;  // each listed folder's entries in their order, one run per folder
    std::array<std::vector<TreeEntry>, kTreeDepth> reading_;  // the folder being read at each depth
    size_t text_size_ = 0;
};

Expected<TreeEntry> TreeListing::examine(int dir, std::string_view raw, bool valid_name, unsigned depth) {
    struct stat st {};
    if (::fstatat(dir, raw.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int failure = errno;
        return err(fmt::format("Failed to get metadata for {}: {}", utf8_lossy(joined(raw)), os_error(failure)));
    }
    TreeEntry e;
    e.name_at = names_.size();
    e.name_length = raw.size();
    e.size = static_cast<uint64_t>(st.st_size);
    e.modified = st.st_mtim;
    e.is_dir = S_ISDIR(st.st_mode);
    e.valid_name = valid_name;
    names_.append(raw);
    text_size_ += kNodeText + 2 * raw.size() + folder_.size();
    if (e.is_dir && depth + 1 < kTreeDepth) {
        size_t parent_length = folder_.size();
        append_tree_name(folder_, raw);
        UniqueFd sub(::openat(dir, raw.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0) {
            int failure = errno;
            return err(fmt::format("Failed to read directory {}: {}", utf8_lossy(folder_), os_error(failure)));
        }
        CV_TRY(children, list(std::move(sub), depth + 1));
        folder_.resize(parent_length);
        e.first_child = children.first;
        e.child_count = children.count;
    }
    return e;
}

Expected<TreeRange> TreeListing::list(UniqueFd dir, unsigned depth) {
    DirListing owner = open_listing(dir);
    if (!owner) return err(fmt::format("Failed to read directory {}: {}", utf8_lossy(folder_), os_error(errno)));
    DIR* listing = owner.get();

    auto& entries = reading_[depth];
    entries.clear();
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0) return err("Failed to read directory entry: " + os_error(errno));
            break;
        }
        std::string_view raw = entry->d_name;
        bool valid_name = is_valid_utf8(raw);
        if (skipped_tree_name(raw, valid_name)) continue;
        CV_TRY(examined, examine(::dirfd(listing), raw, valid_name, depth));
        examined.order = entries.size();
        entries.push_back(examined);
    }
    std::sort(entries.begin(), entries.end(),
              [this](const TreeEntry& a, const TreeEntry& b) { return sort_key(a) < sort_key(b); });
    TreeRange range{placed_.size(), entries.size()};
    placed_.insert(placed_.end(), entries.begin(), entries.end());
    return range;
}

void TreeListing::write_node(std::string& out, std::string& path, bool path_valid, const TreeEntry& e) const {
    out += R"({"name":)";
    append_json_string(out, shown_tree_name(name_of(e), e.valid_name));
    out += R"(,"path":)";
    size_t parent_length = path.size();
    append_tree_name(path, name_of(e));
    bool valid = path_valid && e.valid_name;
    if (valid) append_json_string(out, path);
    else append_json_string(out, utf8_lossy(path));
    if (e.is_dir) {
        out += R"(,"is_directory":true,"children":)";
        write_nodes(out, path, valid, {e.first_child, e.child_count});
        out += R"(,"size":null)";
    } else {
        out += R"(,"is_directory":false,"children":null,"size":)";
        append_number(out, e.size);
    }
    // A time before the epoch gives null, so one such entry cannot fail the whole tree.
    if (before_epoch(e.modified)) {
        out += R"(,"modified":null})";
    } else {
        out += R"(,"modified":{"secs_since_epoch":)";
        append_number(out, static_cast<uint64_t>(e.modified.tv_sec));
        out += R"(,"nanos_since_epoch":)";
        append_number(out, static_cast<uint32_t>(e.modified.tv_nsec));
        out += "}}";
    }
    path.resize(parent_length);
}

void TreeListing::write_nodes(std::string& out, std::string& path, bool path_valid, TreeRange range) const {
    out += '[';
    for (size_t i = 0; i < range.count; ++i) {
        if (i > 0) out += ',';
        write_node(out, path, path_valid, placed_[range.first + i]);
    }
    out += ']';
}

// An entry of the project folder. The thread that examines it fills in the rest.
struct TreeTop {
    size_t name_at = 0;  // NUL-terminated in the names string
    size_t name_length = 0;
    bool valid_name = false;
    bool is_dir = false;
    size_t part = 0;  // which thread's text holds its node
    size_t text_at = 0;
    size_t text_length = 0;
    std::optional<std::string> failure;
};

// One thread's share: its listing, the text of the nodes it wrote, and an exception it met.
struct TreePart {
    explicit TreePart(const std::string& root) : listing(root), path(root) {}
    TreeListing listing;
    std::string text;
    std::string path;
    std::exception_ptr exception;
};

}  // namespace

Expected<std::string> build_file_tree(UniqueFd root, const std::string& folder) {
    DirListing owner = open_listing(root);
    if (!owner) return err(fmt::format("Failed to read directory {}: {}", utf8_lossy(folder), os_error(errno)));
    DIR* listing = owner.get();

    std::string names;
    std::vector<TreeTop> tops;
    std::optional<std::string> listing_failure;  // met after every entry in `tops`
    size_t folders = 0;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0) listing_failure = "Failed to read directory entry: " + os_error(errno);
            break;
        }
        std::string_view raw = entry->d_name;
        bool valid_name = is_valid_utf8(raw);
        if (skipped_tree_name(raw, valid_name)) continue;
        TreeTop top;
        top.name_at = names.size();
        top.name_length = raw.size();
        top.valid_name = valid_name;
        names.append(raw.data(), raw.size() + 1);
        tops.push_back(std::move(top));
        if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) ++folders;
    }

    // Threads take the entries in listing order; once one fails, later entries are not needed.
    const bool root_valid = is_valid_utf8(folder);
    std::atomic<size_t> next{0};
    std::atomic<size_t> first_failed{tops.size()};
    auto work = [&](TreePart& part, size_t part_index) {
        try {
            for (size_t i; (i = next.fetch_add(1)) < first_failed.load();) {
                TreeTop& top = tops[i];
                std::string_view raw(names.data() + top.name_at, top.name_length);
                auto examined = part.listing.examine(::dirfd(listing), raw, top.valid_name, 0);
                if (!examined) {
                    top.failure = std::move(examined).take_error().message;
                    size_t seen = first_failed.load();
                    while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
                    }
                    break;  // every entry before this one is taken already
                }
                top.is_dir = examined->is_dir;
                top.part = part_index;
                top.text_at = part.text.size();
                part.text.reserve(part.text.size() + part.listing.text_size());
                part.listing.write_node(part.text, part.path, root_valid, *examined);
                top.text_length = part.text.size() - top.text_at;
                part.listing.restart();
            }
        } catch (...) {
            part.exception = std::current_exception();
            first_failed.store(0);
        }
    };
    // One thread per folder at the top, up to a few; none more for a project of files.
    const size_t most = std::min(kTreeThreads, std::max(1u, std::thread::hardware_concurrency()));
    const size_t wanted = std::clamp<size_t>(folders, 1, most);
    std::vector<TreePart> parts;
    parts.reserve(wanted);
    for (size_t k = 0; k < wanted; ++k) parts.emplace_back(folder);
    {
        std::vector<std::jthread> helpers;
        for (size_t k = 1; k < parts.size(); ++k) {
            try {
                helpers.emplace_back(work, std::ref(parts[k]), k);
            } catch (const std::system_error&) {
                break;  // no more threads to be had: the ones there share the work
            }
        }
        work(parts[0], 0);
    }  // joined

    for (const auto& part : parts)
        if (part.exception) std::rethrow_exception(part.exception);
    for (const auto& top : tops)
        if (top.failure) return err(*top.failure);
    if (listing_failure) return err(*listing_failure);

    std::vector<size_t> order(tops.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto key = [&](size_t i) {
        const TreeTop& top = tops[i];
        std::string_view raw(names.data() + top.name_at, top.name_length);
        return TreeSortKey{top.is_dir, shown_tree_name(raw, top.valid_name), i};
    };
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });

    size_t length = 2 + (tops.empty() ? 0 : tops.size() - 1);
    for (const auto& top : tops) length += top.text_length;
    std::string out;
    out.reserve(length);
    out += '[';
    for (size_t i = 0; i < order.size(); ++i) {
        if (i > 0) out += ',';
        const TreeTop& top = tops[order[i]];
        out.append(parts[top.part].text, top.text_at, top.text_length);
    }
    out += ']';
    return out;
}

}  // namespace corvanta
