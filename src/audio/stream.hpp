// Input and output streams over raw ALSA, each on its own device thread.
//
// Threads: `open_*`, `play` and the destructor are called by the owner (any one thread at a
// time). The data and error callbacks run on the stream's device thread, which waits in poll()
// on an eventfd, with the pcm's descriptors for output and a timeout of one period for input, so
// dropping the stream returns at once even when the sound server stalls. No lock of the system's own is taken here; the callbacks must not block
// for long.
//
// Errors: an xrun (EPIPE) or a suspend is recovered and counted, never reported. A device that
// goes away (any other error) is reported once through the error callback, closed, and reopened
// with the same configuration after a back-off of 1 s, doubling to 8 s; reopen failures of the
// same episode are not reported again, so a dead device never floods the log.
//
// Each stream logs once what it asked for and what the device gave (target "corvanta::audio::stream"),
// and when it closes the number of xruns, if any.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/alsa_handles.hpp"
#include "audio/device.hpp"
#include "util/expected.hpp"
#include "util/unique_fd.hpp"

namespace corvanta::audio {

// Interleaved samples of one buffer, as the device delivered them.
using InputCallback = std::function<void(std::span<const float> interleaved)>;
// Fill every sample of the buffer (interleaved).
using OutputCallback = std::function<void(std::span<float> interleaved)>;
// The description of a stream error.
using ErrorCallback = std::function<void(const std::string& error)>;

// Buffer timing. The defaults are the layer's "default buffer size": capture wakes every 40 ms
// (each wake-up of the sound server's client thread costs CPU, and a stop does not wait for a
// period), playback every 10 ms so that a tone starts without a noticeable delay.
struct BufferTiming {
    std::chrono::microseconds period{0};  // 0: the default of the direction
    unsigned periods = 8;
};
inline constexpr std::chrono::microseconds kDefaultInputPeriod{40000};
inline constexpr std::chrono::microseconds kDefaultOutputPeriod{10000};

class Stream {
public:
    // Opens and configures the pcm (32-bit float, interleaved); the device thread starts at play().
    static Expected<std::unique_ptr<Stream>> open_input(const Device& device, const StreamConfig& config,
                                                        InputCallback on_data, ErrorCallback on_error,
                                                        BufferTiming timing = {});
    static Expected<std::unique_ptr<Stream>> open_output(const Device& device, const StreamConfig& config,
                                                         OutputCallback on_data, ErrorCallback on_error,
                                                         BufferTiming timing = {});

    // Stops the device thread (it returns within a period) and closes the pcm.
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Starts the device thread; later calls do nothing.
    void play();

    // Ends the device thread's work (no callback runs after it returns; the thread itself is
    // joined by the destructor) and keeps the pcm open until the stream is destroyed; later calls
    // do nothing. The destructor stops first.
    // `after_last` runs once, right after the last callback: on the device thread when one runs
    // (so whoever consumes the data hears of its end without waiting for this call to return),
    // else here. It must not block and must not touch the stream.
    void stop(std::function<void()> after_last = {});

    const StreamConfig& config() const { return config_; }
    const std::string& device_name() const { return device_name_; }
    // Overruns and underruns recovered so far.
    uint64_t xrun_count() const { return xruns_.load(std::memory_order_relaxed); }
    // Times the device went away.
    uint64_t loss_count() const { return losses_.load(std::memory_order_relaxed); }

private:
    Stream(std::string device_name, Direction direction, StreamConfig config, BufferTiming timing);

    Expected<void> open_and_configure(bool log_result);
    void run();
    void run_input_loop();
    // The output loop, paced by the pcm's poll descriptors.
    void run_loop(std::vector<struct pollfd>& fds);
    // Moves the pcm through one ready period; false when the device is lost.
    // With `whole_periods_only`, fewer frames than a period wait for the next wake-up (the final
    // read at the stop takes them too).
    bool service_input(bool whole_periods_only);
    bool service_output();
    bool recover(int code);
    void lose_device(int code);
    // A negative answer of the pcm: an xrun or a suspend is recovered (true, go on); anything
    // else, or a failed recovery, loses the device (false).
    bool recover_or_lose(int code);
    // Waits up to `timeout` for a stop; true when stopping.
    bool wait_for_stop(std::chrono::milliseconds timeout);
    bool reopen_with_backoff();
    int start_pcm();

    std::string device_name_;
    Direction direction_;
    StreamConfig config_;
    BufferTiming timing_;
    InputCallback on_input_;
    OutputCallback on_output_;
    ErrorCallback on_error_;

    detail::PcmHandle pcm_;
    unsigned long period_frames_ = 0;
    unsigned long buffer_frames_ = 0;
    std::vector<float> scratch_;

    UniqueFd wake_fd_;
    std::thread thread_;
    std::mutex end_mutex_;              // guards the two below
    std::function<void()> after_last_;  // for the device thread to run after its last callback
    bool thread_done_ = false;          // the device thread will run no callback or hook any more
    std::atomic<bool> stopping_{false};
    std::atomic<bool> ended_{false};  // the device thread has run its last callback
    std::atomic<uint64_t> xruns_{0};
    std::atomic<uint64_t> losses_{0};
};

// Closes a stopped stream on a thread of its own that runs at the lowest priority, so that the
// close (which ends the sound server connection and unmaps its memory, a millisecond or more)
// does not compete with what the caller hands on right after the stop. Streams are closed in the
// order given. Callable from any thread.
void close_in_background(std::unique_ptr<Stream> stream);

// Returns once every stream handed to `close_in_background` so far is closed: before a device is
// opened again, so that the old stream never holds it then.
void wait_for_background_closes();

}  // namespace corvanta::audio
