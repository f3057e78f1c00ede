// Capture through libpulse against a daemon of the test's own: what the
// listings make of its sources and sink monitors, samplers that hear the
// tones played into them in 1024-frame blocks, streams that end when asked
// (or when the daemon or the device goes), and devices added and removed
// while other streams run. Also built with ThreadSanitizer by scripts/test.

#include "audio_backends.h"
#include "audio_sampler.h"
#include "child_process.h"
#include "backends/pulse_connection.h"
#include "backends/pulse_core_audio.h"
#include "backends/pulse_portaudio.h"
#include "input_listing.h"
#include "log_capture.h"
#include "portaudio_listing.h"
#include "portaudio_spy.h"
#include "private_pulse.h"
#include "qstring_literals.h"
#include "scoped_backends.h"

#include <gtest/gtest.h>

#include <pulse/def.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace sonvara::testing {
namespace {

using namespace std::chrono_literals;

const QString kDeskSink = u"spk_desk"_q;
const QString kPhonesSink = u"spk_phones"_q;
const QString kDeskText = u"Lautsprecher (Café Ü)"_q;
const QString kPhonesText = u"Kopfhörer Zwei – Ω"_q;
const ToneMicrophone kMic{{u"mic_tone"_q, u"Mikrofon „Grüße“"_q},
                          {u"mic_feed"_q, u"Zuspielung Ä"_q}};

QString loopback(const QString& sink_text) { return sink_text + u" [Loopback]"_q; }

// What real audio does in its own time has happened by then, or it hangs:
// far longer than a loaded machine or a sanitizer build ever needs.
constexpr auto kHang = 30s;

// Whether the stream's blocks stop coming: none for 150 ms, several block
// periods, before kHang.
bool falls_silent(const PortAudioSpy::Watch& w) {
    long before = w.calls.load();
    for (int i = 0; i < kHang / 150ms; ++i) {
        std::this_thread::sleep_for(150ms);
        const long after = w.calls.load();
        if (after == before) return true;
        before = after;
    }
    return false;
}

// Blocks per second over a span of `span`, the longest wait between two
// blocks, and the share of the span spent in waits of at least
// PortAudioSpy::Watch::kLongGapUs (the waits from the span's start to the
// first block and from the last block to its end included).
struct Delivery {
    double blocks_per_second;
    double longest_gap_s;
    double long_gap_share;
    double blocks_per_call;
};
Delivery delivery(PortAudioSpy::Watch& w, std::chrono::milliseconds span) {
    w.forget_gaps_from_now();
    const long before = w.blocks.load();
    const long calls_before = w.calls.load();
    const long long since = PortAudioSpy::Watch::now_us();
    std::this_thread::sleep_for(span);
    const long long until = PortAudioSpy::Watch::now_us();
    const long blocks = w.blocks.load() - before;
    const long calls = w.calls.load() - calls_before;
    w.count_gap(until);
    const double seconds = static_cast<double>(until - since) / 1e6;
    return {static_cast<double>(blocks) / seconds, static_cast<double>(w.longest_gap_us.load()) / 1e6,
            static_cast<double>(w.long_gaps_us.load()) / 1e6 / seconds,
            calls > 0 ? static_cast<double>(blocks) / static_cast<double>(calls) : 0.0};
}

// A span of `d` delivered about `blocks_per_second`: not half as many,
// which would mean lost blocks, nor half as many again, which would mean
// blocks counted twice. The bounds leave room for a loaded machine that
// holds the stream back for the better part of a second; the rates
// themselves are measured by sonvara_pulse_timing_bench.
void expect_rate(const Delivery& d, double blocks_per_second) {
    EXPECT_GT(d.blocks_per_second, 0.5 * blocks_per_second);
    EXPECT_LT(d.blocks_per_second, 1.5 * blocks_per_second);
}

// Until the stream has delivered `count` more blocks.
bool delivers(const PortAudioSpy::Watch& w, long count) {
    const long target = w.blocks.load() + count;
    return wait_until([&] { return w.blocks.load() >= target; }, kHang);
}

class PulseCapture : public ::testing::Test {
protected:
    void SetUp() override { SONVARA_START_PRIVATE_PULSE(daemon_); }

    // The "extra" listing's entry of that name.
    std::optional<DeviceMeta> entry(const QString& name) {
        for (DeviceMeta& m : enumerate_wasapi_devices(u"extra"_q))
            if (m.device_name == name) return m;
        return std::nullopt;
    }

    static std::vector<std::pair<QString, bool>> names(const std::vector<DeviceMeta>& list) {
        std::vector<std::pair<QString, bool>> out;
        for (const DeviceMeta& m : list) out.emplace_back(m.device_name, m.is_loopback);
        return out;
    }

    // Until the sampler's peak is within 0.05 of `level`.
    static bool hears(AudioSampler& sampler, double level) {
        return wait_until([&] { return std::fabs(sampler.get_peak() - level) < 0.05; }, kHang);
    }

    PrivatePulseDaemon daemon_{
        {{kDeskSink, kDeskText}, {kPhonesSink, kPhonesText}}, {}, {kMic}};
    // The connection's thread reads the environment whenever it connects, so
    // the daemon's is set before that thread starts and never while it runs.
    bool daemon_in_environment_ = (daemon_.use_in_this_process(), true);
    LogCapture log;
    std::shared_ptr<PulseConnection> connection_ = std::make_shared<PulseConnection>();
    PulsePortAudio capture_{connection_};
    PulseCoreAudio endpoints_{connection_};
    PortAudioSpy spy_{capture_};
    ScopedBackends backends_{{.portaudio = &spy_, .core_audio = &endpoints_}};
};

TEST_F(PulseCapture, ListingsOfferTheMonitorsAsLoopbackAndTheOtherSourcesAsInputs) {
    const std::vector<std::pair<QString, bool>> monitors{
        {loopback(kDeskText), true}, {loopback(kPhonesText), true},
        {loopback(kMic.feed.description), true}};
    const std::pair<QString, bool> mic{kMic.source.description, false};
    std::vector<std::pair<QString, bool>> all{mic};
    all.insert(all.end(), monitors.begin(), monitors.end());

    const struct {
        const char16_t* channel_type;
        std::vector<std::pair<QString, bool>> expected;
    } cases[] = {{u"output", monitors}, {u"input", {mic}}, {u"extra", all}};
    for (const auto& c : cases) {
        const QString channel_type = QString::fromUtf16(c.channel_type);
        const std::vector<DeviceMeta> list = enumerate_wasapi_devices(channel_type);
        EXPECT_EQ(names(list), c.expected) << channel_type.toStdString();
        for (const DeviceMeta& m : list) {
            EXPECT_EQ(m.max_input_channels, 2) << m.device_name.toStdString();
            EXPECT_GT(m.default_sample_rate, 0);
            EXPECT_TRUE(m.pa_index.has_value());
        }
    }
    // A host API in WASAPI's place, with devices: no fallback line.
    EXPECT_TRUE(log.messages().isEmpty()) << log.messages().join(u'\n').toStdString();
}

TEST_F(PulseCapture, MicrophoneListingJoinsTheCaptureEndpointWithItsInput) {
    const std::vector<DeviceMeta> list = enumerate_windows_input_devices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].device_name, kMic.source.description);
    EXPECT_FALSE(list[0].is_loopback);
    EXPECT_TRUE(list[0].pa_index.has_value());
    EXPECT_EQ(list[0].max_input_channels, 2);
}

TEST_F(PulseCapture, SamplersHearTheirTonesInWholeBlocksAndNotAfterStop) {
    const struct {
        QString device;
        QString played_into;
    } cases[] = {{loopback(kPhonesText), kPhonesSink},
                 {kMic.source.description, kMic.feed.name}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device.toStdString());
        ASSERT_TRUE(daemon_.play_tone(c.played_into, 0.5, 30.0));
        const std::optional<DeviceMeta> meta = entry(c.device);
        ASSERT_TRUE(meta);
        AudioSampler sampler(*meta);
        sampler.start();
        ASSERT_TRUE(sampler._running) << log.messages().join(u'\n').toStdString();
        EXPECT_TRUE(hears(sampler, 0.5)) << "peak " << sampler.get_peak();

        const auto& watch = *spy_.watches().back();
        EXPECT_EQ(watch.frames_per_buffer, 1024u);
        EXPECT_GT(watch.calls.load(), 0);
        EXPECT_EQ(watch.odd_blocks.load(), 0);

        sampler.stop();
        EXPECT_TRUE(falls_silent(watch));
        EXPECT_EQ(watch.calls_after_stop.load(), 0);
        daemon_.stop_tones();
    }
}

// Blocks that nobody reads come on the connection's own thread; once the
// levels are read as a strip reads them, every 33 ms, the blocks go to the
// callback on the reading thread, when it reads, and the connection's
// thread no longer wakes for them; when the reads stop, it takes over again.
TEST_F(PulseCapture, ReadLevelsTakeTheirBlocksOnTheReadingThread) {
    ASSERT_TRUE(daemon_.play_tone(kMic.feed.name, 0.5, 60.0));
    const std::optional<DeviceMeta> meta = entry(kMic.source.description);
    ASSERT_TRUE(meta);
    AudioSampler sampler(*meta);
    sampler.start();
    ASSERT_TRUE(sampler._running) << log.messages().join(u'\n').toStdString();
    const PortAudioSpy::Watch& watch = *spy_.watches().back();
    const auto on_loop_thread = [&] { return watch.calls.load() - watch.calls_on_opening_thread.load(); };
    const double rate = meta->default_sample_rate / 1024.0;

    ASSERT_TRUE(delivers(watch, 10));
    EXPECT_EQ(watch.calls_on_opening_thread.load(), 0);

    const auto read_levels = [&](std::chrono::milliseconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) {
            (void)sampler.get_peak();
            std::this_thread::sleep_for(33ms);
        }
    };
    // The connection's thread leaves the reading to the reads from its next
    // turn on.
    read_levels(1500ms);
    const long loop_calls = on_loop_thread();
    const long calls = watch.calls.load();
    const long blocks = watch.blocks.load();
    const auto since = std::chrono::steady_clock::now();
    read_levels(2000ms);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    const long read_blocks = watch.blocks.load() - blocks;
    // None lost and none twice, as the stream brings them.
    expect_rate({static_cast<double>(read_blocks) / seconds, 0.0, 0.0, 0.0}, rate);
    // A machine that holds the reading thread back for a second lets the
    // connection's thread take some: most stay with the reads.
    EXPECT_LT(on_loop_thread() - loop_calls, (watch.calls.load() - calls) / 2) << read_blocks;
    EXPECT_TRUE(hears(sampler, 0.5)) << "peak " << sampler.get_peak();

    const long read_calls = watch.calls_on_opening_thread.load();
    ASSERT_TRUE(delivers(watch, 20));
    EXPECT_EQ(watch.calls_on_opening_thread.load(), read_calls);
    EXPECT_EQ(watch.odd_blocks.load(), 0);
}

// Largest absolute sample per channel of what a stream delivered.
struct ChannelPeaks {
    std::mutex mutex;
    float left = 0.0f;
    float right = 0.0f;

    static int take(const void* input, unsigned long frames, const PortAudioTimeInfo*,
                    PortAudioCallbackFlags, void* self) {
        auto* p = static_cast<ChannelPeaks*>(self);
        const auto* s = static_cast<const float*>(input);
        std::lock_guard lock(p->mutex);
        for (unsigned long i = 0; i < frames; ++i) {
            p->left = std::max(p->left, std::fabs(s[2 * i]));
            p->right = std::max(p->right, std::fabs(s[2 * i + 1]));
        }
        return kPortAudioContinue;
    }
    std::pair<float, float> read() {
        std::lock_guard lock(mutex);
        return {left, right};
    }
};

// The index of the named device in an initialisation.
int device_index(PortAudioInit& pa, const QString& name) {
    const int n = pa.device_count().value();
    for (int i = 0; i < n; ++i)
        if (pa.device_info(i).value().name == name) return i;
    return -1;
}

TEST_F(PulseCapture, StreamsInterleaveTheChannelsAndEndWithTheirInitialisation) {
    ASSERT_TRUE(daemon_.play_stereo_tone(kDeskSink, 0.5, 0.25, 30.0));
    auto pa = spy_.initialize();
    ASSERT_TRUE(pa);
    const int device = device_index(*pa.value(), loopback(kDeskText));
    ASSERT_GE(device, 0);

    ChannelPeaks peaks;
    PortAudioInputStreamParams params;
    params.device = device;
    params.channels = 2;
    params.sample_rate = *pa.value()->device_info(device).value().default_sample_rate;
    params.callback = &ChannelPeaks::take;
    params.user_data = &peaks;
    auto stream = pa.value()->open_input_stream(params);
    ASSERT_TRUE(stream) << repr(Value(stream.failure())).toStdString();
    ASSERT_TRUE(stream.value()->start());
    EXPECT_TRUE(wait_until(
        [&] {
            const auto [l, r] = peaks.read();
            return std::fabs(l - 0.5f) < 0.05f && std::fabs(r - 0.25f) < 0.05f;
        },
        kHang))
        << peaks.read().first << " " << peaks.read().second;

    // Each block holds 1024 frames of audio: they come at the rate / 1024.
    auto& watch = *spy_.watches().back();
    expect_rate(delivery(watch, 2000ms), params.sample_rate / 1024.0);

    // Ending the initialisation closes the stream it opened: no block follows.
    ASSERT_TRUE(pa.value()->terminate());
    EXPECT_TRUE(falls_silent(watch));
    EXPECT_EQ(watch.calls_after_stop.load(), 0);
    EXPECT_EQ(watch.odd_blocks.load(), 0);
    EXPECT_FALSE(stream.value()->start());
    EXPECT_FALSE(pa.value()->device_count());
}


// While nobody sees the meters the server may gather a second before it
// hands the blocks over; every block still arrives, whole, and streams opened
// meanwhile follow the pacing in force. The server can only gather what
// nobody else wants sooner: a null source (silence at the pace its readers
// ask for) shows it; the tone fixture's sinks render in short pieces for
// their players.
TEST_F(PulseCapture, InTheBackgroundBlocksComeInBurstsAndNoneIsLost) {
    const CommandResult loaded = daemon_.pactl(
        {u"load-module"_q, u"module-null-source"_q, u"source_name=quiet"_q, u"description=Stille"_q});
    ASSERT_EQ(loaded.exit_code, 0) << loaded.err.toStdString();
    const std::optional<DeviceMeta> quiet = entry(u"Stille"_q);
    ASSERT_TRUE(quiet);
    AudioSampler first(*quiet);
    first.start();
    ASSERT_TRUE(first._running) << log.messages().join(u'\n').toStdString();
    PortAudioSpy::Watch& w = *spy_.watches().back();
    const double rate = quiet->default_sample_rate / 1024.0;
    ASSERT_TRUE(delivers(w, 5));

    // Block by block: no long waits (most of the time, however loaded the
    // machine); in the background, most of the time passes in them.
    const Delivery interactive = delivery(w, 2000ms);
    EXPECT_LT(interactive.long_gap_share, 0.5) << interactive.longest_gap_s;
    expect_rate(interactive, rate);

    spy_.set_capture_pacing(CapturePacing::Background);
    w.forget_gaps();
    ASSERT_TRUE(wait_until([&] { return w.longest_gap_us.load() >= PortAudioSpy::Watch::kLongGapUs; }, kHang))
        << "no burst in the background";
    const Delivery background = delivery(w, 2500ms);
    EXPECT_GT(background.longest_gap_s, 0.3);
    EXPECT_GT(background.long_gap_share, 0.5) << background.longest_gap_s;
    expect_rate(background, rate);

    first.stop();
    AudioSampler second(*quiet);
    second.start();
    ASSERT_TRUE(second._running);
    PortAudioSpy::Watch& w2 = *spy_.watches().back();
    ASSERT_TRUE(delivers(w2, 1));
    const Delivery opened_in_background = delivery(w2, 2500ms);
    EXPECT_GT(opened_in_background.longest_gap_s, 0.3);
    EXPECT_GT(opened_in_background.long_gap_share, 0.5) << opened_in_background.longest_gap_s;

    // Back to block by block once the blocks gathered meanwhile are in.
    spy_.set_capture_pacing(CapturePacing::Interactive);
    ASSERT_TRUE(delivers(w2, static_cast<long>(rate)));
    const Delivery back = delivery(w2, 1500ms);
    EXPECT_LT(back.long_gap_share, 0.5) << back.longest_gap_s;
    EXPECT_EQ(spy_.odd_blocks(), 0);
    EXPECT_EQ(spy_.calls_after_stop(), 0);
}

// Shown, a stream of block maxima gets about two blocks per delivery from
// every kind of source (a null source, the monitor of a sink with and
// without a player, a source remapped from a monitor), while the stream
// learns the source's pace; every block still arrives, none late.
TEST_F(PulseCapture, ShownMaximaComeAboutTwoBlocksPerDelivery) {
    struct Case {
        QStringList module;  // loaded first, if any
        QString device;
        QString played;  // a sink a player plays into meanwhile, if any
    };
    const std::vector<Case> cases{
        {{u"module-null-source"_q, u"source_name=quiet"_q, u"description=Stille"_q},
         u"Stille"_q, {}},
        {{u"module-null-sink"_q, u"sink_name=idle"_q, u"sink_properties=device.description=Leer"_q},
         u"Leer [Loopback]"_q, {}},
        {{u"module-null-sink"_q, u"sink_name=played"_q,
          u"sink_properties=device.description=Bespielt"_q},
         u"Bespielt [Loopback]"_q, u"played"_q},
        {{}, kMic.source.description, kMic.feed.name},
    };
    for (const Case& c : cases) {
        if (!c.module.isEmpty()) {
            QStringList load{u"load-module"_q};
            load += c.module;
            const CommandResult loaded = daemon_.pactl(load);
            ASSERT_EQ(loaded.exit_code, 0) << loaded.err.toStdString();
        }
        // A player that asks for no latency of its own.
        ChildProcess player;
        if (!c.played.isEmpty()) {
            const QStringList args{u"--playback"_q, u"--rate=48000"_q, u"--device="_q + c.played,
                                   u"/dev/zero"_q};
            ASSERT_TRUE(player.start(u"pacat"_q, args, daemon_.client_environment()));
        }
        const std::optional<DeviceMeta> device = entry(c.device);
        ASSERT_TRUE(device) << c.device.toStdString();
        AudioSampler sampler(*device);
        sampler.start();
        ASSERT_TRUE(sampler._running) << log.messages().join(u'\n').toStdString();
        PortAudioSpy::Watch& w = *spy_.watches().back();
        ASSERT_TRUE(w.block_maxima);
        const double rate = device->default_sample_rate / 1024.0;
        // Time to learn the source's pace: a few rounds of deliveries.
        ASSERT_TRUE(delivers(w, 4 * 24 * 2));

        // More than one block per delivery on average, however the server
        // splits what it hands over (a sanitizer build saw 1.4); the
        // fragment never grows past eight blocks.
        const Delivery shown = delivery(w, 2000ms);
        expect_rate(shown, rate);
        EXPECT_LT(shown.long_gap_share, 0.5) << c.device.toStdString() << " " << shown.longest_gap_s;
        EXPECT_GT(shown.blocks_per_call, 1.0) << c.device.toStdString();
        EXPECT_LE(shown.blocks_per_call, 8.0) << c.device.toStdString();
        sampler.stop();
    }
    EXPECT_EQ(spy_.odd_blocks(), 0);
}

// A sampler's level with the time it stands for (steady clock, seconds):
// read between two deliveries of its stream, the time of the last one; when
// none comes, the time of the reading, as the level then falls by itself.
struct Reading {
    double time = 0.0;
    double level = 0.0;
};
std::optional<Reading> read_level(AudioSampler& sampler, PortAudioSpy::Watch& w) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const long blocks = w.blocks.load();
        // Read as a strip reads, which also takes in what has arrived.
        if (!wait_until([&] { return (void)sampler.get_peak(), w.blocks.load() != blocks; }, 500ms)) {
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            return Reading{std::chrono::duration<double>(now).count(), sampler.get_peak()};
        }
        // A delivery on the connection's own thread is counted before the
        // sampler takes it in.
        std::this_thread::sleep_for(5ms);
        const long before = w.blocks.load();
        const long long at = w.last_call_us.load();
        const double level = sampler.get_peak();
        if (w.blocks.load() == before) return Reading{static_cast<double>(at) / 1e6, level};
    }
    return std::nullopt;
}

double db(double level) { return 20.0 * std::log10(level); }

// What one sampler makes of a steady tone and of the silence after it.
struct LevelAndFall {
    bool block_maxima = false;
    double sample_rate = 0.0;  // of the source, as the stream was opened
    double level_db = 0.0;  // median of 10 readings
    double fall_db_per_s = 0.0;
};

void measure(PrivatePulseDaemon& daemon, const QString& sink, PortAudio& capture,
             const DeviceMeta& meta, LevelAndFall& out) {
    PortAudioSpy spy(capture);
    ScopedBackends use({.portaudio = &spy});
    ASSERT_TRUE(daemon.play_tone(sink, 0.5, 30.0));
    AudioSampler sampler(meta);
    sampler.start();
    ASSERT_TRUE(sampler._running);
    PortAudioSpy::Watch& w = *spy.watches().back();
    out.block_maxima = w.block_maxima.load();
    out.sample_rate = w.sample_rate;
    ASSERT_TRUE(wait_until([&] { return std::fabs(sampler.get_peak() - 0.5) < 0.05; }, kHang))
        << "peak " << sampler.get_peak();
    std::vector<double> levels;
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(30ms);
        levels.push_back(db(sampler.get_peak()));
    }
    std::sort(levels.begin(), levels.end());
    out.level_db = levels[levels.size() / 2];

    // The fall, timed by the deliveries themselves over three seconds of
    // silence: far below the meter's floor, the peak still falls by 0.85 a
    // block. The slope of a line through every delivery's reading, so that
    // a loaded machine holding back one delivery or another hardly moves it.
    daemon.stop_tones();
    ASSERT_TRUE(wait_until([&] { return sampler.get_peak() < 0.2; }, kHang));
    std::vector<Reading> readings;
    const auto until = std::chrono::steady_clock::now() + 3000ms;
    while (std::chrono::steady_clock::now() < until) {
        const std::optional<Reading> r = read_level(sampler, w);
        ASSERT_TRUE(r);
        ASSERT_GT(r->level, 0.0);
        readings.push_back(*r);
    }
    ASSERT_GE(readings.size(), 10u);
    double mt = 0.0, ml = 0.0;
    for (const Reading& r : readings) {
        mt += r.time;
        ml += db(r.level);
    }
    mt /= static_cast<double>(readings.size());
    ml /= static_cast<double>(readings.size());
    double covariance = 0.0, variance = 0.0;
    for (const Reading& r : readings) {
        covariance += (r.time - mt) * (db(r.level) - ml);
        variance += (r.time - mt) * (r.time - mt);
    }
    out.fall_db_per_s = covariance / variance;
    sampler.stop();
    EXPECT_EQ(w.odd_blocks.load(), 0);
}

// The server's block maxima and the full samples give the same level for a
// steady tone, and after it stops both fall at the same rate: 0.85 per block.
// One after the other: a second stream on the same source may come in
// bursts on some servers. Over the one connection the test already has, as
// the program has one.
void expect_peaks_and_samples_agree(PrivatePulseDaemon& daemon, const QString& sink,
                                    const QString& device, bool maxima_expected,
                                    const std::shared_ptr<PulseConnection>& connection) {
    PulsePortAudio with_peaks(connection);
    PulsePortAudio samples_only(connection, PeakDetection::Off);
    std::optional<DeviceMeta> meta;
    {
        ScopedBackends use({.portaudio = &with_peaks});
        for (DeviceMeta& m : enumerate_wasapi_devices(u"extra"_q))
            if (m.device_name == device) meta = m;
    }
    ASSERT_TRUE(meta);
    LevelAndFall peaks;
    LevelAndFall samples;
    measure(daemon, sink, with_peaks, *meta, peaks);
    measure(daemon, sink, samples_only, *meta, samples);
    EXPECT_EQ(peaks.block_maxima, maxima_expected);
    EXPECT_FALSE(samples.block_maxima);

    EXPECT_LT(std::fabs(peaks.level_db - samples.level_db), 0.1)
        << peaks.level_db << " against " << samples.level_db << " dB";
    EXPECT_LT(std::fabs(peaks.level_db - db(0.5)), 0.1);
    EXPECT_EQ(peaks.sample_rate, samples.sample_rate);
    const double blocks_a_second = samples.sample_rate / 1024.0;
    EXPECT_NEAR(samples.fall_db_per_s, db(0.85) * blocks_a_second,
                std::fabs(db(0.85) * blocks_a_second) * 0.05);
    EXPECT_NEAR(peaks.fall_db_per_s / samples.fall_db_per_s, 1.0, 0.02)
        << peaks.fall_db_per_s << " against " << samples.fall_db_per_s << " dB/s";
}

TEST_F(PulseCapture, BlockMaximaAndSamplesGiveTheSameLevelAndFall) {
    expect_peaks_and_samples_agree(daemon_, kDeskSink, loopback(kDeskText), true, connection_);
}

// On PipeWire's pulse server.
class PipeWireCapture : public ::testing::Test {
protected:
    void SetUp() override {
        const auto missing = daemon_.missing_program();
        SONVARA_REQUIRE_OR_SKIP(!missing, missing.value_or(QString()).toStdString() + " not installed");
        QString error;
        ASSERT_TRUE(daemon_.start(&error)) << error.toStdString();
        daemon_.use_in_this_process();
    }
    PrivatePulseDaemon daemon_{{{kDeskSink, kDeskText}}, {}, {}, SoundServer::PipeWire};
    LogCapture log;
};

// Its pulse server sends a peak per cycle of its graph, not per block: the
// sampler is given samples there.
TEST_F(PipeWireCapture, SamplesStandInForBlockMaximaWithTheSameLevelAndFall) {
    expect_peaks_and_samples_agree(daemon_, kDeskSink, loopback(kDeskText), false,
                                   std::make_shared<PulseConnection>());
}

TEST_F(PulseCapture, OpeningWhatCannotBeOpenedFailsInTheNotation) {
    auto pa = capture_.initialize();
    ASSERT_TRUE(pa);
    const int mic = device_index(*pa.value(), kMic.source.description);
    ASSERT_GE(mic, 0);
    ChannelPeaks peaks;
    auto params = [&](int device, int channels) {
        PortAudioInputStreamParams p;
        p.device = device;
        p.channels = channels;
        p.callback = &ChannelPeaks::take;
        p.user_data = &peaks;
        return p;
    };
    const int count = pa.value()->device_count().value();
    EXPECT_EQ(pulse_failure_code(pa.value()->open_input_stream(params(count, 2)).failure()),
              PA_ERR_NOENTITY);
    EXPECT_EQ(pulse_failure_code(pa.value()->open_input_stream(params(mic, 0)).failure()),
              PA_ERR_INVALID);

    // The initialisation still lists a source that has gone since; the
    // server refuses it.
    const CommandResult modules = daemon_.pactl({u"list"_q, u"short"_q, u"modules"_q});
    for (const QString& line : modules.out.split(u'\n')) {
        if (line.contains(u"module-remap-source"_q)) {
            ASSERT_TRUE(daemon_.unload_module(line.section(u'\t', 0, 0).toInt()));
        }
    }
    const Failure gone = pa.value()->open_input_stream(params(mic, 2)).failure();
    EXPECT_EQ(pulse_failure_code(gone), PA_ERR_NOENTITY);
    EXPECT_EQ(repr(Value(gone)), u"PulseAudioError(5, 'No such entity')"_q);
}

TEST_F(PulseCapture, AKilledDaemonEndsTheCallbacksAndTheNextStartAfterItIsBackCaptures) {
    ASSERT_TRUE(daemon_.play_tone(kDeskSink, 0.5, 30.0));
    AudioSampler sampler(*entry(loopback(kDeskText)));
    sampler.start();
    ASSERT_TRUE(sampler._running);
    ASSERT_TRUE(hears(sampler, 0.5));

    daemon_.kill();
    EXPECT_TRUE(falls_silent(*spy_.watches().back()));

    // What the strip's watchdog does: stop, and start again while the daemon
    // is away, which fails, and again once it is back.
    sampler.stop();
    log.clear();
    sampler.start();
    EXPECT_FALSE(sampler._running);
    ASSERT_FALSE(log.messages().isEmpty());
    EXPECT_TRUE(log.messages().front().startsWith(u"[AudioSampler] Stream Fehler: PulseAudioError("_q))
        << log.messages().front().toStdString();

    QString error;
    ASSERT_TRUE(daemon_.start(&error)) << error.toStdString();
    ASSERT_TRUE(daemon_.play_tone(kDeskSink, 0.25, 30.0));
    sampler.start();
    ASSERT_TRUE(sampler._running) << log.messages().join(u'\n').toStdString();
    EXPECT_TRUE(hears(sampler, 0.25)) << "peak " << sampler.get_peak();
    EXPECT_GT(spy_.watches().back()->calls.load(), 0);
}

TEST_F(PulseCapture, ASinkAddedWhileOthersCaptureIsListedAndOpensAndGoesWhenRemoved) {
    ASSERT_TRUE(daemon_.play_tone(kMic.feed.name, 0.5, 30.0));
    AudioSampler mic(*entry(kMic.source.description));
    mic.start();
    ASSERT_TRUE(mic._running);

    const NullDevice added{u"spk_neu"_q, u"Neu – Äußerung"_q};
    const std::optional<int> module =
        daemon_.load_null_sink(added, {u"channels=1"_q, u"rate=32000"_q});
    ASSERT_TRUE(module);
    const std::optional<DeviceMeta> found = entry(loopback(added.description));
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->is_loopback);
    EXPECT_EQ(found->max_input_channels, 1);
    EXPECT_EQ(found->default_sample_rate, 32000);

    ASSERT_TRUE(daemon_.play_tone(added.name, 0.5, 30.0));
    AudioSampler desk(*found);
    desk.start();
    ASSERT_TRUE(desk._running) << log.messages().join(u'\n').toStdString();
    const auto& added_watch = *spy_.watches().back();
    const auto& mic_watch = *spy_.watches().front();
    EXPECT_TRUE(wait_until([&] { return added_watch.calls.load() > 3; }, kHang));

    ASSERT_TRUE(daemon_.unload_module(*module));
    EXPECT_FALSE(entry(loopback(added.description)));
    // The removed device's stream ends; the other one goes on.
    EXPECT_TRUE(falls_silent(added_watch));
    const long mic_calls = mic_watch.calls.load();
    EXPECT_TRUE(wait_until([&] { return mic_watch.calls.load() > mic_calls + 3; }, kHang));
    desk.stop();
    mic.stop();
}

}  // namespace
}  // namespace sonvara::testing
