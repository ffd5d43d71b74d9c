// Addresses, model names and time-outs of the outside services. Each value is a build setting
// (a CMake cache variable) that an environment variable of the same name overrides:
//
//   CORVANTA_STT_URL                 speech-to-text endpoint (empty: not configured)
//   CORVANTA_MODEL_BASE_URL          speech-model repository; "/resolve/main/ggml-<model>.bin" is appended
//   CORVANTA_CHAT_BASE_URL           chat-completions API; "/v1/chat/completions" is appended
//   CORVANTA_SUMMARY_MODEL           model of transcript summaries
//   CORVANTA_VISION_MODEL            model of screenshot analysis
//   CORVANTA_STT_TIMEOUT_MS          speech-to-text time-out (each phase of the push-to-talk upload,
//                                    the whole exchange of the other uploads)
//   CORVANTA_DOWNLOAD_TIMEOUT_MS     whole speech-model download
//   CORVANTA_CHAT_CONNECT_TIMEOUT_MS chat-completions connection set-up
//   CORVANTA_CHAT_TIMEOUT_MS         whole chat-completions exchange
//
// The environment is read once, at the first use; tests replace the values with
// set_service_settings. Thread-safe: one internal mutex, held only to copy.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace corvanta::net {

struct ServiceSettings {
    std::string stt_url;
    std::string model_base_url;
    std::string chat_base_url;
    std::string summary_model;
    std::string vision_model;
    std::chrono::milliseconds stt_timeout{30000};
    std::chrono::milliseconds download_timeout{300000};
    std::chrono::milliseconds chat_connect_timeout{30000};
    std::chrono::milliseconds chat_timeout{300000};
    // Largest reply body read into memory (the streamed model download has no cap).
    std::size_t max_reply_bytes = 16 * 1024 * 1024;
    // A PEM file of trusted certificates used instead of the system's (tests only; no setting).
    std::string ca_file;

    // The build settings with their environment overrides.
    static ServiceSettings from_env();
};

// A copy of the process-wide settings (built from the environment at the first call).
ServiceSettings service_settings();
void set_service_settings(ServiceSettings settings);

}  // namespace corvanta::net
