/*
 * Runs ALSA capture and playback, each stream moving interleaved float samples between its pcm and
 * a callback on a device thread. Opening configures the pcm on the caller's thread; `play` then
 * starts `run`, which loops until a stop: capture wakes on a timer, playback on poll descriptors.
 * Between `play` and the join in the destructor, only the device thread touches `pcm_` and
 * `scratch_`, so they need no lock. An empty `pcm_` tells the loops that the device is lost and
 * must be reopened. Stopped streams can be handed to one low-priority background thread that
 * destroys them in order.
 */
#include "audio/stream.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "shell/core/log.hpp"

namespace corvanta::audio {

namespace {

constexpr std::string_view kTarget = "corvanta::audio::stream";
constexpr std::chrono::milliseconds kFirstBackoff{1000};
constexpr std::chrono::milliseconds kMaxBackoff{8000};

std::string_view direction_word(Direction d) { return d == Direction::Input ? "input" : "output"; }

// The constructor forces F32, so a stream's own configuration takes the first case. The return
// after the switch covers a value outside the enumerators.
snd_pcm_format_t to_alsa_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::F32: return SND_PCM_FORMAT_FLOAT_LE;
        case SampleFormat::I16: return SND_PCM_FORMAT_S16_LE;
        case SampleFormat::I32: return SND_PCM_FORMAT_S32_LE;
    }
    return SND_PCM_FORMAT_FLOAT_LE;
}

}  // namespace

Stream::Stream(std::string device_name, Direction direction, StreamConfig config, BufferTiming timing)
    : device_name_(std::move(device_name)), direction_(direction), config_(config), timing_(timing) {
    // The stream's own samples are always 32-bit float, whatever the device's default format.
    config_.format = SampleFormat::F32;
    // A zero or negative period takes the direction's default. With the default 8 periods, capture
    // then asks for 40000 us and a 320000 us buffer, playback for 10000 us and 80000 us.
    if (timing_.period.count() <= 0)
        timing_.period = direction == Direction::Input ? kDefaultInputPeriod : kDefaultOutputPeriod;
}

Expected<std::unique_ptr<Stream>> Stream::open_input(const Device& device, const StreamConfig& config,
                                                     InputCallback on_data, ErrorCallback on_error,
                                                     BufferTiming timing) {
    std::unique_ptr<Stream> s(new Stream(device.name(), Direction::Input, config, timing));
    // The callbacks are set before any device thread exists and are not changed afterwards, which
    // is why the thread can call them without a lock.
    s->on_input_ = std::move(on_data);
    s->on_error_ = std::move(on_error);
    CV_TRY_VOID(s->open_and_configure(true));
    return s;
}

Expected<std::unique_ptr<Stream>> Stream::open_output(const Device& device, const StreamConfig& config,
                                                      OutputCallback on_data, ErrorCallback on_error,
                                                      BufferTiming timing) {
    std::unique_ptr<Stream> s(new Stream(device.name(), Direction::Output, config, timing));
    s->on_output_ = std::move(on_data);
    s->on_error_ = std::move(on_error);
    CV_TRY_VOID(s->open_and_configure(true));
    return s;
}

// The hook in `after_last` runs in one of two places. If the device thread is still at work and
// holds no hook yet, it takes this one; otherwise the hook runs here, after the wait. Must not be
// called from a data or error callback: the wait ends only when the device thread has left its
// last callback, so the thread would wait for itself.
void Stream::stop(std::function<void()> after_last) {
    {
        // The test of `thread_done_` and the hand-over share one lock with the end of `run`, so a
        // hook is either seen by the thread or kept here, never dropped between the two.
        std::lock_guard lock(end_mutex_);
        if (after_last && thread_.joinable() && !thread_done_ && !after_last_) {
            after_last_ = std::move(after_last);
            after_last = nullptr;
        }
    }
    // The flag goes up before the eventfd is written, so a thread woken by the write finds it set.
    // The counter is never read back, so the descriptor stays readable and later waits return at
    // once too.
    stopping_.store(true);
    if (wake_fd_.get() >= 0) {
        uint64_t one = 1;
        (void)!::write(wake_fd_.get(), &one, sizeof one);
    }
    // The thread's last callback is what the stop waits for; the thread's exit and the join come
    // later, in the destructor, off the path of whoever waits for the stop. No busy wait: on a
    // busy machine the device thread is often woken onto this very CPU, and a spinning caller
    // keeps it from running.
    if (thread_.joinable()) ended_.wait(false, std::memory_order_acquire);
    if (after_last) after_last();
}

// The join comes before the pcm is dropped and closed, because the device thread uses `pcm_`
// without a lock. After an earlier `stop` the one here returns without waiting, as `ended_` stays
// true.
Stream::~Stream() {
    stop();
    if (thread_.joinable()) thread_.join();
    if (pcm_) snd_pcm_drop(pcm_.get());
    pcm_.reset();
    uint64_t xruns = xruns_.load();
    if (xruns > 0) {
        log::info(kTarget, "[audio] {} \"{}\" closed after {} {}", direction_word(direction_), device_name_, xruns,
                  direction_ == Direction::Input ? "overruns" : "underruns");
    }
}

// Negotiates the hardware parameters, then the software ones, on a local handle. Members change
// only at the very end, so a failed reopen leaves `pcm_` empty and the old sizes in place. Used
// for the first open, which logs the result, and for each reopen, which does not.
Expected<void> Stream::open_and_configure(bool log_result) {
    if (config_.channels == 0) return err("channel count 0 not supported");
    if (config_.sample_rate == 0) return err("sample rate 0 not supported");
    auto stream = direction_ == Direction::Input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
    CV_TRY(pcm, detail::open_pcm(device_name_, stream));
    CV_TRY(hw, detail::make_hw_params());
    snd_pcm_t* p = pcm.get();
    auto fail = [&](std::string_view what, int rc) {
        return err(fmt::format("{} on \"{}\": {}", what, device_name_, alsa_error_text(rc)));
    };
    // Starts from every configuration the device offers; each call below narrows that set, and a
    // negative code means that nothing is left that fits.
    int rc = snd_pcm_hw_params_any(p, hw.get());
    if (rc < 0) return fail("cannot read the hardware parameters", rc);
    if ((rc = snd_pcm_hw_params_set_access(p, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        return fail("interleaved access not supported", rc);
    if ((rc = snd_pcm_hw_params_set_format(p, hw.get(), to_alsa_format(config_.format))) < 0)
        return fail(fmt::format("sample format {} not supported", format_name(config_.format)), rc);
    if ((rc = snd_pcm_hw_params_set_channels(p, hw.get(), config_.channels)) < 0)
        return fail(fmt::format("{} channels not supported", config_.channels), rc);
    // The last argument 0 asks for exactly this rate. The period and buffer calls below take the
    // nearest value instead, so the sizes obtained have to be read back.
    if ((rc = snd_pcm_hw_params_set_rate(p, hw.get(), config_.sample_rate, 0)) < 0)
        return fail(fmt::format("sample rate {} Hz not supported", config_.sample_rate), rc);
    unsigned period_us = static_cast<unsigned>(timing_.period.count());
    int dir = 0;
    if ((rc = snd_pcm_hw_params_set_period_time_near(p, hw.get(), &period_us, &dir)) < 0)
        return fail("cannot set the period", rc);
    // At least two periods, so that one can be filled while the other is in use: with `periods` 0
    // or 1 and a period of 10000 us, the request is 20000 us.
    unsigned buffer_us = static_cast<unsigned>(timing_.period.count()) * std::max(timing_.periods, 2u);
    dir = 0;
    if ((rc = snd_pcm_hw_params_set_buffer_time_near(p, hw.get(), &buffer_us, &dir)) < 0)
        return fail("cannot set the buffer", rc);
    if ((rc = snd_pcm_hw_params(p, hw.get())) < 0) return fail("cannot apply the hardware parameters", rc);

    snd_pcm_uframes_t period = 0, buffer = 0;
    snd_pcm_hw_params_get_period_size(hw.get(), &period, &dir);
    snd_pcm_hw_params_get_buffer_size(hw.get(), &buffer);
    if (period == 0) return err(fmt::format("device \"{}\" reports a period of 0 frames", device_name_));

    detail::SwParams sw;
    {
        snd_pcm_sw_params_t* raw = nullptr;
        if ((rc = snd_pcm_sw_params_malloc(&raw)) < 0) return fail("cannot allocate software parameters", rc);
        sw.reset(raw);
    }
    if ((rc = snd_pcm_sw_params_current(p, sw.get())) < 0) return fail("cannot read software parameters", rc);
    // The pcm counts as ready only when a whole period can be moved, which matches the unit the
    // service methods work in.
    snd_pcm_sw_params_set_avail_min(p, sw.get(), period);
    // Playback begins by itself when one period has been written. Capture has no such trigger here
    // and is started by `start_pcm`.
    if (direction_ == Direction::Output) snd_pcm_sw_params_set_start_threshold(p, sw.get(), period);
    if ((rc = snd_pcm_sw_params(p, sw.get())) < 0) return fail("cannot apply software parameters", rc);

    if (log_result) {
        log::info(kTarget,
                  "[audio] {} \"{}\": requested {} ch, {} Hz, f32, period {} us, buffer {} us; obtained period {} "
                  "frames, buffer {} frames",
                  direction_word(direction_), device_name_, config_.channels, config_.sample_rate,
                  timing_.period.count(), timing_.period.count() * std::max(timing_.periods, 2u), period, buffer);
    }
    period_frames_ = period;
    buffer_frames_ = buffer;
    // One period of samples for all channels, the most a single read or write moves. Sized again
    // on each reopen, since the device may then grant another period: 480 frames of 2 channels
    // make 960 floats.
    scratch_.assign(period * config_.channels, 0.0f);
    pcm_ = std::move(pcm);
    return {};
}

// The thread stays joinable until the destructor, so a second call returns here, and a stopped
// stream cannot be started again. The eventfd is made before the thread, which reads it without a
// lock.
void Stream::play() {
    if (thread_.joinable() || stopping_.load()) return;
    if (wake_fd_.get() < 0) wake_fd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    thread_ = std::thread([this] { run(); });
}

int Stream::start_pcm() {
    if (direction_ == Direction::Input) return snd_pcm_start(pcm_.get());
    return 0;  // playback starts by itself once a period is written
}

// The flag decides, not the poll result: a timeout, a signal or a wake-up all end in the same
// check. If the eventfd could not be made, poll ignores the negative descriptor and this is a
// plain wait.
bool Stream::wait_for_stop(std::chrono::milliseconds timeout) {
    if (stopping_.load()) return true;
    pollfd pfd{wake_fd_.get(), POLLIN, 0};
    int rc = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    (void)rc;
    return stopping_.load();
}

// Leaves `pcm_` empty, which sends the loops to `reopen_with_backoff`. The pcm is closed before
// the error callback runs, on the device thread. Failed reopens do not come through here, so one
// loss gives one report.
void Stream::lose_device(int code) {
    losses_.fetch_add(1);
    if (pcm_) snd_pcm_drop(pcm_.get());
    pcm_.reset();
    if (on_error_) {
        on_error_(fmt::format("audio device \"{}\" is no longer available: {}", device_name_, alsa_error_text(code)));
    }
}

// Waits before each attempt, the first included: 1 s, 2 s, 4 s, then 8 s each time. The back-off
// is local, so the next loss begins at 1 s again. False means a stop, and `pcm_` is then empty.
bool Stream::reopen_with_backoff() {
    auto backoff = kFirstBackoff;
    while (!wait_for_stop(backoff)) {
        if (open_and_configure(false)) {
            int rc = start_pcm();
            if (rc >= 0) {
                log::info(kTarget, "[audio] {} \"{}\" reopened", direction_word(direction_), device_name_);
                return true;
            }
            // Opened but not started counts as a failed attempt; the handle is closed so that the
            // next attempt does not find the device held by this one.
            pcm_.reset();
        }
        backoff = std::min(backoff * 2, kMaxBackoff);
    }
    return false;
}

// Counts before it tries, so an xrun whose recovery fails is in the total too. The recovery of an
// xrun only prepares the pcm, hence the start afterwards, without which capture would stay silent.
bool Stream::recover(int code) {
    xruns_.fetch_add(1, std::memory_order_relaxed);
    int rc = snd_pcm_recover(pcm_.get(), code, 1);
    if (rc < 0) return false;
    return start_pcm() >= 0;
}

// -EPIPE is an xrun and -ESTRPIPE a suspend. After true the caller asks the pcm again; after false
// `pcm_` is empty and must not be used.
bool Stream::recover_or_lose(int code) {
    if ((code == -EPIPE || code == -ESTRPIPE) && recover(code)) return true;
    lose_device(code);
    return false;
}

// With a period of 1920 frames and 4000 available, a running stream delivers two buffers of 1920
// and leaves 160 for the next wake-up. The final read passes those 160 on as a shorter buffer.
bool Stream::service_input(bool whole_periods_only) {
    const auto channels = config_.channels;
    for (;;) {
        // A device that never runs dry (a null pcm) would keep this loop going for ever: a stop
        // ends it. The final read after the stop takes what is left.
        if (whole_periods_only && stopping_.load(std::memory_order_relaxed)) return true;
        // Whole periods while running, so every callback buffer has the same length.
        snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get());
        if (avail < 0) {
            if (recover_or_lose(static_cast<int>(avail))) continue;
            return false;
        }
        if (avail == 0 || (whole_periods_only && static_cast<unsigned long>(avail) < period_frames_)) return true;
        auto want = std::min<unsigned long>(static_cast<unsigned long>(avail), period_frames_);
        snd_pcm_sframes_t got = snd_pcm_readi(pcm_.get(), scratch_.data(), want);
        if (got == -EAGAIN) return true;
        if (got < 0) {
            if (recover_or_lose(static_cast<int>(got))) continue;
            return false;
        }
        if (got == 0) return true;
        // The span covers the frames really read, which can be fewer than asked for, so stale
        // samples at the end of `scratch_` are not passed on.
        if (on_input_) on_input_(std::span<const float>(scratch_.data(), static_cast<size_t>(got) * channels));
    }
}

// Fills the buffer period by period until less than one period of room is left. With periods of
// 480 frames and an empty buffer of 3840, one call asks the callback for up to 8 periods.
bool Stream::service_output() {
    const auto channels = config_.channels;
    for (;;) {
        // A device that never fills up (a null pcm) would keep this loop going for ever.
        if (stopping_.load(std::memory_order_relaxed)) return true;
        snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get());
        if (avail < 0) {
            if (recover_or_lose(static_cast<int>(avail))) continue;
            return false;
        }
        if (static_cast<unsigned long>(avail) < period_frames_) return true;
        // Clears the last period first, so whatever the callback leaves unwritten plays as silence
        // rather than as a repeat of old samples.
        std::fill(scratch_.begin(), scratch_.end(), 0.0f);
        if (on_output_) on_output_(std::span<float>(scratch_.data(), period_frames_ * channels));
        snd_pcm_sframes_t put = snd_pcm_writei(pcm_.get(), scratch_.data(), period_frames_);
        if (put == -EAGAIN) return true;
        if (put < 0) {
            if (recover_or_lose(static_cast<int>(put))) continue;
            return false;
        }
    }
}

void Stream::run() {
    // A failed start is treated as a lost device: the loop below then finds no pcm and begins with
    // the back-off.
    if (int rc = start_pcm(); rc < 0) lose_device(rc);
    if (direction_ == Direction::Input) {
        run_input_loop();
    } else {
        std::vector<pollfd> fds;
        run_loop(fds);
    }
    // What the device captured up to the stop still reaches the callback.
    if (direction_ == Direction::Input && pcm_) service_input(false);
    std::function<void()> after_last;
    {
        // Marking the end and taking the hook are one step under the lock. A `stop` that comes
        // later sees `thread_done_` and runs its own hook.
        std::lock_guard lock(end_mutex_);
        thread_done_ = true;
        after_last = std::move(after_last_);
    }
    if (after_last) after_last();
    // Set after the hook, so a `stop` that returns knows the hook has finished as well. The
    // release pairs with the acquire in `stop` and makes the callbacks' writes visible to its
    // caller.
    ended_.store(true, std::memory_order_release);
    ended_.notify_all();
}

// Capture is paced by a timer rather than by the pcm's poll descriptors: the sound server's
// plugin reports the pcm readable at every fragment it receives, several times a period, and
// each report cost a wake-up (and a lock of the plugin's mainloop) for nothing. Once a period the
// thread takes every whole period there is; the buffer holds several, so nothing overruns. A stop
// ends the wait at once.
void Stream::run_input_loop() {
    // Rounded up, so that a wait is not shorter than the period: 1024 frames at 44100 Hz last 23.2
    // ms and give 24. The minimum of 1 keeps a tiny period from turning the loop into a busy one.
    const auto period_ms = std::chrono::milliseconds(
        std::max<long long>(1, (static_cast<long long>(period_frames_) * 1000 + config_.sample_rate - 1) /
                                   config_.sample_rate));
    while (!stopping_.load()) {
        if (!pcm_) {
            if (!reopen_with_backoff()) break;
            continue;
        }
        if (wait_for_stop(period_ms)) break;
        const snd_pcm_state_t state = snd_pcm_state(pcm_.get());
        if (state == SND_PCM_STATE_DISCONNECTED) {
            lose_device(-ENODEV);
            continue;
        }
        if (state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_SUSPENDED) {
            if (!recover(state == SND_PCM_STATE_XRUN ? -EPIPE : -ESTRPIPE)) lose_device(-EPIPE);
            continue;
        }
        // The result can be ignored: a lost device has left `pcm_` empty, which the top of the
        // loop checks.
        service_input(true);
    }
}

void Stream::run_loop(std::vector<pollfd>& fds) {
    while (!stopping_.load()) {
        if (!pcm_) {
            if (!reopen_with_backoff()) break;
        }
        int count = snd_pcm_poll_descriptors_count(pcm_.get());
        if (count < 0) count = 0;
        // Built anew on each pass, because a reopened pcm may have other descriptors. The extra
        // slot is for the eventfd.
        fds.resize(static_cast<size_t>(count) + 1);
        int filled = count > 0 ? snd_pcm_poll_descriptors(pcm_.get(), fds.data(), static_cast<unsigned>(count)) : 0;
        if (filled < 0) {
            lose_device(filled);
            continue;
        }
        // Placed right after the pcm's own entries, so the first `filled` entries can go back to
        // ALSA unchanged. When the pcm offers none, the eventfd is polled alone and the one-second
        // timeout paces the output.
        fds[static_cast<size_t>(filled)] = pollfd{wake_fd_.get(), POLLIN, 0};
        int ready = ::poll(fds.data(), static_cast<nfds_t>(filled) + 1, 1000);
        if (stopping_.load()) break;
        if (ready < 0) {
            if (errno == EINTR) continue;
            lose_device(-errno);
            continue;
        }
        if (ready == 0) {
            // Nothing for a second: ask the pcm directly, which also notices a dead connection.
            snd_pcm_state_t state = snd_pcm_state(pcm_.get());
            // An xrun needs no case here: `service_output` gets it as a negative answer and
            // recovers.
            if (state == SND_PCM_STATE_DISCONNECTED) lose_device(-ENODEV);
            else service_output();
            continue;
        }
        unsigned short revents = 0;
        if (filled > 0) {
            // ALSA has to translate the raw events, since a plugin's descriptors need not signal
            // writable in the usual way.
            int rc = snd_pcm_poll_descriptors_revents(pcm_.get(), fds.data(), static_cast<unsigned>(filled), &revents);
            if (rc < 0) {
                lose_device(rc);
                continue;
            }
        }
        if (revents & (POLLERR | POLLNVAL | POLLHUP)) {
            snd_pcm_state_t state = snd_pcm_state(pcm_.get());
            if (state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_SUSPENDED) {
                if (!recover(state == SND_PCM_STATE_XRUN ? -EPIPE : -ESTRPIPE)) lose_device(-EPIPE);
                continue;
            }
            if (state == SND_PCM_STATE_DISCONNECTED || (revents & POLLNVAL)) {
                lose_device(-ENODEV);
                continue;
            }
        }
        // Errors and hang-ups not settled above go on to `service_output`, where the pcm's own
        // answer gives the code to act on.
        if (revents & (POLLOUT | POLLERR | POLLHUP)) service_output();
    }
}

namespace {

// The background closer: one thread for the process, started at the first stream it is given,
// left to the end of the process like the other helper threads (the process ends with _exit).
class Closer {
public:
    void add(std::unique_ptr<Stream> stream) {
        std::lock_guard lock(mutex_);
        if (!started_) {
            try {
                std::thread([this] { loop(); }).detach();
            } catch (const std::system_error&) {
                return;  // no thread: `stream` is closed here, as it goes out of scope
            }
            // Set only once the thread exists, so that after a failed start the next stream tries
            // again.
            started_ = true;
        }
        queue_.push_back(std::move(stream));
        ++pending_;
        wake_.notify_one();
    }

    // Counts `pending_` rather than looking at the queue, because the stream being closed has
    // already left the queue. Streams added during the wait prolong it.
    void wait_idle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return pending_ == 0; });
    }

private:
    void loop() {
        // Nice 19 for this thread alone (Linux gives each thread its own nice value).
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !queue_.empty(); });
            std::unique_ptr<Stream> stream = std::move(queue_.front());
            queue_.pop_front();
            // The close runs without the lock, so a slow one does not hold up `add`.
            lock.unlock();
            stream.reset();
            lock.lock();
            if (--pending_ == 0) idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::unique_ptr<Stream>> queue_;
    size_t pending_ = 0;  // given and not yet closed
    bool started_ = false;
};

Closer& closer() {
    // Never deleted, so the detached thread cannot outlive the mutex and the queue it uses.
    static auto* instance = new Closer();
    return *instance;
}

}  // namespace

void close_in_background(std::unique_ptr<Stream> stream) {
    if (!stream) return;
    // Stops on the caller's thread, so no callback runs once this returns; only the join and the
    // close are left to the background.
    stream->stop();
    closer().add(std::move(stream));
}

void wait_for_background_closes() { closer().wait_idle(); }

}  // namespace corvanta::audio
