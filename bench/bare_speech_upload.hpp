// The baseline of the push-to-talk benchmarks: the speech-to-text form sent with plain libcurl
// (one easy handle, a fresh connection), the WAV bytes prepared beforehand and read in place
// without a copy, the reply discarded. Returns the wall time in milliseconds.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

// The start of a page (a PageHost body) that compares with the bare upload: `pending`, when set,
// is resolved by the next "vad:transcription-result"; `bareUpload(r)` is the bare arm of round r,
// the upload asked for over the same scheme between the marks "upload#r" and "uploaded#r".
inline constexpr std::string_view kBareArmPage = R"JS(
  let pending = null;
  await ipc.listen('vad:transcription-result', () => { if (pending) { const p = pending; pending = null; p(); } });
  const bareUpload = async (r) => {
    await mark('upload#' + r);
    await fetch('ipc://localhost/__bench/upload', {method: 'POST', body: ''});
    await mark('uploaded#' + r);
  };
)JS";

inline double bare_speech_upload(const std::string& url, const std::vector<uint8_t>& wav, const std::string& token,
                                 const char* language = "en") {
    struct Cursor {
        const std::vector<uint8_t>* bytes;
        size_t offset = 0;
        static size_t read(char* buffer, size_t size, size_t n, void* arg) {
            auto* self = static_cast<Cursor*>(arg);
            size_t k = std::min(size * n, self->bytes->size() - self->offset);
            std::memcpy(buffer, self->bytes->data() + self->offset, k);
            self->offset += k;
            return k;
        }
    };
    auto discard = +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; };

    auto start = std::chrono::steady_clock::now();
    CURL* curl = curl_easy_init();
    curl_mime* mime = curl_mime_init(curl);
    curl_mimepart* part = curl_mime_addpart(mime);
    Cursor cursor{&wav};
    curl_mime_name(part, "file");
    curl_mime_data_cb(part, static_cast<curl_off_t>(wav.size()), &Cursor::read, nullptr, nullptr, &cursor);
    curl_mime_filename(part, "recording.wav");
    curl_mime_type(part, "audio/wav");
    for (auto [name, value] : {std::pair{"model", "whisper-1"}, {"response_format", "json"}, {"language", language}}) {
        part = curl_mime_addpart(mime);
        curl_mime_name(part, name);
        curl_mime_data(part, value, CURL_ZERO_TERMINATED);
    }
    std::string authorization = "Authorization: Bearer " + token;
    curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_mime_free(mime);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) std::fprintf(stderr, "bare upload failed: %s\n", curl_easy_strerror(rc));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench
