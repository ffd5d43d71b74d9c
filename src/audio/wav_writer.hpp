// A 16-bit PCM WAV file writer with the exact 44-byte header: written at once with both lengths
// 0, the samples appended through a buffer, the lengths filled in by finalize().
//
// Threads: one owner thread at a time; no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "util/expected.hpp"
#include "util/unique_fd.hpp"

namespace corvanta::audio {

class WavWriter {
public:
    // Creates a new file: never an existing one (EEXIST) and never through a link, mode 0600.
    // On failure `errno_out` (when given) receives the errno; the text is "... (os error N)".
    static Expected<std::unique_ptr<WavWriter>> create_new(const std::filesystem::path& path, uint32_t sample_rate,
                                                           uint16_t channels, int* errno_out = nullptr);
    // Takes an open descriptor over (tests use /dev/full and the like).
    static std::unique_ptr<WavWriter> from_fd(UniqueFd fd, uint32_t sample_rate, uint16_t channels);

    // Finalises when finalize() was not called.
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Appends one sample. False when a write failed: the bytes that failed are not counted.
    bool write_sample(int16_t sample);

    // Writes 36 + data length at offset 4 and the data length at 40, flushes and closes. Fails
    // with the first write error of the file, or the error of this step.
    Expected<void> finalize();

    // Bytes of samples that reached the file.
    uint32_t data_bytes() const { return data_bytes_; }
    bool has_write_error() const { return !first_error_.empty(); }
    const std::string& first_error() const { return first_error_; }

private:
    WavWriter(UniqueFd fd, uint32_t sample_rate, uint16_t channels);
    bool flush_buffer();

    UniqueFd fd_;
    std::vector<uint8_t> buffer_;
    uint32_t data_bytes_ = 0;
    std::string first_error_;
    bool finalized_ = false;
};

inline constexpr std::size_t kWavHeaderBytes = 44;

// The 44-byte header of a 16-bit PCM file with `data_bytes` of samples.
std::array<uint8_t, kWavHeaderBytes> wav_header(uint32_t sample_rate, uint16_t channels, uint32_t data_bytes);

}  // namespace corvanta::audio
