// Commands of the secure storage module: the user's API key ("grok-key.enc") and transcription
// prompt ("transcription-prompt.enc") in secure value files in the application data directory.
//
// Threads: runtime workers. Locks: each file operation holds the file's encryption::FileLock
// (its in-process lock, then an flock on the data directory) from the first look at the file to
// the last, so a store, a read and a delete of one file never interleave. Nothing is logged.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "shell/core/invocation.hpp"
#include "utils/encryption.hpp"

namespace corvanta {

std::span<const CommandEntry> secure_storage_commands();

namespace secure_storage {

enum class Item { ApiKey, Prompt };

// The API-key prefix (three lower-case letters and "_"): the build setting
// CORVANTA_API_KEY_PREFIX, overridable by the environment variable of the same name.
std::string api_key_prefix();

// The command bodies over an explicit data directory and machine-id files (test seam).
Expected<Json> set_value(Item item, std::string value, const Expected<std::filesystem::path>& data_dir,
                         const encryption::MachineIdFiles& ids = {});
Expected<Json> get_value(Item item, const Expected<std::filesystem::path>& data_dir,
                         const encryption::MachineIdFiles& ids = {});
Expected<Json> delete_value(Item item, const Expected<std::filesystem::path>& data_dir);

}  // namespace secure_storage
}  // namespace corvanta
