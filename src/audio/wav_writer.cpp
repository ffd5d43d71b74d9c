/*
 * Writes 16-bit PCM samples to a WAV file whose lengths are known only at the end. The constructor
 * writes a header with a data length of 0, samples collect in a buffer that goes out when full,
 * and `finalize` flushes the rest and overwrites the two length fields in place. Errors are kept
 * rather than thrown: the first one stays in `first_error_` and decides the result of `finalize`.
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

// Holds 32768 samples, so that many calls of `write_sample` share one system call.
constexpr size_t kBufferBytes = 64 * 1024;
constexpr size_t kHeaderBytes = 44;

// Low byte first, as RIFF requires, whatever the byte order of the machine: 0x1234 is stored as 34
// 12.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xff));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xff));
}

void put_tag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

// Writes all of `data` at `offset` (or at the current position when offset < 0); 0 or an errno.
int write_fully(int fd, const uint8_t* data, size_t size, off_t offset) {
    while (size > 0) {
        ssize_t n = offset >= 0 ? ::pwrite(fd, data, size, offset) : ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // No progress is turned into an error, as the loop would otherwise never end.
        if (n == 0) return EIO;
        data += n;
        size -= static_cast<size_t>(n);
        if (offset >= 0) offset += n;
    }
    return 0;
}

}  // namespace

// The RIFF length leaves out its own 8 leading bytes, so it is the data plus 36 of the 44 header
// bytes. For 2 channels at 48000 Hz, a frame takes 4 bytes and a second 192000.
std::vector<uint8_t> wav_header(uint32_t sample_rate, uint16_t channels, uint32_t data_bytes) {
    std::vector<uint8_t> h;
    h.reserve(kHeaderBytes);
    const uint16_t block_align = static_cast<uint16_t>(channels * 2);
    put_tag(h, "RIFF");
    put_u32(h, data_bytes + 36);
    put_tag(h, "WAVE");
    put_tag(h, "fmt ");
    put_u32(h, 16);
    put_u16(h, 1);
    put_u16(h, channels);
    put_u32(h, sample_rate);
    put_u32(h, sample_rate * block_align);
    put_u16(h, block_align);
    put_u16(h, 16);
    put_tag(h, "data");
    put_u32(h, data_bytes);
    return h;
}

// The header goes to the descriptor's current position, while `finalize` patches offsets 4 and 40
// of the file, so the descriptor must stand at the start. A failure is only recorded; `create_new`
// turns it into an error, `from_fd` leaves it to `has_write_error`.
WavWriter::WavWriter(UniqueFd fd, uint32_t sample_rate, uint16_t channels) : fd_(std::move(fd)) {
    buffer_.reserve(kBufferBytes);
    auto header = wav_header(sample_rate, channels, 0);
    if (int e = write_fully(fd_.get(), header.data(), header.size(), -1); e != 0)
        first_error_ = process::os_error_text(e);
}

Expected<std::unique_ptr<WavWriter>> WavWriter::create_new(const std::filesystem::path& path, uint32_t sample_rate,
                                                           uint16_t channels, int* errno_out) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        // Saved at once, because later calls may change errno.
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

std::unique_ptr<WavWriter> WavWriter::from_fd(UniqueFd fd, uint32_t sample_rate, uint16_t channels) {
    return std::unique_ptr<WavWriter>(new WavWriter(std::move(fd), sample_rate, channels));
}

// An error found here is lost; whoever needs the result must call `finalize`.
WavWriter::~WavWriter() {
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
    // If 1001 bytes reach the file before an error, 1000 are counted, so the length in the header
    // never ends inside a sample.
    size_t written = (size - left) & ~static_cast<size_t>(1);  // whole samples only
    data_bytes_ += static_cast<uint32_t>(written);
    // Cleared after a failure too: the unwritten bytes are dropped, not tried again.
    buffer_.clear();
    if (error != 0) {
        if (first_error_.empty()) first_error_ = process::os_error_text(error);
        return false;
    }
    return true;
}

// True usually means only that the sample is buffered; a failing disk shows up at the flush that
// fills the buffer, or in `finalize`.
bool WavWriter::write_sample(int16_t sample) {
    // Buffered bytes count towards the limit as well, so `data_bytes_ + 36` cannot overflow 32
    // bits in `finalize`. Reaching the limit sets `first_error_`, and `finalize` then reports it.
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
    // Set before the work, so the destructor does not repeat it on a closed descriptor. A second
    // call returns success at once, so the outcome has to be taken from the first.
    finalized_ = true;
    // Must come before the lengths are built, as it raises `data_bytes_`. Its result is not needed
    // here, since a failure stays in `first_error_`.
    flush_buffer();
    std::vector<uint8_t> riff, data;
    put_u32(riff, data_bytes_ + 36);
    put_u32(data, data_bytes_);
    std::string step_error;
    // The lengths are patched even after a failed sample write, so the header describes the
    // samples that were counted.
    if (int e = write_fully(fd_.get(), riff.data(), riff.size(), 4); e != 0) step_error = process::os_error_text(e);
    if (step_error.empty()) {
        if (int e = write_fully(fd_.get(), data.data(), data.size(), 40); e != 0)
            step_error = process::os_error_text(e);
    }
    // Closed here rather than by the owner, so that a failed close is reported.
    if (::close(fd_.release()) != 0 && step_error.empty() && errno != EINTR)
        step_error = process::os_error_text(errno);
    // An earlier write error wins over one from this step, as it came first.
    if (!first_error_.empty()) return err(first_error_);
    if (!step_error.empty()) return err(step_error);
    return {};
}

}  // namespace corvanta::audio
