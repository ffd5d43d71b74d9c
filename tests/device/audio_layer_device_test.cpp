// The ALSA layer against the test PulseAudio: hints, the default configuration, streams that
// deliver and stop promptly, and a sound server that dies and comes back.
#include <gtest/gtest.h>

#include <fstream>

#include <signal.h>

#include <atomic>
#include <mutex>

#include "../unit/audio_support.hpp"
#include "audio/device.hpp"
#include "audio/stream.hpp"
#include "device_support.hpp"

using namespace corvanta;
using namespace corvanta::testing;
using namespace std::chrono_literals;

// A name that is missing from the hints gets the position one past the last name, so presence,
// order and absence are all checked by comparing positions.
TEST(AudioLayerDevice, HintsListTheDefaultAndTheHarnessMonitorInAlsaOrder) {
    REQUIRE_TEST_PULSE();
    auto devices = audio::input_devices();
    ASSERT_TRUE(devices) << devices.error();
    std::vector<std::string> names;
    for (auto& d : *devices) names.push_back(d.name());
    // Gives the index of the first match, or names.size() when there is none: with {"default",
    // "vsink_monitor"}, "default" is 0, "vsink_monitor" is 1 and "null" is 2, the size.
    auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    // Both names must be present before their order is compared: a missing "vsink_monitor" would
    // sit at names.size() and pass the order check.
    ASSERT_LT(pos("default"), static_cast<long>(names.size()));
    ASSERT_LT(pos("vsink_monitor"), static_cast<long>(names.size()));
    EXPECT_LT(pos("default"), pos("vsink_monitor")) << "the order of the configuration files";
    EXPECT_EQ(pos("null"), static_cast<long>(names.size())) << "null is left out";
}

// Counts samples, not frames: two channels at 44100 Hz give 88200 samples per second.
TEST(AudioLayerDevice, TheDefaultInputDeliversAtItsRateAndStopsWithinAPeriod) {
    REQUIRE_TEST_PULSE();
    auto device = audio::default_device();
    auto config = device.default_config(audio::Direction::Input);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->channels, 2);
    EXPECT_EQ(config->sample_rate, 44100u);
    // Set up before the stream is opened, because the line it looks for is logged during the
    // opening.
    LogCapture logs;
    // Written on the device thread and read here, hence atomic. The counters are declared before
    // the stream, so an early return from a failed assertion destroys the stream, and with it the
    // callbacks that refer to them, first.
    std::atomic<size_t> samples{0};
    std::atomic<int> errors{0};
    auto stream = audio::Stream::open_input(
        device, *config, [&](std::span<const float> b) { samples += b.size(); }, [&](const std::string&) { ++errors; });
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_TRUE(logs.contains("[audio] input \"default\": requested 2 ch, 44100 Hz, f32"));
    (*stream)->play();
    // Waits for the first samples so that the start-up delay of the device does not lower the
    // measured rate.
    ASSERT_TRUE(wait_until([&] { return samples.load() > 0; })) << "no input arrived";
    // The rate over a measured stretch of time, however long the test thread was away.
    size_t before = samples.load();
    auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1000ms);
    size_t after = samples.load();
    // Divides by the time that really passed, not by the nominal second: if the sleep lasts 1.3 s,
    // about 114660 samples arrive and the quotient is still 88200.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    // The 15 % tolerance accepts 74970 to 101430 samples per second, which leaves room for samples
    // arriving in whole buffers at either end of the stretch.
    EXPECT_NEAR(static_cast<double>(after - before) / seconds, 88200.0, 88200.0 * 0.15);
    auto t0 = std::chrono::steady_clock::now();
    stream->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    // Read after the stream is destroyed, so an error reported during the shutdown would count
    // too.
    EXPECT_EQ(errors.load(), 0);
}

// A stop returns once the device thread has run its last callback (the final read of what was
// captured up to the stop); the thread itself is joined later, by the destructor, and runs no
// callback in between. A second stop does nothing.
TEST(AudioLayerDevice, AStopReturnsAfterTheLastCallbackAndTheThreadEndsWithTheStream) {
    REQUIRE_TEST_PULSE();
    auto device = audio::default_device();
    auto config = device.default_config(audio::Direction::Input);
    ASSERT_TRUE(config) << config.error();
    std::atomic<size_t> calls{0};
    // True only while the callback body runs; seeing it true after the stop would mean that the
    // stop returned in the middle of a callback.
    std::atomic<bool> inside{false};
    auto stream = audio::Stream::open_input(
        device, *config,
        [&](std::span<const float>) {
            inside = true;
            ++calls;
            inside = false;
        },
        [](const std::string&) {});
    ASSERT_TRUE(stream) << stream.error();
    (*stream)->play();
    // The deadline turns a device that delivers nothing into a failed assertion below instead of
    // an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (calls.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_GE(calls.load(), 2u);
    (*stream)->stop();
    EXPECT_FALSE(inside.load()) << "no callback is still running when the stop returns";
    // Taken between the two stops: the first may still run a final callback, while one run by the
    // second stop or before the join would raise the count above this value.
    const size_t at_stop = calls.load();
    (*stream)->stop();
    stream->reset();  // joins the device thread
    EXPECT_EQ(calls.load(), at_stop) << "no callback ran after the stop";
}

// The hook given to the stop runs once, on the device thread, after its last callback and
// before the stop returns; a later stop, or a stream whose thread never ran, runs its hook on
// the caller's thread.
TEST(AudioLayerDevice, TheStopHookRunsOnceOnTheDeviceThreadAfterTheLastCallback) {
    REQUIRE_TEST_PULSE();
    auto device = audio::default_device();
    auto config = device.default_config(audio::Direction::Input);
    ASSERT_TRUE(config) << config.error();
    std::atomic<size_t> calls{0};
    // Starts as the id that stands for no thread, so it cannot match the hook's thread unless a
    // callback has stored the real one.
    std::atomic<std::thread::id> device_thread{};
    auto stream = audio::Stream::open_input(
        device, *config,
        [&](std::span<const float>) {
            device_thread = std::this_thread::get_id();
            ++calls;
        },
        [](const std::string&) {});
    ASSERT_TRUE(stream) << stream.error();
    (*stream)->play();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (calls.load() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_GE(calls.load(), 1u);

    // Plain variables are enough because the stop waits for the hook, so the two threads do not
    // use them at the same time. A stop that returned earlier would turn these reads into a data
    // race.
    int runs = 0;
    size_t calls_at_hook = 0;
    std::thread::id hook_thread{};
    (*stream)->stop([&] {
        ++runs;
        calls_at_hook = calls.load();
        hook_thread = std::this_thread::get_id();
    });
    EXPECT_EQ(runs, 1) << "the hook has run when the stop returns";
    EXPECT_EQ(calls_at_hook, calls.load()) << "no callback after the hook";
    EXPECT_EQ(hook_thread, device_thread.load());

    std::thread::id later_thread{};
    (*stream)->stop([&] { later_thread = std::this_thread::get_id(); });
    EXPECT_EQ(later_thread, std::this_thread::get_id());
    stream->reset();
    // Neither the second stop nor the destructor may run the first hook again.
    EXPECT_EQ(runs, 1);

    auto idle = audio::Stream::open_input(device, *config, [](std::span<const float>) {}, [](const std::string&) {});
    ASSERT_TRUE(idle) << idle.error();
    std::thread::id idle_thread{};
    (*idle)->stop([&] { idle_thread = std::this_thread::get_id(); });
    EXPECT_EQ(idle_thread, std::this_thread::get_id()) << "never played: the hook runs at once";
}

// A stream handed to the background closer is stopped at once and destroyed by the time the
// wait for background closes returns (its callbacks, and what they hold, are gone).
TEST(AudioLayerDevice, ABackgroundCloseHasEndedWhenTheWaitReturns) {
    REQUIRE_TEST_PULSE();
    auto device = audio::default_device();
    auto config = device.default_config(audio::Direction::Input);
    ASSERT_TRUE(config) << config.error();
    for (int round = 0; round < 3; ++round) {
        // The callback's copy of this pointer serves as a marker for the stream's lifetime: the
        // weak pointer expires once the last copy of the callback is destroyed.
        auto held = std::make_shared<int>(round);
        std::weak_ptr<int> watch = held;
        std::atomic<size_t> calls{0};
        auto stream = audio::Stream::open_input(
            device, *config, [held, &calls](std::span<const float>) { ++calls; }, [](const std::string&) {});
        ASSERT_TRUE(stream) << stream.error();
        // Drops the test's own reference. Without this the weak pointer could not expire, however
        // completely the stream was closed.
        held.reset();
        (*stream)->play();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (calls.load() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        audio::close_in_background(std::move(*stream));
        // Read after the hand-over has returned, so a last callback during the stop is allowed and
        // a later one is not.
        const size_t at_handover = calls.load();
        // Has to return before the round ends, since the callback refers to this round's counter
        // on the stack.
        audio::wait_for_background_closes();
        EXPECT_TRUE(watch.expired()) << "round " << round;
        EXPECT_EQ(calls.load(), at_handover) << "no callback after the hand-over";
    }
}

// Checks that the device keeps asking for buffers, by the number of callbacks; the content is
// silence and is not inspected.
TEST(AudioLayerDevice, AnOutputStreamPlaysWhatItsCallbackWrites) {
    REQUIRE_TEST_PULSE();
    auto device = audio::default_device();
    auto config = device.default_config(audio::Direction::Output);
    ASSERT_TRUE(config) << config.error();
    std::atomic<size_t> calls{0};
    auto stream = audio::Stream::open_output(
        device, *config, [&](std::span<float> out) {
            ++calls;
            for (auto& s : out) s = 0.0f;
        },
        [](const std::string&) {});
    ASSERT_TRUE(stream) << stream.error();
    (*stream)->play();
    EXPECT_TRUE(wait_until([&] { return calls.load() > 10u; })) << calls.load();
    stream->reset();
}

TEST(AudioLayerDevice, AnUnsupportedRequestFailsToBuild) {
    REQUIRE_TEST_PULSE();
    audio::StreamConfig config;
    config.channels = 64;  // the pulse plugin offers at most 32
    config.sample_rate = 48000;
    auto stream = audio::Stream::open_input(audio::default_device(), config, [](std::span<const float>) {},
                                            [](const std::string&) {});
    // Opening reports the refusal as an error value, and the text must name the channel count, so
    // a failure for another reason does not pass.
    ASSERT_FALSE(stream);
    EXPECT_NE(stream.error().find("64 channels not supported"), std::string::npos) << stream.error();
}

TEST(AudioLayerDevice, AnUnderrunIsRecoveredAndCountedWithoutAnError) {
    REQUIRE_TEST_PULSE();
    // The callback stalls when this reaches exactly 20, so the stall happens once and the later
    // buffers show the recovery.
    std::atomic<int> calls{0};
    std::atomic<int> errors{0};
    audio::StreamConfig config{2, 48000};
    auto stream = audio::Stream::open_output(
        audio::Device("underrun_test"), config,
        [&](std::span<float> out) {
            // One buffer stalls the device thread far beyond the buffer's length.
            if (++calls == 20) std::this_thread::sleep_for(1000ms);
            std::fill(out.begin(), out.end(), 0.0f);
        },
        [&](const std::string&) { ++errors; });
    ASSERT_TRUE(stream) << stream.error();
    (*stream)->play();
    // The count is already 20 while the callback sleeps; 21 can be reached only after it has
    // returned and been called again.
    ASSERT_TRUE(wait_until([&] { return calls.load() > 20; })) << "the stalled buffer never returned";
    int before = calls.load();
    // Counts from the value just read: if that is 21, the count must reach 42.
    EXPECT_TRUE(wait_until([&] { return calls.load() > before + 20; })) << "playback goes on after the underrun";
    // A lower bound, because a busy machine may cause further underruns besides the forced one.
    EXPECT_GE((*stream)->xrun_count(), 1u);
    EXPECT_EQ(errors.load(), 0);
    // An underrun is not a lost device, so it must not show in this count.
    EXPECT_EQ((*stream)->loss_count(), 0u);
}

namespace {

// A second PulseAudio of the test's own, which it can kill and start again on the same socket.
class OwnPulse {
public:
    explicit OwnPulse(const fs::path& dir) : dir_(dir), socket_(dir / "native") {
        // Also creates `dir` itself, which must exist before the configuration file can be written
        // into it.
        fs::create_directories(dir / "home");
        fs::create_directories(dir / "run");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // start() hands it to the server. The null sink's monitor as default source supplies input
        // without any sound hardware.
        std::ofstream(dir / "own.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                      << socket_.string() << "\n"
                                      << "load-module module-null-sink sink_name=own rate=48000 channels=1\n"
                                      << "set-default-source own.monitor\n";
    }
    ~OwnPulse() { stop(); }
    std::string server() const { return "unix:" + socket_.string(); }
    // Returns true once the server answers a client, so the caller can connect at once. It can be
    // called again after stop(), with the same socket and configuration.
    bool start() {
        process::SpawnOptions options;
        // Nobody reads the server's output here, and a full pipe would block it; its log goes to a
        // file instead.
        options.pipe_stdout = false;
        options.pipe_stderr = false;
        // No session bus: the harness's server already owns the sound server's bus name there.
        options.extra_env = {"HOME=" + (dir_ / "home").string(), "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                             "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"};
        // Staying in the foreground keeps the server our direct child, so that stop() kills and
        // waits for the right process. It is also told not to exit when idle.
        auto child = process::Child::spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                            "--use-pid-file=0", "--log-target=file:" + (dir_ / "pa.log").string(),
                                            "-F", (dir_ / "own.pa").string()},
                                           options);
        if (!child) return false;
        child_ = std::move(child).value();
        // A loaded machine (the whole suite runs in parallel) can take a while to start a server.
        for (int i = 0; i < 300; ++i) {
            process::RunOptions run;
            // Points the probe at this server; on the first start the test process itself still
            // names the harness's.
            run.extra_env = {"PULSE_SERVER=" + server()};
            // Bounds each probe, so a server that accepts the connection but does not answer costs
            // one attempt and not the whole test.
            run.timeout = 5s;
            auto out = process::run({"pactl", "info"}, run);
            if (out && out->status.success()) return true;
            if (child_->try_wait()) break;  // the server ended: say why below
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "the second sound server did not come up; its log:\n" << test_support::read_file(dir_ / "pa.log");
        return false;
    }
    // Waits for the process to end, so the old server is gone before another start uses the
    // socket. A repeated call, such as the destructor's, finds no child and does nothing.
    void stop() {
        if (child_) {
            (void)child_->kill();
            child_->wait();
            child_.reset();
        }
    }

private:
    fs::path dir_;
    fs::path socket_;
    std::unique_ptr<process::Child> child_;
};

}  // namespace

TEST(AudioLayerDevice, AVanishedServerIsReportedOnceAndTheStreamComesBack) {
    REQUIRE_TEST_PULSE();
    fs::path dir = scratch_dir("own-pulse");
    OwnPulse pulse(dir);
    ASSERT_TRUE(pulse.start());
    // The pulse plugin reads PULSE_SERVER whenever it opens, the reopen included.
    std::string harness_server = std::getenv("PULSE_SERVER");
    ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);

    // Guards `errors`, which the device thread appends to while the test reads it.
    std::mutex mutex;
    std::vector<std::string> errors;
    std::atomic<size_t> samples{0};
    audio::StreamConfig config{1, 48000};
    LogCapture logs;
    auto stream = audio::Stream::open_input(
        audio::Device("pulse"), config, [&](std::span<const float> b) { samples += b.size(); },
        [&](const std::string& e) {
            std::lock_guard lock(mutex);
            errors.push_back(e);
        });
    ASSERT_TRUE(stream) << stream.error();
    (*stream)->play();
    // Counts from the moment of the call, so samples from before the outage do not satisfy the
    // later wait. At 48000 Hz mono, 4800 samples are 100 ms of sound.
    auto wait_for_samples = [&](size_t more, std::chrono::milliseconds limit) {
        size_t start = samples.load();
        auto until = std::chrono::steady_clock::now() + limit;
        while (samples.load() < start + more && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        return samples.load() >= start + more;
    };
    EXPECT_TRUE(wait_for_samples(4800, 5000ms));

    pulse.stop();
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard hold(mutex);
        return !errors.empty();
    })) << "the loss was never reported";
    std::this_thread::sleep_for(4500ms);  // room for several reopen attempts (1 s, then 2 s)
    {
        // The lock ends with this block, before the server is started again, so the error callback
        // is not held up during the reopening.
        std::lock_guard lock(mutex);
        ASSERT_EQ(errors.size(), 1u) << "reported once, not once per retry";
        EXPECT_NE(errors[0].find("audio device \"pulse\" is no longer available"), std::string::npos) << errors[0];
    }
    // One outage counts as one loss, whatever the number of failed attempts to reopen.
    EXPECT_EQ((*stream)->loss_count(), 1u);

    ASSERT_TRUE(pulse.start());
    // The limit is longer than the first one because it must also cover the pause before the next
    // reopen attempt.
    EXPECT_TRUE(wait_for_samples(4800, 15000ms)) << "the stream reopens once the server is back";
    EXPECT_TRUE(logs.contains("[audio] input \"pulse\" reopened"));
    {
        std::lock_guard lock(mutex);
        // Coming back is logged but not passed to the error callback, so the count stays at one.
        EXPECT_EQ(errors.size(), 1u);
    }
    // A stream that has been reopened must close as promptly as one that was never interrupted.
    auto t0 = std::chrono::steady_clock::now();
    stream->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    ::setenv("PULSE_SERVER", harness_server.c_str(), 1);
    fs::remove_all(dir);
}
