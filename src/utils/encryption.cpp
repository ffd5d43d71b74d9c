/*
 * Encrypts small values into files with AES-256-GCM and reads them back, deciding what becomes of
 * a file that cannot be used. Encryption derives the machine key, draws a random nonce and hands
 * both to `seal`; decryption derives the same key again and checks the tag before any text is
 * returned. `read_secure_value` ties the parts together: under the file's lock it tries the
 * machine key, then the legacy key, and returns, rewrites, deletes or moves aside the file
 * accordingly. The state shared between calls is a table of per-path mutexes, and
 * `write_file_atomically` relies on its caller already holding that lock.
 */
#include "utils/encryption.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "shell/core/log.hpp"
#include "util/file_io.hpp"
#include "util/process.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

#ifndef CORVANTA_LEGACY_KEY_DEFAULT
// Used when the environment gives no usable key. A replacement must also be exactly 64 hex digits,
// or `parse_hex_key` rejects it.
#define CORVANTA_LEGACY_KEY_DEFAULT "6e3f1a9c2b7d40e8a5c19f3b7e2d6a0c4f81b3d95a7e2c60d14b8f3a9e5c2d71"
#endif

namespace corvanta::encryption {

namespace {

constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kTarget = "corvanta::utils::encryption";
// Secure values and machine ids are a few hundred bytes; anything near this is not ours.
constexpr uint64_t kMaxSecureFileBytes = 1024 * 1024;

// Frees the context on every return path; EVP_CIPHER_CTX_free also clears the key material held in
// it.
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Covers the non-ASCII spaces too, such as U+00A0 and U+3000. U+200B (zero width space) is not
// White_Space and so is not matched. Changing this set can change the trimmed machine id and with
// it the key.
bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The id must be text because trimming decodes it as UTF-8 before it is hashed.
Expected<std::string> read_machine_id_file(const fs::path& path) { return read_whole_file(path, Utf8::Required); }

std::optional<Key> parse_hex_key(std::string_view hex) {
    // The length is exact: a "0x" prefix, a trailing newline or a missing digit makes the whole
    // key invalid.
    if (hex.size() != 64) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Two 16-byte constants: the first and the last half of the key.
    std::array<uint8_t, 16> first{}, last{};
    // Pair i becomes byte i, high digit first: "a7" gives 10 << 4 | 7 = 167. Pairs 0 to 15 fill
    // `first`, the others `last`; i = 17 reads characters 34 and 35 and stores last[1].
    for (size_t i = 0; i < 32; ++i) {
        int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        (i < 16 ? first[i] : last[i - 16]) = static_cast<uint8_t>(hi << 4 | lo);
    }
    std::array<uint8_t, 32> whole{};
    std::copy(first.begin(), first.end(), whole.begin());
    std::copy(last.begin(), last.end(), whole.begin() + 16);
    Key key(whole);
    // `key` holds its own copy by now, so the working buffers can be wiped. OPENSSL_cleanse is
    // used because a plain memset of dying locals may be optimised away.
    OPENSSL_cleanse(whole.data(), whole.size());
    OPENSSL_cleanse(first.data(), first.size());
    OPENSSL_cleanse(last.data(), last.size());
    return key;
}

// Decides the fate of a file in `read_secure_value`: with KeyUnavailable it stays untouched, while
// Data leads on to the legacy key and possibly to a rename or deletion.
enum class DecryptFailure { KeyUnavailable, Data };

// A set `text` means success; `failure` and `error` have a meaning only when it is empty.
struct Opened {
    std::optional<std::string> text;
    DecryptFailure failure = DecryptFailure::Data;
    std::string error;
};

// Steps shared by both keys: length, key, tag, UTF-8.
Expected<std::string> open_with_key(const Key& key, std::span<const uint8_t> data) {
    // Exactly 28 bytes is still valid: a nonce and a tag around an empty value.
    if (data.size() < kOverhead) return err("Ciphertext too short");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // The order matters: first the cipher, then the nonce length, and only then the key and nonce,
    // which are read according to that length.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), data.data()) != 1)
        return err("Failed to create decryption key: " + std::string(kCryptoError));
    // A 40-byte input gives n = 12: nonce in bytes 0 to 11, ciphertext in 12 to 23, tag in 24 to
    // 39.
    size_t n = data.size() - kOverhead;
    std::string plain(n, '\0');
    int out_len = 0;
    bool ok = true;
    // With an empty value `out_len` stays 0 and the final step checks the tag alone.
    if (n > 0) {
        ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &out_len,
                               data.data() + kNonceLen, static_cast<int>(n)) == 1;
    }
    // The tag check (constant time inside OpenSSL) happens in DecryptFinal.
    std::array<uint8_t, kTagLen> tag{};
    std::copy(data.end() - kTagLen, data.end(), tag.begin());
    // The expected tag has to be set before the final call, which compares against it.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen), tag.data()) == 1;
    int final_len = 0;
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + out_len, &final_len) > 0;
    if (!ok) {
        // Update has already written plaintext that the tag did not confirm, so it is wiped and
        // never handed out.
        OPENSSL_cleanse(plain.data(), plain.size());
        return err("Decryption failed: " + std::string(kCryptoError));
    }
    if (auto bad = utf8_error(plain)) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return err("Invalid UTF-8 in decrypted data: " + *bad);
    }
    return plain;
}

// Keeps a missing key apart from bad data. Input that is too short, fails its tag or is not UTF-8
// counts as Data.
Opened decrypt_classified(std::span<const uint8_t> data, const MachineIdFiles& ids) {
    auto key = derive_machine_key(ids);
    if (!key) return {std::nullopt, DecryptFailure::KeyUnavailable, key.error()};
    auto text = open_with_key(*key, data);
    if (!text) return {std::nullopt, DecryptFailure::Data, text.error()};
    return {std::move(text).value(), DecryptFailure::Data, {}};
}

// Follows symbolic links, so a dangling link counts as absent, as does a path for which stat fails
// for another reason.
bool file_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Best effort: a file that cannot be removed stays and is met again by the next read.
void remove_quietly(const fs::path& path) { (void)::unlink(path.c_str()); }

// Guards the table in `mutex_for`, not the files; it is held only while an entry is looked up or
// added.
std::mutex& lock_table_mutex() {
    static std::mutex m;
    return m;
}

// One mutex per file path for the life of the process (a handful of fixed files).
std::shared_ptr<std::mutex> mutex_for(const fs::path& file) {
    static std::map<std::string, std::shared_ptr<std::mutex>> table;
    std::lock_guard guard(lock_table_mutex());
    std::error_code ec;
    fs::path absolute = fs::absolute(file, ec);
    // Normalising lets "/d/x/../f" and "/d/f" share one mutex. It works on the text only, so two
    // paths that reach a file through different symbolic links get different mutexes.
    auto& slot = table[(ec ? file : absolute).lexically_normal().string()];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

// On an error the file is still under its old name, and the caller decides what to do with it.
Expected<void> move_aside_unreadable(const fs::path& file) {
    fs::path aside = file;
    // Appends to the full name instead of replacing the extension: "a.bin" becomes
    // "a.bin.unreadable".
    aside += ".unreadable";
    // The rename replaces an older copy in one step; the mode is set before, so the copy is
    // never readable by others under its new name.
    if (::chmod(file.c_str(), 0600) != 0) return err(process::os_error_text(errno));
    if (::rename(file.c_str(), aside.c_str()) != 0) return err(process::os_error_text(errno));
    return {};
}

}  // namespace

Key::Key(std::span<const uint8_t, 32> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }
// Runs for temporaries and copies as well, so each Key object clears its own bytes.
Key::~Key() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::optional<std::string> utf8_error(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        bool incomplete;
        size_t len = utf8_decode_at(bytes, i, cp, incomplete);
        if (len == 0) {
            if (incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            // Starts at 1, so the message names at least one byte unless the call below sets
            // another length.
            std::size_t valid_prefix = 1;
            (void)utf8_sequence_at(bytes, i, valid_prefix);
            return "invalid utf-8 sequence of " + std::to_string(valid_prefix) + " bytes from index " +
                   std::to_string(i);
        }
        i += len;
    }
    return std::nullopt;
}

// Returns a view into `text`, so the caller's buffer must outlive it. For the bytes C2 A0 69 64 0A
// (U+00A0, "id", newline), `start` stops at 2 and `end` at 4, leaving "id". Text made only of
// whitespace gives an empty view.
std::string_view trim_unicode_whitespace(std::string_view text) {
    // Leading: decode forwards.
    size_t start = 0;
    while (start < text.size()) {
        char32_t cp;
        bool incomplete;
        size_t len = utf8_decode_at(text, start, cp, incomplete);
        if (len == 0 || !is_unicode_whitespace(cp)) break;
        start += len;
    }
    // Trailing: step back over continuation bytes to each code point's start.
    size_t end = text.size();
    while (end > start) {
        size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
        char32_t cp;
        bool incomplete;
        size_t len = utf8_decode_at(text, begin, cp, incomplete);
        // The length test stops at malformed bytes: the decoded code point must fill exactly the
        // span stepped over.
        if (len != end - begin || !is_unicode_whitespace(cp)) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

Expected<std::string> read_whole_file(const fs::path& path, Utf8 utf8) {
    auto data = file_io::read_file_capped(path.native(), kMaxSecureFileBytes);
    if (!data) return std::move(data).take_error();
    // Rejected content is wiped too before the buffer is released.
    if (utf8 == Utf8::Required && utf8_error(*data)) {
        OPENSSL_cleanse(data->data(), data->size());
        return err(std::string(kInvalidUtf8));
    }
    return std::move(data).value();
}

// Because of the trimming, an id with and without its final newline gives the same key.
Key machine_key_for_id(std::string_view id) {
    std::string_view trimmed = trim_unicode_whitespace(id);
    std::array<uint8_t, 32> digest{};
    unsigned int len = 0;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    // Salt first, then id: this order is part of the file format, and changing it would make
    // existing files undecryptable under the machine key.
    EVP_DigestUpdate(md, kSalt.data(), kSalt.size());
    EVP_DigestUpdate(md, trimmed.data(), trimmed.size());
    EVP_DigestFinal_ex(md, digest.data(), &len);
    EVP_MD_CTX_free(md);
    Key key(digest);
    OPENSSL_cleanse(digest.data(), digest.size());
    return key;
}

Expected<Key> derive_machine_key(const MachineIdFiles& ids) {
    auto id = read_machine_id_file(ids.primary);
    if (!id) {
        // Tried after any failure of the primary, including content that is too large or not
        // UTF-8. If both fail, the error text is the fallback's.
        id = read_machine_id_file(ids.fallback);
        if (!id) return err("Failed to read machine-id: " + id.error());
    }
    return machine_key_for_id(*id);
}

Key legacy_key() {
    // Read on each call. A value that is not a well-formed key is passed over without notice and
    // the build setting is used.
    if (const char* env = std::getenv("CORVANTA_LEGACY_KEY")) {
        if (auto key = parse_hex_key(env)) return *key;
    }
    auto key = parse_hex_key(CORVANTA_LEGACY_KEY_DEFAULT);
    return key ? *key : Key{};
}

// The caller must never reuse a nonce under the same key, since GCM then loses both secrecy and
// authenticity; `encrypt_value` draws a random one per call.
Expected<Bytes> seal(const Key& key, std::span<const uint8_t, kNonceLen> nonce, std::string_view value) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), nonce.data()) != 1)
        return err("Failed to create encryption key: " + std::string(kCryptoError));
    // A 5-byte value needs 12 + 5 + 16 = 33 bytes, with the tag starting at offset 17. GCM adds no
    // padding, so the ciphertext is as long as the value.
    Bytes out(kNonceLen + value.size() + kTagLen);
    std::copy(nonce.begin(), nonce.end(), out.begin());
    int len = 0;
    bool ok = true;
    if (!value.empty()) {
        ok = EVP_EncryptUpdate(ctx.get(), out.data() + kNonceLen, &len,
                               reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size())) == 1;
    }
    int final_len = 0;
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceLen + len, &final_len) == 1;
    // The tag exists only once the final step has run.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen),
                                   out.data() + kNonceLen + value.size()) == 1;
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        return err("Encryption failed: " + std::string(kCryptoError));
    }
    return out;
}

Expected<Bytes> encrypt_value(std::string_view value, const MachineIdFiles& ids) {
    CV_TRY(key, derive_machine_key(ids));
    // The key object is made (and checked) inside `seal`; the nonce is drawn first here.
    std::array<uint8_t, kNonceLen> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
        return err("Failed to generate nonce: " + std::string(kCryptoError));
    return seal(key, nonce, value);
}

// Tries the machine key only and reduces every failure to its text; the legacy key has a function
// of its own.
Expected<std::string> decrypt_value(std::span<const uint8_t> data, const MachineIdFiles& ids) {
    auto opened = decrypt_classified(data, ids);
    if (!opened.text) return err(std::move(opened.error));
    return std::move(*opened.text);
}

// Drops the reason for a failure: the caller only needs to know whether the legacy key opens the
// data.
std::optional<std::string> decrypt_legacy_value(std::span<const uint8_t> data) {
    auto text = open_with_key(legacy_key(), data);
    if (!text) return std::nullopt;
    return std::move(text).value();
}

// Members are initialised in declaration order, so the mutex exists before `lock_` locks it, and
// the folder lock is taken last.
FileLock::FileLock(const fs::path& file) : mutex_(mutex_for(file)), lock_(*mutex_), folder_(file) {}

Expected<void> write_file_atomically(const fs::path& path, std::span<const uint8_t> data) {
    // Always private, whatever mode an older file had.
    std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    return file_io::replace_file(path.native(), 0600, mode_t{0600},
                                 [bytes](int fd) { return file_io::write_all(fd, bytes); });
}

ReadOutcome read_secure_value(const fs::path& path, const Acceptance& accept, const MachineIdFiles& ids) {
    // Held until return, so the check, read, rewrite and removal act on the same file. `accept`
    // runs under it and must not read or lock the same path, because the mutex is not recursive.
    FileLock lock(path);
    if (!file_exists(path)) return ReadOutcome::nothing();
    // The raw file is binary; UTF-8 is required only of the decrypted text.
    auto raw = read_whole_file(path, Utf8::NotRequired);
    if (!raw) return ReadOutcome::read_failure(raw.error());
    std::string data = std::move(raw).value();
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());

    auto opened = decrypt_classified(bytes, ids);
    if (opened.text) {
        // `accept` sees the text before it is moved into the result.
        if (accept(*opened.text)) return ReadOutcome::value(std::move(*opened.text));
        OPENSSL_cleanse(opened.text->data(), opened.text->size());
        remove_quietly(path);
        return ReadOutcome::nothing();
    }
    // Without a machine key nothing can be concluded about the file, so this returns before any
    // step that would rewrite, move or delete it.
    if (opened.failure == DecryptFailure::KeyUnavailable) return ReadOutcome::failure(std::move(opened.error));

    // A file of the earlier format: migrate an accepted value to the machine key.
    auto legacy = decrypt_legacy_value(bytes);
    if (legacy && accept(*legacy)) {
        // Sealed before the file is touched: if this fails, the legacy file stays as it was.
        auto sealed = encrypt_value(*legacy, ids);
        if (!sealed) return ReadOutcome::failure(sealed.error());
        (void)write_file_atomically(path, *sealed);
        // The value is returned even if the rewrite failed; a file still in the old format is
        // migrated by a later read.
        return ReadOutcome::value(std::move(*legacy));
    }
    if (legacy) {
        // It opened, but its value is refused.
        OPENSSL_cleanse(legacy->data(), legacy->size());
        remove_quietly(path);
        return ReadOutcome::nothing();
    }
    // Opens under neither key (another machine id, a damaged file): kept aside rather than lost,
    // since a transient fault such as a changed machine id may be undone.
    if (auto moved = move_aside_unreadable(path); moved) {
        log::warn(kTarget, "[Secure storage] {} could not be decrypted; moved aside as {}.unreadable",
                  path.filename().string(), path.filename().string());
    } else {
        log::warn(kTarget, "[Secure storage] {} could not be decrypted and could not be moved aside: {}",
                  path.filename().string(), moved.error());
        // Without this the same file would be met, and the warning logged, on later reads.
        remove_quietly(path);
    }
    return ReadOutcome::nothing();
}

}  // namespace corvanta::encryption
