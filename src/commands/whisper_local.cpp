/*
 * Answers whether a speech model is on disk and downloads missing ones. A download first claims
 * its model path within the process, looks for the file again, then streams the body through a
 * handler that writes a locked part file and emits progress. Only a complete stream is renamed to
 * the final name, so that name serves as the sign of a finished model for both commands. On any
 * other outcome the handler's destructor clears away the part file it created, and the claim is
 * released last.
 */
#include "commands/whisper_local.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "net/http.hpp"
#include "net/settings.hpp"
#include "net/text.hpp"
#include "shell/core/args.hpp"
#include "shell/core/log.hpp"
#include "util/file_io.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/unique_fd.hpp"

namespace corvanta {

namespace {

constexpr std::string_view kTarget = "corvanta::commands::whisper_local";
constexpr uint64_t kMiB = 1048576;

// Downloads under way in this process, by model file path. A second download of the same model
// waits for the first and then finds its file (or tries again when the first failed).
class DownloadsInProgress {
public:
    // Holds one key for its lifetime. Copying is disabled because a second destructor would
    // release a key that another caller may have claimed by then. It keeps a reference, so the
    // owner must outlive it.
    class Claim {
    public:
        Claim(DownloadsInProgress& owner, std::string key) : owner_(owner), key_(std::move(key)) {}
        ~Claim() { owner_.release(key_); }
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

    private:
        DownloadsInProgress& owner_;
        std::string key_;
    };

    std::unique_ptr<Claim> claim(const std::string& key) {
        std::unique_lock lock(mutex_);
        // The test and the insert below happen under one lock, so two callers can't both find the
        // key free. Other keys don't block each other.
        changed_.wait(lock, [&] { return active_.count(key) == 0; });
        active_.insert(key);
        return std::make_unique<Claim>(*this, key);
    }

private:
    void release(const std::string& key) {
        {
            std::lock_guard lock(mutex_);
            active_.erase(key);
        }
        // Waiters for different models share this condition variable. Waking just one could pick a
        // caller whose own key is still active and leave the right one asleep.
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> active_;
};

DownloadsInProgress& downloads_in_progress() {
    // One instance for the whole process, since claims exclude each other only within the same
    // set.
    static DownloadsInProgress downloads;
    return downloads;
}

// Writes the body to "<file>.part" and reports progress; the part file is removed unless the
// download completes.
class ModelDownload : public net::StreamHandler {
public:
    ModelDownload(App& app, std::string model, std::filesystem::path part_path)
        : app_(app), model_(std::move(model)), part_path_(std::move(part_path)) {}

    ~ModelDownload() override {
        fd_.reset();  // closed, and its lock dropped, before the part file goes
        if (created_ && !kept_) (void)::unlink(part_path_.c_str());
    }

    bool on_head(const net::ResponseHead& head) override {
        if (!head.success()) {
            error_ = "Download failed: HTTP " + head.status_line();
            return false;
        }
        total_ = head.content_length.value_or(0);
        // Opened without O_TRUNC, because another process may be writing this file; it is emptied
        // only once the lock is held. O_NOFOLLOW makes the open fail if the part path is a
        // symbolic link.
        fd_ = UniqueFd(::open(part_path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (fd_.get() < 0) {
            error_ = "Failed to create file: " + process::os_error_text(errno);
            return false;
        }
        created_ = true;
        // Another instance of the program writing the same part file would corrupt it.
        if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            error_ = "Failed to create file: another download of this model is in progress";
            fd_.reset();
            // The file belongs to the holder of the lock, so the destructor must not unlink it.
            created_ = false;
            return false;
        }
        // Drops bytes left by an earlier interrupted run; a shorter new body would otherwise keep
        // the old tail.
        if (::ftruncate(fd_.get(), 0) != 0) {
            error_ = "Failed to create file: " + process::os_error_text(errno);
            return false;
        }
        return true;
    }

    bool on_data(std::span<const uint8_t> chunk) override {
        auto written = file_io::write_all(fd_.get(), {reinterpret_cast<const char*>(chunk.data()), chunk.size()});
        if (!written) {
            error_ = "Write error: " + written.error();
            return false;
        }
        downloaded_ += chunk.size();
        // Without an announced length the total is 0 and no progress event is sent.
        if (total_ != 0) report_progress();
        return true;
    }

    // Renames the complete part file to the model file.
    Expected<void> finish(const std::filesystem::path& final_path) {
        // Closed here rather than by the owner, so that a failed close fails the download.
        if (::close(fd_.release()) != 0) return err("Write error: " + process::os_error_text(errno));
        // The part file sits in the same directory, so the rename is a single step: the model path
        // never shows a half-written file. If it fails, kept_ stays false and the destructor
        // removes the part file.
        if (::rename(part_path_.c_str(), final_path.c_str()) != 0) return err("Write error: " + process::os_error_text(errno));
        kept_ = true;
        return {};
    }

    const std::string& error() const { return error_; }
    uint64_t downloaded() const { return downloaded_; }

private:
    // One event per whole percent reached, so a large model does not flood the interface; the
    // last one carries 100 once all announced bytes are written.
    void report_progress() {
        uint32_t percent = download_percent(downloaded_, total_);
        // reported_ lets the first event through even at 0 percent, which the comparison with the
        // initial last_percent_ would suppress.
        if (reported_ && percent <= last_percent_) return;
        reported_ = true;
        last_percent_ = percent;
        Json payload = Json::object();
        payload["model"] = model_;
        payload["progress"] = percent;
        payload["downloaded_mb"] = downloaded_ / kMiB;
        payload["total_mb"] = total_ / kMiB;
        (void)app_.emit("whisper:download-progress", payload);
    }

    App& app_;
    std::string model_;
    std::filesystem::path part_path_;
    UniqueFd fd_;
    bool created_ = false;
    bool kept_ = false;
    uint64_t total_ = 0;
    uint64_t downloaded_ = 0;
    bool reported_ = false;
    uint32_t last_percent_ = 0;
    std::string error_;
};

void emit_complete(App& app, const std::string& model, bool cached) {
    Json payload = Json::object();
    payload["model"] = model;
    payload["cached"] = cached;
    (void)app.emit("whisper:download-complete", payload);
}

Expected<Json> get_whisper_model_status(Invocation& inv) {
    CV_TRY(model, arg<std::string>(inv, "model"));
    CV_TRY(path, model_file_path(model));
    struct stat st {};
    bool downloaded = ::stat(path.c_str(), &st) == 0;
    uint64_t size_mb = 0;
    if (downloaded && ::stat(path.c_str(), &st) == 0) size_mb = static_cast<uint64_t>(st.st_size) / kMiB;
    Json out = Json::object();
    out["model"] = model;
    out["downloaded"] = downloaded;
    out["path"] = net::utf8_lossy(path.string());
    // Whole mebibytes, truncated: 1,500,000 bytes gives 1, and a file below 1,048,576 bytes gives
    // 0, as does an absent one.
    out["size_mb"] = size_mb;
    return out;
}

Expected<Json> download_whisper_model(Invocation& inv) {
    CV_TRY(model, arg<std::string>(inv, "model"));
    CV_TRY(path, model_file_path(model));
    App& app = *inv.app;
    // Declared before the download object, so it is destroyed after it: the part file is gone or
    // renamed before a waiting caller goes on. The file check below must follow the claim, or that
    // caller would fetch the model again.
    auto claim = downloads_in_progress().claim(path.string());

    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        emit_complete(app, model, true);
        return Json(true);
    }
    std::error_code ec;
    // Succeeds without an error when the directories already exist.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return err("Failed to create whisper model dir: " + process::os_error_text(ec.value()));

    net::ServiceSettings settings = net::service_settings();
    std::string url = model_download_url(settings.model_base_url, model);
    log::info(kTarget, "[WhisperLocal] Downloading model {} from {}", model, url);
    Json started = Json::object();
    started["model"] = model;
    (void)app.emit("whisper:download-start", started);

    net::Request request;
    request.method = net::Method::Get;
    request.url = url;
    request.redirects = net::Redirects::Follow;  // no credentials on this request
    request.timeouts.total = settings.download_timeout;

    std::filesystem::path part_path = path;
    part_path += ".part";
    // Every early return below destroys this object, which discards an unfinished part file.
    ModelDownload download(app, model, part_path);
    net::StreamResult r = net::stream(request, download);
    switch (r.status) {
        case net::StreamResult::Status::ClientFailed: return err("HTTP client error: " + r.description);
        case net::StreamResult::Status::NoHead: return err("Download request failed: " + r.description);
        case net::StreamResult::Status::BodyFailed: return err("Stream error: " + r.description);
        // The handler ended the transfer by returning false, and it stores its reason before each
        // such return.
        case net::StreamResult::Status::Stopped: return err(download.error());
        case net::StreamResult::Status::Complete: break;
    }
    CV_TRY_VOID(download.finish(path));
    log::info(kTarget, "[WhisperLocal] Model {} downloaded ({} MB)", model, download.downloaded() / kMiB);
    emit_complete(app, model, false);
    return Json(true);
}

// The download holds its thread for the whole transfer, so it runs in a different pool from the
// quick status query.
constexpr CommandEntry kCommands[] = {
    {"get_whisper_model_status", &get_whisper_model_status, Pool::Worker},
    {"download_whisper_model", &download_whisper_model, Pool::Exchange},
};

}  // namespace

Expected<std::filesystem::path> model_file_path(std::string_view model) {
    // A slash could lead out of the model folder, and a NUL would cut the path short at the system
    // calls. The name "base.en" passes and ends up as "ggml-base.en.bin".
    if (model.find('/') != std::string_view::npos || model.find('\0') != std::string_view::npos)
        return err(fmt::format("Invalid model name: {}", net::utf8_lossy(std::string(model))));
    auto data = paths::data_home();
    std::filesystem::path base = data ? *data : std::filesystem::path(".");
    return base / paths::kProductFolder / "whisper" / ("ggml-" + std::string(model) + ".bin");
}

std::string model_download_url(std::string_view base, std::string_view model) {
    std::string out(base);
    while (!out.empty() && out.back() == '/') out.pop_back();
    out += "/resolve/main/ggml-";
    // Taken as unsigned char so that bytes above 127 format as two hex digits. The name "a b"
    // becomes "a%20b", while "base.en" stays as it is.
    for (unsigned char c : model) {
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    out += ".bin";
    return out;
}

uint32_t download_percent(uint64_t downloaded, uint64_t total) {
    if (total == 0) return 0;
    // 999 of 1000 bytes gives 99.9 and so 99; 100 needs the full count. More bytes than announced
    // give more than 100, as 3 of 2 gives 150.
    double p = std::trunc(static_cast<double>(downloaded) * 100.0 / static_cast<double>(total));
    if (!(p >= 0)) return 0;
    // Converting a double beyond the range of uint32_t is undefined, so the value is capped first.
    if (p >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(p);
}

// The span points at a static array and stays valid for the whole run.
std::span<const CommandEntry> whisper_local_commands() { return kCommands; }

}  // namespace corvanta
