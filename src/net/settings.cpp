/*
 * Resolves the addresses, models and time-outs of the outside services and keeps one process-wide
 * copy. from_env builds a fresh value, asking the environment for each setting and falling back to
 * the compiled-in macro. service_settings stores that value when none is held yet and hands out
 * copies, while set_service_settings swaps the stored one; both work on g_settings under g_mutex.
 */
#include "net/settings.hpp"

#include <charconv>
#include <mutex>
#include <optional>

#include "net/text.hpp"

#ifndef CORVANTA_STT_URL_DEFAULT
// A macro defined by the build wins over the value here. The text macros must expand to string
// literals, the time-outs to whole milliseconds.
#define CORVANTA_STT_URL_DEFAULT ""
#endif
#ifndef CORVANTA_MODEL_BASE_URL_DEFAULT
#define CORVANTA_MODEL_BASE_URL_DEFAULT "https://huggingface.co/ggerganov/whisper.cpp"
#endif
#ifndef CORVANTA_CHAT_BASE_URL_DEFAULT
#define CORVANTA_CHAT_BASE_URL_DEFAULT "https://api.openai.com"
#endif
#ifndef CORVANTA_SUMMARY_MODEL_DEFAULT
#define CORVANTA_SUMMARY_MODEL_DEFAULT "gpt-4o-mini"
#endif
#ifndef CORVANTA_VISION_MODEL_DEFAULT
#define CORVANTA_VISION_MODEL_DEFAULT "gpt-4-vision-preview"
#endif
#ifndef CORVANTA_STT_TIMEOUT_MS_DEFAULT
#define CORVANTA_STT_TIMEOUT_MS_DEFAULT 30000
#endif
#ifndef CORVANTA_DOWNLOAD_TIMEOUT_MS_DEFAULT
#define CORVANTA_DOWNLOAD_TIMEOUT_MS_DEFAULT 300000
#endif
#ifndef CORVANTA_CHAT_CONNECT_TIMEOUT_MS_DEFAULT
#define CORVANTA_CHAT_CONNECT_TIMEOUT_MS_DEFAULT 30000
#endif
#ifndef CORVANTA_CHAT_TIMEOUT_MS_DEFAULT
#define CORVANTA_CHAT_TIMEOUT_MS_DEFAULT 300000
#endif

namespace corvanta::net {

namespace {

std::string string_setting(const char* env, const char* fallback) {
    // An empty variable counts as set, so it yields an empty string and does not bring the
    // fallback back.
    if (auto v = env_utf8(env)) return *v;
    return fallback;
}

// A positive whole number of milliseconds; anything else keeps the build setting.
std::chrono::milliseconds millis_setting(const char* env, long long fallback) {
    if (auto v = env_utf8(env)) {
        long long n = 0;
        auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
        // from_chars takes no leading space or plus sign, and the end check refuses trailing text:
        // "5000" gives 5000 ms, while "5000ms", "0", "-5" and an overflowing number use the
        // fallback.
        if (ec == std::errc() && end == v->data() + v->size() && n > 0) return std::chrono::milliseconds(n);
    }
    return std::chrono::milliseconds(fallback);
}

std::mutex g_mutex;
std::optional<ServiceSettings> g_settings;

}  // namespace

ServiceSettings ServiceSettings::from_env() {
    // max_reply_bytes and ca_file keep the struct's initial values, as no variable feeds them.
    ServiceSettings s;
    s.stt_url = string_setting("CORVANTA_STT_URL", CORVANTA_STT_URL_DEFAULT);
    s.model_base_url = string_setting("CORVANTA_MODEL_BASE_URL", CORVANTA_MODEL_BASE_URL_DEFAULT);
    s.chat_base_url = string_setting("CORVANTA_CHAT_BASE_URL", CORVANTA_CHAT_BASE_URL_DEFAULT);
    s.summary_model = string_setting("CORVANTA_SUMMARY_MODEL", CORVANTA_SUMMARY_MODEL_DEFAULT);
    s.vision_model = string_setting("CORVANTA_VISION_MODEL", CORVANTA_VISION_MODEL_DEFAULT);
    s.stt_timeout = millis_setting("CORVANTA_STT_TIMEOUT_MS", CORVANTA_STT_TIMEOUT_MS_DEFAULT);
    s.download_timeout = millis_setting("CORVANTA_DOWNLOAD_TIMEOUT_MS", CORVANTA_DOWNLOAD_TIMEOUT_MS_DEFAULT);
    s.chat_connect_timeout = millis_setting("CORVANTA_CHAT_CONNECT_TIMEOUT_MS", CORVANTA_CHAT_CONNECT_TIMEOUT_MS_DEFAULT);
    s.chat_timeout = millis_setting("CORVANTA_CHAT_TIMEOUT_MS", CORVANTA_CHAT_TIMEOUT_MS_DEFAULT);
    return s;
}

ServiceSettings service_settings() {
    std::lock_guard lock(g_mutex);
    // Building under the lock makes concurrent first callers share one reading. from_env must not
    // call service_settings, because std::mutex is not recursive.
    if (!g_settings) g_settings = ServiceSettings::from_env();
    return *g_settings;
}

void set_service_settings(ServiceSettings settings) {
    std::lock_guard lock(g_mutex);
    g_settings = std::move(settings);
}

}  // namespace corvanta::net
