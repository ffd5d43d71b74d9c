// Speech-model files on the local disk: `get_whisper_model_status` reports whether a model file
// is there and its size, `download_whisper_model` fetches one from the speech-model repository
// with "whisper:download-start", "whisper:download-progress" and "whisper:download-complete".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "shell/core/invocation.hpp"
#include "util/expected.hpp"

namespace corvanta {

// <data dir>/corvanta/whisper/ggml-<model>.bin; the data directory is XDG_DATA_HOME (absolute),
// else ~/.local/share, else "." when there is no home directory. Refuses a name with "/" or NUL.
Expected<std::filesystem::path> model_file_path(std::string_view model);

// <base>/resolve/main/ggml-<model>.bin, the model name percent-encoded as one path segment.
std::string model_download_url(std::string_view base, std::string_view model);

// The whole percent of `downloaded` out of `total`, truncated (never rounded up).
uint32_t download_percent(uint64_t downloaded, uint64_t total);

std::span<const CommandEntry> whisper_local_commands();

}  // namespace corvanta
