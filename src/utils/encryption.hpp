// Secure value files: one small value per file, encrypted with AES-256-GCM under a key derived
// from the machine id.
//
// File layout (raw bytes, no header): nonce[12] || ciphertext[n] || tag[16], n = value bytes.
// Machine key: SHA-256("brindlewood-salt-q7z2" || trim(machine id)), derived anew on each call.
// The legacy key is a fixed 32-byte key of an earlier format (a build setting, see below).
//
// This is obfuscation bound to the machine, not a keyring: anyone who can read the machine id
// (world-readable) and the file can decrypt it. Files are written 0600 to keep other local users
// out; see README.md beside this file.
//
// Threads: any. Locks: `read_secure_value` and `write_secure_file` take the file's in-process
// lock and then an flock on its directory (see `FileLock`); the other functions take none.
// Only a file moved aside is logged (by name); no value or key appears in a log or error text.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.hpp"
#include "util/file_io.hpp"

namespace corvanta::encryption {

namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view kSalt = "brindlewood-salt-q7z2";
inline constexpr size_t kNonceLen = 12;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kOverhead = kNonceLen + kTagLen;
// The crypto layer's one fixed failure text.
inline constexpr std::string_view kCryptoError = "aead error";

// Where the machine id is read from; tests point these at files of their own.
struct MachineIdFiles {
    fs::path primary = "/etc/machine-id";
    fs::path fallback = "/var/lib/dbus/machine-id";
};

// A 32-byte AES key that wipes itself.
class Key {
public:
    Key() = default;
    explicit Key(std::span<const uint8_t, 32> bytes);
    ~Key();
    Key(const Key& other) : bytes_(other.bytes_) {}
    Key& operator=(const Key& other) {
        bytes_ = other.bytes_;
        return *this;
    }
    const std::array<uint8_t, 32>& bytes() const { return bytes_; }
    bool operator==(const Key& other) const { return bytes_ == other.bytes_; }

private:
    std::array<uint8_t, 32> bytes_{};
};

// Removes Unicode White_Space at both ends of a valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// Empty when `bytes` is valid UTF-8 (NUL allowed); else the error's description, which names the
// offset of the first invalid byte ("invalid utf-8 sequence of 1 bytes from index 3").
std::optional<std::string> utf8_error(std::string_view bytes);

// Reads a whole regular file of at most 1 MiB (non-blocking open: a pipe never waits); the error
// is "… (os error N)", "not a regular file", "file is larger than … bytes", or "stream did not
// contain valid UTF-8" when `utf8` is Required and the content is not UTF-8.
enum class Utf8 { Required, NotRequired };
Expected<std::string> read_whole_file(const fs::path& path, Utf8 utf8);

Expected<Key> derive_machine_key(const MachineIdFiles& ids = {});
// The machine key of a given machine id text (after trimming).
Key machine_key_for_id(std::string_view id);
// The legacy key: the build setting CORVANTA_LEGACY_KEY (64 hex digits), overridable at run time
// by the environment variable of the same name; built from its two 16-byte halves.
Key legacy_key();

// nonce || ciphertext || tag of `value` under `key` with the given nonce. Fails only in the crypto
// layer ("Failed to create encryption key: …", "Encryption failed: …").
Expected<Bytes> seal(const Key& key, std::span<const uint8_t, kNonceLen> nonce, std::string_view value);

Expected<Bytes> encrypt_value(std::string_view value, const MachineIdFiles& ids = {});
Expected<std::string> decrypt_value(std::span<const uint8_t> data, const MachineIdFiles& ids = {});
std::optional<std::string> decrypt_legacy_value(std::span<const uint8_t> data);

struct ReadOutcome {
    enum class Kind { Value, NothingStored, ReadFailure, Failure };
    Kind kind = Kind::NothingStored;
    std::string text;  // the value, the I/O error or the failure text

    static ReadOutcome value(std::string v) { return {Kind::Value, std::move(v)}; }
    static ReadOutcome nothing() { return {Kind::NothingStored, {}}; }
    static ReadOutcome read_failure(std::string e) { return {Kind::ReadFailure, std::move(e)}; }
    static ReadOutcome failure(std::string e) { return {Kind::Failure, std::move(e)}; }
};

using Acceptance = std::function<bool(std::string_view value)>;

// Reads a secure value file: the value when the machine key opens it and `accept` takes it; a
// legacy file with an accepted value is rewritten under the machine key; a file whose value
// `accept` refuses is deleted; a file that opens under neither key is renamed to
// "<name>.unreadable" (0600, replacing an older one) with a warning that names only the file.
// Serialised with every other read, write and delete of the same file (FileLock).
ReadOutcome read_secure_value(const fs::path& path, const Acceptance& accept, const MachineIdFiles& ids = {});

// Holds a file's in-process lock and an exclusive flock on its directory, so one store, read or
// delete of the file runs at a time, across threads and processes. Order: in-process lock first,
// then the flock. When the directory does not exist there is nothing to lock on and only the
// in-process lock is taken (a file cannot exist there either). Once locked, temporaries of the
// file that an interrupted write left beside it are removed.
class FileLock {
public:
    explicit FileLock(const fs::path& file);
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    std::shared_ptr<std::mutex> mutex_;
    std::unique_lock<std::mutex> lock_;
    // Last, so it goes first: the flock is released before the in-process lock.
    file_io::FolderLock folder_;
};

// Replaces `path` atomically with `data` (file_io::replace_file): a temporary file in the same
// directory, fsync, rename over the file, fsync of the directory; the file ends with mode 0600,
// new or not. The error is the I/O error's text. The caller holds the file's FileLock.
Expected<void> write_file_atomically(const fs::path& path, std::span<const uint8_t> data);

}  // namespace corvanta::encryption
