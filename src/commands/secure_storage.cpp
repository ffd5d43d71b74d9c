/*
 * Two secrets, an API key and a transcription prompt, share one set, get and delete path, with
 * Item choosing the file name, the messages and the acceptance rule. The command handlers resolve
 * the data directory and pass it on as an Expected, so a failed lookup surfaces inside the shared
 * bodies. A store encrypts, writes, reads back, decrypts and compares before it reports success.
 * Failures of the system or the encryption come back as errors, whereas a refused key or a failed
 * verification is a normal result with success set to false.
 */
#include "commands/secure_storage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>

#include "shell/core/args.hpp"
#include "util/create_dir_all.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"

#ifndef CORVANTA_API_KEY_PREFIX_DEFAULT
#define CORVANTA_API_KEY_PREFIX_DEFAULT "grk_"
#endif

namespace corvanta {

namespace secure_storage {

namespace {

namespace fs = std::filesystem;

// Everything that differs in file name and wording between the two items. The tables below fill it
// by position and all fields have one type, so a swapped pair would compile and show the wrong
// message.
struct Texts {
    std::string_view file_name;
    std::string_view saved;
    std::string_view mismatch;
    std::string_view write_failed;
    std::string_view read_back_failed;
    std::string_view read_failed;
    std::string_view nothing_to_delete;
    std::string_view deleted;
    std::string_view still_there;
    std::string_view delete_failed;
};

constexpr Texts kKeyTexts{
    "grok-key.enc",
    "API key saved and verified successfully",
    "Storage verification failed - saved key does not match original",
    "Failed to write encrypted key: ",
    "Key file was not created: ",
    "Failed to read key file: ",
    "No API key was stored",
    "API key deleted successfully",
    "Key file still exists after deletion attempt",
    "Failed to delete key file: ",
};

constexpr Texts kPromptTexts{
    "transcription-prompt.enc",
    "Transcription prompt saved successfully",
    "Verification failed - stored prompt does not match input",
    "Failed to write encrypted prompt: ",
    "Prompt file was not created: ",
    "Failed to read prompt file: ",
    "No transcription prompt was stored",
    "Transcription prompt deleted successfully",
    "Prompt file still exists after deletion attempt",
    "Failed to delete prompt file: ",
};

// Counted in Unicode scalar values, not bytes: 250 four-byte characters take 1000 bytes and still
// fit.
constexpr size_t kPromptMaxChars = 250;

// Whatever is not ApiKey gets the prompt's texts, so a third Item needs its own case here and in
// accepts.
const Texts& texts_of(Item item) { return item == Item::ApiKey ? kKeyTexts : kPromptTexts; }

Json storage_result(bool success, std::string_view message) {
    Json out = Json::object();
    out["success"] = success;
    out["message"] = std::string(message);
    return out;
}

// True only when stat succeeds, so a dangling link counts as no file.
bool file_exists_at(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Used before storing a key and again as the filter handed to read_secure_value, so both
// directions follow one rule. With the prefix "grk_", "grk_ab" passes and "grk" fails. A value
// shorter than the prefix is harmless to substr, which returns what there is and compares unequal.
bool accepts(Item item, std::string_view value) {
    if (item == Item::Prompt) return true;
    std::string prefix = api_key_prefix();
    return value.size() >= 4 && value.substr(0, prefix.size()) == prefix;
}

// The first `max` Unicode scalar values of a valid UTF-8 text.
std::string first_chars(std::string text, size_t max) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut always
        // lands on the first byte of the next character. With max 2, "aéb" is the bytes 61 C3 A9
        // 62: the count reaches 2 at C3, A9 is skipped, and 62 triggers resize(3), leaving "aé".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count == max) {
            text.resize(i);
            break;
        }
        ++count;
    }
    return text;
}

// Overwrites its text on destruction, hence also on early returns. OPENSSL_cleanse is used because
// a plain memset on memory about to be freed may be optimised away.
struct WipedString {
    std::string text;
    ~WipedString() { OPENSSL_cleanse(text.data(), text.size()); }
};

Expected<Json> store_secure_value(Item item, const std::string& value, const Expected<fs::path>& data_dir,
                                  const encryption::MachineIdFiles& ids) {
    const Texts& t = texts_of(item);
    if (!data_dir) return err(data_dir.error());
    auto created = create_dir_all(*data_dir);
    if (!created) return err("Failed to create app data directory: " + created.error());
    // Encryption comes before the lock and the write, so when it fails an already stored value
    // stays as it was.
    CV_TRY(sealed, encryption::encrypt_value(value, ids));
    fs::path file = *data_dir / t.file_name;

    // From the write to the verdict no other read, store or delete of this file can run, so a
    // mismatch below always concerns the bytes this store wrote.
    encryption::FileLock lock(file);
    auto written = encryption::write_file_atomically(file, sealed);
    if (!written) return err(std::string(t.write_failed) + written.error());
    auto back = encryption::read_whole_file(file, encryption::Utf8::NotRequired);
    if (!back) return err(std::string(t.read_back_failed) + back.error());
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(back->data()), back->size());
    auto opened = encryption::decrypt_value(bytes, ids);
    if (!opened) return err(opened.error());
    WipedString stored{std::move(opened).value()};
    // Reached only after a successful decryption; read and decryption errors have returned above.
    // On a mismatch the file is removed, so that a value differing from the input is not kept.
    if (stored.text == value) return storage_result(true, t.saved);
    (void)::unlink(file.c_str());
    return storage_result(false, t.mismatch);
}

Expected<fs::path> app_data_dir(const Invocation& inv) {
    if (!inv.app) return err("unknown path");
    return paths::app_data_dir(inv.app->config().identifier);
}

Expected<Json> grok_key_set(Invocation& inv) {
    CV_TRY(key, arg<std::string>(inv, "key"));
    WipedString wiped{std::move(key)};
    return set_value(Item::ApiKey, wiped.text, app_data_dir(inv));
}

Expected<Json> grok_key_get(Invocation& inv) { return get_value(Item::ApiKey, app_data_dir(inv)); }
Expected<Json> grok_key_delete(Invocation& inv) { return delete_value(Item::ApiKey, app_data_dir(inv)); }

Expected<Json> transcription_prompt_set(Invocation& inv) {
    CV_TRY(prompt, arg<std::string>(inv, "prompt"));
    return set_value(Item::Prompt, std::move(prompt), app_data_dir(inv));
}

Expected<Json> transcription_prompt_get(Invocation& inv) { return get_value(Item::Prompt, app_data_dir(inv)); }
Expected<Json> transcription_prompt_delete(Invocation& inv) {
    return delete_value(Item::Prompt, app_data_dir(inv));
}

}  // namespace

std::string api_key_prefix() {
    // Read anew on each call; a variable set to an empty text counts as unset, since an empty
    // prefix would match any key.
    if (const char* env = std::getenv("CORVANTA_API_KEY_PREFIX"); env && *env) return env;
    return CORVANTA_API_KEY_PREFIX_DEFAULT;
}

// Key checks run before data_dir is looked at, so a badly formed key gives a success=false result
// even when the directory is unknown.
Expected<Json> set_value(Item item, std::string value, const Expected<fs::path>& data_dir,
                         const encryption::MachineIdFiles& ids) {
    if (item == Item::ApiKey) {
        if (value.empty()) return storage_result(false, "Invalid API key provided");
        if (!accepts(Item::ApiKey, value)) {
            return storage_result(false, "Invalid Grok API key format. Key should start with \"" + api_key_prefix() + "\"");
        }
        return store_secure_value(item, value, data_dir, ids);
    }
    // A long prompt is shortened, not refused, and verification compares against the shortened
    // text: 300 characters are stored as 250 and reported as saved.
    WipedString prompt{first_chars(std::move(value), kPromptMaxChars)};
    return store_secure_value(item, prompt.text, data_dir, ids);
}

Expected<Json> get_value(Item item, const Expected<fs::path>& data_dir, const encryption::MachineIdFiles& ids) {
    const Texts& t = texts_of(item);
    if (!data_dir) return err(data_dir.error());
    auto outcome = encryption::read_secure_value(
        *data_dir / t.file_name, [item](std::string_view v) { return accepts(item, v); }, ids);
    using Kind = encryption::ReadOutcome::Kind;
    // The meaning of outcome.text depends on the kind: the value itself, or an error message.
    // Nothing stored is no error and yields a default Json; only ReadFailure gets the item's
    // prefix, and Failure passes its message on as it is.
    switch (outcome.kind) {
        case Kind::Value: return Json(std::move(outcome.text));
        case Kind::NothingStored: return Json();
        case Kind::ReadFailure: return err(std::string(t.read_failed) + outcome.text);
        case Kind::Failure: break;
    }
    return err(std::move(outcome.text));
}

Expected<Json> delete_value(Item item, const Expected<fs::path>& data_dir) {
    const Texts& t = texts_of(item);
    if (!data_dir) return err(data_dir.error());
    fs::path file = *data_dir / t.file_name;
    // Taken before the first existence check, so no store using this lock can create or replace
    // the file between the check and the unlink.
    encryption::FileLock lock(file);
    // Deleting what is not there succeeds, so the command can be repeated.
    if (!file_exists_at(file)) return storage_result(true, t.nothing_to_delete);
    if (::unlink(file.c_str()) != 0) return err(std::string(t.delete_failed) + process::os_error_text(errno));
    if (file_exists_at(file)) return storage_result(false, t.still_there);
    return storage_result(true, t.deleted);
}

}  // namespace secure_storage

namespace {

using namespace secure_storage;

constexpr CommandEntry kCommands[] = {
    {"grok_key_set", &grok_key_set, Pool::Worker},
    {"grok_key_get", &grok_key_get, Pool::Worker},
    {"grok_key_delete", &grok_key_delete, Pool::Worker},
    {"transcription_prompt_set", &transcription_prompt_set, Pool::Worker},
    {"transcription_prompt_get", &transcription_prompt_get, Pool::Worker},
    {"transcription_prompt_delete", &transcription_prompt_delete, Pool::Worker},
};

}  // namespace

std::span<const CommandEntry> secure_storage_commands() { return kCommands; }

}  // namespace corvanta
