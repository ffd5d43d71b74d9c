/*
 * Writes 16-bit PCM samples to a WAV file through a memory buffer. The constructor writes a header
 * with a data size of 0, samples are appended after it, and finalizing patches in the real sizes
 * and closes the descriptor. The running byte count covers only data that reached the file, so the
 * patched sizes match it even after a failed write. The first write error is kept and reported at
 * the end.
 */
#include "audio/wav_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "util/process.hpp"

namespace corvanta::audio {

namespace {

// 65536 bytes hold 32768 samples, about 0.68 s of mono at 48000 Hz between writes.
constexpr size_t kBufferBytes = 64 * 1024;

// Little-endian fields at `at`; each returns the position after the field.
uint8_t* put_u16(uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v & 0xff);
    at[1] = static_cast<uint8_t>(v >> 8);
    return at + 2;
}

// Lowest byte first: 44100 (0xAC44) becomes 44 AC 00 00.
uint8_t* put_u32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xff);
    return at + 4;
}

// The array of five is four letters plus the terminating zero, which is not written.
uint8_t* put_tag(uint8_t* at, const char (&tag)[5]) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(tag[i]);
    return at + 4;
}

// Writes all of `data` at `offset` (or at the current position when offset < 0); 0 or an errno.
int write_fully(int fd, const uint8_t* data, size_t size, off_t offset) {
    while (size > 0) {
        ssize_t n = offset >= 0 ? ::pwrite(fd, data, size, offset) : ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Without this, a call that makes no progress would loop forever.
        if (n == 0) return EIO;
        data += n;
        size -= static_cast<size_t>(n);
        if (offset >= 0) offset += n;
    }
    return 0;
}

}  // namespace

// For 48000 Hz mono the block align is 2 and the byte rate 96000. The RIFF size is the data size
// plus 36: the 44 header bytes less the 8 of the RIFF tag and the size field itself.
std::array<uint8_t, kWavHeaderBytes> wav_header(uint32_t sample_rate, uint16_t channels, uint32_t data_bytes) {
    std::array<uint8_t, kWavHeaderBytes> header{};
    const uint16_t block_align = static_cast<uint16_t>(channels * 2);
    uint8_t* at = header.data();
    at = put_tag(at, "RIFF");
    at = put_u32(at, data_bytes + 36);
    at = put_tag(at, "WAVE");
    at = put_tag(at, "fmt ");
    at = put_u32(at, 16);
    at = put_u16(at, 1);  // integer PCM
    at = put_u16(at, channels);
    at = put_u32(at, sample_rate);
    at = put_u32(at, sample_rate * block_align);  // byte rate
    at = put_u16(at, block_align);
    at = put_u16(at, 16);  // bits per sample
    at = put_tag(at, "data");
    put_u32(at, data_bytes);
    return header;
}

WavWriter::WavWriter(UniqueFd fd, uint32_t sample_rate, uint16_t channels) : fd_(std::move(fd)) {
    buffer_.reserve(kBufferBytes);
    auto header = wav_header(sample_rate, channels, 0);
    if (int e = write_fully(fd_.get(), header.data(), header.size(), -1); e != 0)
        first_error_ = process::os_error_text(e);
}

Expected<std::unique_ptr<WavWriter>> WavWriter::create_new(const std::filesystem::path& path, uint32_t sample_rate,
                                                           uint16_t channels, int* errno_out) {
    // O_EXCL makes an existing path fail instead of being overwritten; mode 0600 limits access to
    // the owner.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        // Saved at once, since later calls may change errno.
        int e = errno;
        if (errno_out) *errno_out = e;
        return err(process::os_error_text(e));
    }
    std::unique_ptr<WavWriter> writer(new WavWriter(std::move(fd), sample_rate, channels));
    if (writer->has_write_error()) {
        std::string text = writer->first_error();
        if (errno_out) *errno_out = EIO;
        return err(text);
    }
    return writer;
}

// The descriptor must be seekable and stand at offset 0, because finalize patches absolute
// offsets. A failed header write is not reported here but stays in the writer as its first error.
std::unique_ptr<WavWriter> WavWriter::from_fd(UniqueFd fd, uint32_t sample_rate, uint16_t channels) {
    return std::unique_ptr<WavWriter>(new WavWriter(std::move(fd), sample_rate, channels));
}

WavWriter::~WavWriter() {
    // The result is dropped here, so a caller that needs to know of errors must call finalize
    // itself.
    if (!finalized_) (void)finalize();
}

bool WavWriter::flush_buffer() {
    if (buffer_.empty()) return true;
    size_t size = buffer_.size();
    // Count only what reached the file; a short write leaves the rest uncounted.
    const uint8_t* data = buffer_.data();
    size_t left = size;
    int error = 0;
    while (left > 0) {
        ssize_t n = ::write(fd_.get(), data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (n == 0) {
            error = EIO;
            break;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    // Clearing the lowest bit rounds down to an even count: 4097 bytes written count as 4096.
    size_t written = (size - left) & ~static_cast<size_t>(1);  // whole samples only
    data_bytes_ += static_cast<uint32_t>(written);
    buffer_.clear();
    if (error != 0) {
        if (first_error_.empty()) first_error_ = process::os_error_text(error);
        return false;
    }
    return true;
}

// True may mean only that the sample is buffered; a write error shows up at the flush that hits
// it. The size check includes buffered bytes, so the data size plus 36 always fits in 32 bits.
bool WavWriter::write_sample(int16_t sample) {
    if (finalized_) return false;
    // A RIFF file cannot describe more than 4 GiB.
    if (static_cast<uint64_t>(data_bytes_) + buffer_.size() + 2 > std::numeric_limits<uint32_t>::max() - 36) {
        if (first_error_.empty()) first_error_ = "WAV file size limit reached";
        return false;
    }
    auto u = static_cast<uint16_t>(sample);
    buffer_.push_back(static_cast<uint8_t>(u & 0xff));
    buffer_.push_back(static_cast<uint8_t>(u >> 8));
    if (buffer_.size() >= kBufferBytes) return flush_buffer();
    return true;
}

Expected<void> WavWriter::finalize() {
    if (finalized_) return {};
    // Set before the work, so a second call or the destructor neither patches nor closes again;
    // such a call returns success whatever the first one gave.
    finalized_ = true;
    flush_buffer();
    std::array<uint8_t, 4> riff, data;
    put_u32(riff.data(), data_bytes_ + 36);
    put_u32(data.data(), data_bytes_);
    std::string step_error;
    // Offset 4 holds the RIFF size and offset 40 the data size.
    if (int e = write_fully(fd_.get(), riff.data(), riff.size(), 4); e != 0) step_error = process::os_error_text(e);
    if (step_error.empty()) {
        if (int e = write_fully(fd_.get(), data.data(), data.size(), 40); e != 0)
            step_error = process::os_error_text(e);
    }
    // Closed here rather than by the owner, so that a failed close is reported.
    if (::close(fd_.release()) != 0 && step_error.empty() && errno != EINTR)
        step_error = process::os_error_text(errno);
    // An earlier write error takes precedence over one from patching or closing.
    if (!first_error_.empty()) return err(first_error_);
    if (!step_error.empty()) return err(step_error);
    return {};
}

}  // namespace corvanta::audio
