// AudioSampler against the fake PortAudio and a manual clock: finding the
// device, the failure path, the peak's decay and hold, and stopping.

#include "audio_sampler.h"

#include "device_names.h"
#include "fake_portaudio.h"
#include "log_capture.h"
#include "manual_clock.h"
#include "portaudio_listing.h"
#include "qstring_literals.h"
#include "scoped_backends.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace sonvara {
namespace {

using testing::FakePaDevice;
using testing::FakePortAudio;
using testing::LogCapture;
using testing::ManualClock;
using testing::PaCall;
using testing::ScopedBackends;
using testing::operator""_q;

// A record as a strip would hand it over; pa_index is deliberately stale.
DeviceMeta source(const QString& name, bool loopback = false,
                  std::optional<QString> key = std::nullopt) {
    // The fields give name and key as a strip records them; a key passed in overrides the one
    // device_key derives, so name and key can name different devices. The two channels here are
    // not what the stream opens with: the test below expects the device's own count.
    DeviceMeta m;
    m.pa_index = 99;
    m.device_name = name;
    m.display_name = build_display_name(name, loopback);
    m.is_loopback = loopback;
    m.device_key = key.value_or(device_key(name, loopback));
    m.max_input_channels = 2;
    return m;
}

// Interleaved samples, frames times channels, all equal to value; 1024 frames matches the
// frames_per_buffer the sampler asks for.
std::vector<float> block(int channels, float value, unsigned long frames = 1024) {
    return std::vector<float>(frames * static_cast<unsigned long>(channels), value);
}

// backends is declared last, so it is built after, and destroyed before, the fake PortAudio and
// the clock it points to.
class AudioSamplerTest : public ::testing::Test {
protected:
    LogCapture log;
    FakePortAudio pa;
    // Starting at 5000.0 lets a check tell the constructor's stamp from a later one.
    ManualClock clock{5000.0};
    ScopedBackends backends{{.portaudio = &pa, .clock = &clock}};

    // Runs after every test, but only covers the fixture's pa; cases with their own fake check it
    // inside their loops.
    void TearDown() override {
        EXPECT_EQ(pa.live_initializations(), 0);
        EXPECT_EQ(pa.calls_after_terminate(), 0);
        for (const auto& s : pa.streams()) EXPECT_TRUE(s->closed());
    }

    // Starts a sampler on a single stereo device and clears the log.
    std::unique_ptr<AudioSampler> running_stereo_sampler() {
        pa.devices = {FakePaDevice::wasapi_input(u"Mic"_q, 2)};
        auto sampler = std::make_unique<AudioSampler>(source(u"Mic"_q));
        sampler->start();
        EXPECT_TRUE(sampler->_running);
        // Cleared so a test sees only the messages it causes itself.
        log.clear();
        return sampler;
    }
};

TEST_F(AudioSamplerTest, StartOpensTheDeviceFoundInItsOwnInitialisation) {
    pa.devices = {FakePaDevice::wasapi_input(u"Line"_q), FakePaDevice::wasapi_input(u"Mic"_q, 6, 44100.0)};
    AudioSampler sampler(source(u"Mic"_q));
    // The constructor stamps last_activity from the clock but leaves PortAudio uninitialised; only
    // start() initialises.
    EXPECT_EQ(sampler.last_activity.load(), 5000.0);
    EXPECT_EQ(pa.initialize_calls(), 0);
    clock.advance(1.5);

    sampler.start();

    EXPECT_TRUE(sampler._running);
    // start() stamps again on success, 1.5 s later than the constructor's stamp.
    EXPECT_EQ(sampler.last_activity.load(), 5001.5);
    EXPECT_EQ(sampler._last_retry, 0.0);
    ASSERT_EQ(pa.streams().size(), 1u);
    const auto stream = pa.last_stream();
    // Found by name as the second listed device; it opens with that device's 6 channels and 44100
    // Hz, not the record's values.
    EXPECT_EQ(stream->params.device, 1);
    EXPECT_EQ(stream->params.channels, 6);
    EXPECT_EQ(stream->params.sample_rate, 44100.0);
    EXPECT_EQ(stream->params.frames_per_buffer, 1024u);
    EXPECT_TRUE(stream->active());
    // The stream belongs to the first initialisation, the same one in which the device was listed.
    EXPECT_EQ(stream->init_id, 1);
    EXPECT_EQ(pa.live_initializations(), 1);
    // The listing ran in the sampler's initialisation: one initialise only.
    EXPECT_EQ(pa.initialize_calls(), 1);
    EXPECT_EQ(log.messages(), QStringList{u"[AudioSampler] Stream geöffnet: idx=1 name='Mic'"_q});

    // stop() stops and closes the stream itself before it terminates, so closed_by_terminate stays
    // false.
    sampler.stop();
    EXPECT_FALSE(sampler._running);
    EXPECT_EQ(stream->stop_calls, 1);
    EXPECT_TRUE(stream->closed());
    EXPECT_FALSE(stream->closed_by_terminate);
    EXPECT_EQ(pa.live_initializations(), 0);
}

// Each case has its own device list and record; expected_device is the list index opened, and
// fallback says whether the last resort found it.
TEST_F(AudioSamplerTest, ResolutionOrder) {
    struct Case {
        const char* what;
        std::vector<FakePaDevice> devices;
        DeviceMeta meta;
        int expected_device;
        bool fallback;
    };
    const Case cases[] = {
        {"a name-and-loopback match beats a later key match",
         {FakePaDevice::wasapi_input(u"Mic"_q), FakePaDevice::wasapi_input(u"Old"_q)},
         source(u"Mic"_q, false, u"input::old"_q), 0, false},
        {"a key match beats a later name match",
         {FakePaDevice::wasapi_input(u"Old"_q), FakePaDevice::wasapi_input(u"Mic"_q)},
         source(u"Mic"_q, false, u"input::old"_q), 0, false},
        {"the key alone finds a renamed device",
         {FakePaDevice::wasapi_input(u"Other"_q), FakePaDevice::wasapi_input(u"MIC  Neu"_q)},
         source(u"Mic Alt"_q, false, u"input::mic neu"_q), 1, false},
        {"the same name with the other loopback flag passes only the fallback",
         {FakePaDevice::wasapi_loopback(u"Speaker"_q), FakePaDevice::wasapi_input(u"Speakers"_q)},
         source(u"Speaker"_q, false, u"input::gone"_q), 0, true},
        {"the fallback takes a loopback device for a non-loopback record",
         {FakePaDevice::wasapi_input(u"Line"_q, 0), FakePaDevice::wasapi_loopback(u"Lautsprecher (USB)"_q),
          FakePaDevice::input(u"Lautsprecher"_q)},
         source(u"lautsprecher"_q, false, u"input::x"_q), 1, true},
        {"and a non-loopback device for a loopback record",
         {FakePaDevice::input(u"Kopfhörer Realtek"_q)},
         source(u"Kopfhörer"_q, true), 0, true},
        {"the fallback matches a name contained in the target",
         {FakePaDevice::input(u"Mic (USB)"_q, 0), FakePaDevice::input(u"Mic"_q, 1)},
         source(u"MIC (USB) 2"_q), 1, true},
    };
    // Each case installs its own fake over the fixture's for the scope of one iteration, so
    // indices start at 0 again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePortAudio fake(c.devices);
        ScopedBackends use({.portaudio = &fake});
        log.clear();
        AudioSampler sampler(c.meta);
        sampler.start();
        ASSERT_TRUE(sampler._running);
        EXPECT_EQ(fake.last_stream()->params.device, c.expected_device);
        const QStringList lines = log.messages().filter(u"[AudioSampler]"_q);
        // A fallback hit logs one extra line, before the usual opening line.
        ASSERT_EQ(lines.size(), c.fallback ? 2 : 1);
        if (c.fallback) {
            EXPECT_TRUE(lines[0].startsWith(u"[AudioSampler] Fallback gefunden: idx="_q +
                                            QString::number(c.expected_device) + u" name="_q));
        }
        sampler.stop();
        EXPECT_EQ(fake.live_initializations(), 0);
    }
}

// No WASAPI host, device 0 reports no input channels, and reading device 1's info fails; the
// fallback skips both rather than aborting and takes device 2, whose name contains the target.
TEST_F(AudioSamplerTest, FallbackOpensWithTheDevicesOwnValues) {
    FakePaDevice unreadable = FakePaDevice::input(u"Mikrofon unlesbar"_q);
    FakePaDevice odd = FakePaDevice::input(u"Mikrofon (Array)"_q, 0);
    odd.max_input_channels = 0;
    pa.has_wasapi = false;
    pa.devices = {odd, unreadable, FakePaDevice::input(u"Mikrofon (Array) Gerät"_q, 3, 0.0)};
    // The info read fails for device index 1.
    pa.fail(PaCall::DeviceInfo, 1);

    AudioSampler sampler(source(u"Mikrofon (Array)"_q, false, u"input::weg"_q));
    sampler.start();

    ASSERT_TRUE(sampler._running);
    const auto stream = pa.last_stream();
    EXPECT_EQ(stream->params.device, 2);
    EXPECT_EQ(stream->params.channels, 3);
    // The device reports a rate of 0.0, and the stream opens at 48000.0 instead.
    EXPECT_EQ(stream->params.sample_rate, 48000.0);
    // mid(1) skips the first message of the run.
    EXPECT_EQ(log.messages().mid(1),
              (QStringList{u"[AudioSampler] Fallback gefunden: idx=2 name='Mikrofon (Array) Gerät'"_q,
                           u"[AudioSampler] Stream geöffnet: idx=2 name='Mikrofon (Array) Gerät'"_q}));
}

// A device whose name is absent, not just empty, is taken by the fallback for any target, and its
// name is logged as None.
TEST_F(AudioSamplerTest, FallbackTakesAnUnnamedDeviceForAnyName) {
    FakePaDevice unnamed = FakePaDevice::input(QString(), 1);
    // reset() makes the name absent; the empty QString alone would not.
    unnamed.name.reset();
    pa.devices = {FakePaDevice::wasapi_input(u"Andere"_q), unnamed};

    AudioSampler sampler(source(u"Mikrofon"_q));
    sampler.start();

    ASSERT_TRUE(sampler._running);
    EXPECT_EQ(pa.last_stream()->params.device, 1);
    EXPECT_EQ(log.messages(), (QStringList{u"[AudioSampler] Fallback gefunden: idx=1 name=None"_q,
                                           u"[AudioSampler] Stream geöffnet: idx=1 name=None"_q}));
}

// A miss logs the target and the error in the notation, prints a plain line to stdout, and
// terminates PortAudio without opening a stream.
TEST_F(AudioSamplerTest, NotFound) {
    struct Case {
        QString name;
        QString target;  // in the notation
        QString error;   // in the notation
    };
    const Case cases[] = {
        {u"Mikrofon"_q, u"'Mikrofon'"_q, u"RuntimeError(\"Gerät nicht gefunden: 'Mikrofon'\")"_q},
        // a name whose canonical form is empty matches nothing, not even an
        // unnamed device
        {u" \u00a0"_q, u"' \\xa0'"_q, u"RuntimeError(\"Gerät nicht gefunden: ' \\\\xa0'\")"_q},
    };
    FakePaDevice unnamed = FakePaDevice::input(QString(), 0);
    // Neither device is taken for either name.
    pa.devices = {FakePaDevice::wasapi_input(u"Line"_q), unnamed};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        log.clear();
        AudioSampler sampler(source(c.name));
        ::testing::internal::CaptureStdout();
        sampler.start();
        const std::string out = ::testing::internal::GetCapturedStdout();

        EXPECT_FALSE(sampler._running);
        EXPECT_EQ(log.messages(),
                  (QStringList{u"[AudioSampler] Gerät nicht gefunden: target="_q + c.target,
                               u"[AudioSampler] Stream Fehler: "_q + c.error}));
        EXPECT_EQ(QString::fromStdString(out),
                  u"Mixer Stream Fehler: Gerät nicht gefunden: "_q + c.target + u"\n"_q);
        EXPECT_EQ(pa.live_initializations(), 0);
        EXPECT_TRUE(pa.streams().empty());
    }
}

// Without a device name start() logs the record and returns before touching PortAudio, each time
// it is called; an absent record prints as {}.
TEST_F(AudioSamplerTest, RecordWithoutNameLogsAndLeavesPortAudioAlone) {
    AudioSampler none(std::nullopt);
    none.start();
    none.start();
    DeviceMeta unnamed = source(QString());
    AudioSampler empty_name(unnamed);
    empty_name.start();

    // The third line shows fields that source() never set, printed with their defaults.
    EXPECT_EQ(log.messages(),
              (QStringList{
                  u"[AudioSampler] start() abgebrochen: kein device_name in meta={}"_q,
                  u"[AudioSampler] start() abgebrochen: kein device_name in meta={}"_q,
                  u"[AudioSampler] start() abgebrochen: kein device_name in meta={'pa_index': 99, "
                  u"'device_name': '', 'display_name': '', 'is_loopback': False, 'device_key': "
                  u"'input::', 'max_input_channels': 2, 'default_sample_rate': 48000, 'priority': 0}"_q,
              }));
    EXPECT_EQ(pa.initialize_calls(), 0);
    EXPECT_FALSE(none._running);
    // The aborted start leaves the constructor's stamp unchanged.
    EXPECT_EQ(none.last_activity.load(), 5000.0);
}

// Every failing PortAudio call takes the same path: not running, one error line, one stdout line,
// initialisation terminated.
TEST_F(AudioSamplerTest, PortAudioFailuresTakeTheFailurePath) {
    struct Case {
        PaCall call;
        QString name;
        QString error;  // in the notation
        // Initialisation and the device count fail before the stamp; opening and starting the
        // stream fail after it.
        bool stamped;   // last_activity was set before the failure
    };
    // "Mic" is found only by the fallback, which reads the device count.
    const Case cases[] = {
        {PaCall::Initialize, u"Mic 2"_q, u"PortAudioError(-9999, 'Unanticipated host error')"_q, false},
        {PaCall::DeviceCount, u"Mic"_q, u"PortAudioError(-10000, 'PortAudio not initialized')"_q, false},
        {PaCall::OpenStream, u"Mic 2"_q, u"PortAudioError(-9985, 'Device unavailable')"_q, true},
        {PaCall::StartStream, u"Mic 2"_q, u"PortAudioError(-9999, 'Unanticipated host error')"_q, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(repr(Value(c.error)).toStdString());
        FakePortAudio fake({FakePaDevice::wasapi_input(u"Line"_q), FakePaDevice::input(u"Mic 2"_q)});
        ScopedBackends use({.portaudio = &fake});
        // With -1 the device count keeps failing, which is why that case skips the retry below;
        // the other calls fail once.
        fake.fail(c.call, std::nullopt, c.call == PaCall::DeviceCount ? -1 : 1);
        log.clear();
        AudioSampler sampler(source(c.name));
        // Advancing after construction makes a stamp by start() differ from the constructor's by
        // exactly 1.0.
        clock.advance(1.0);

        ::testing::internal::CaptureStdout();
        sampler.start();
        const std::string out = ::testing::internal::GetCapturedStdout();

        EXPECT_FALSE(sampler._running);
        EXPECT_EQ(log.messages().filter(u"[AudioSampler]"_q),
                  QStringList{u"[AudioSampler] Stream Fehler: "_q + c.error});
        // The plain form of a failure with two arguments is their group.
        EXPECT_EQ(QString::fromStdString(out),
                  u"Mixer Stream Fehler: "_q + c.error.mid(c.error.indexOf(u'(')) + u"\n"_q);
        EXPECT_EQ(fake.live_initializations(), 0);
        EXPECT_EQ(sampler.last_activity.load(), c.stamped ? clock.now() : clock.now() - 1.0);
        // A stream that would not start was closed with the initialisation.
        for (const auto& s : fake.streams()) EXPECT_TRUE(s->closed_by_terminate);

        // The following start runs in a fresh initialisation, prints nothing and must leave none
        // open after its stop.
        if (c.call == PaCall::DeviceCount) continue;
        // The next start takes a new initialisation and succeeds.
        ::testing::internal::CaptureStdout();
        sampler.start();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(sampler._running);
        EXPECT_EQ(fake.live_initializations(), 1);
        sampler.stop();
        EXPECT_EQ(fake.live_initializations(), 0);
    }
}

// The held peak is the larger of the block's peak and the old hold times 0.85: 0.5, then 0.5 *
// 0.85 = 0.425 beats 0.2, then 0.6 beats 0.425 * 0.85. The hold is kept unclamped: after -2.0 it
// reads 1.0, and 2 * 0.85^4 ≈ 1.044 still reads 1.0, while 2 * 0.85^5 ≈ 0.887 shows.
TEST_F(AudioSamplerTest, DecayAndUnclampedHold) {
    auto sampler = running_stereo_sampler();
    EXPECT_EQ(sampler->get_peak(), 0.0);

    ASSERT_TRUE(pa.deliver(block(2, 0.5f), 1024));
    EXPECT_DOUBLE_EQ(sampler->get_peak(), 0.5);
    ASSERT_TRUE(pa.deliver(block(2, -0.2f), 1024));
    EXPECT_DOUBLE_EQ(sampler->get_peak(), 0.425);
    ASSERT_TRUE(pa.deliver(block(2, 0.6f), 1024));
    EXPECT_NEAR(sampler->get_peak(), 0.6, 1e-7);

    ASSERT_TRUE(pa.deliver(block(2, -2.0f), 1024));
    EXPECT_EQ(sampler->get_peak(), 1.0);
    for (int i = 1; i <= 4; ++i) {
        ASSERT_TRUE(pa.deliver(block(2, 0.0f), 1024));
        EXPECT_EQ(sampler->get_peak(), 1.0) << "silent block " << i;
    }
    ASSERT_TRUE(pa.deliver(block(2, 0.0f), 1024));
    EXPECT_NEAR(sampler->get_peak(), 2.0 * std::pow(0.85, 5), 1e-9);
    // Reading the peak does not decay it; two reads agree.
    EXPECT_EQ(sampler->get_peak(), sampler->get_peak());
}

// The peak is the largest magnitude over every interleaved sample, so one negative sample on the
// right channel of the last frame decides it.
TEST_F(AudioSamplerTest, EverySampleOfEveryChannelCounts) {
    auto sampler = running_stereo_sampler();
    std::vector<float> b = block(2, 0.01f);
    b.back() = -0.75f;  // last frame, second channel
    ASSERT_TRUE(pa.deliver(b, 1024));
    EXPECT_FLOAT_EQ(static_cast<float>(sampler->get_peak()), 0.75f);
}

// Deliveries without samples stamp last_activity but are not blocks, so the held peak is unchanged
// while inside the grace.
TEST_F(AudioSamplerTest, EmptyBlockStampsActivityAndKeepsThePeak) {
    auto sampler = running_stereo_sampler();
    ASSERT_TRUE(pa.deliver(block(2, 0.4f), 1024));
    clock.advance(0.15);
    ASSERT_TRUE(pa.deliver(nullptr, 0));
    EXPECT_EQ(sampler->last_activity.load(), clock.now());
    clock.advance(0.05);
    ASSERT_TRUE(pa.deliver(nullptr, 1024));  // no input data for the block
    EXPECT_EQ(sampler->last_activity.load(), clock.now());
    EXPECT_FLOAT_EQ(static_cast<float>(sampler->get_peak()), 0.4f);
    // A direct call with no buffers still asks PortAudio to continue.
    EXPECT_EQ(sampler->_callback(nullptr, 0, nullptr, 0), kPortAudioContinue);
    // Deliveries without samples bring no block: past the grace the level
    // falls as for silence.
    clock.advance(0.1);
    // 0.3 s have passed since the last real block, about 14 block durations at 1024 / 48000 s, so
    // the level is well below ten decay steps.
    ASSERT_TRUE(pa.deliver(nullptr, 1024));
    EXPECT_LT(sampler->get_peak(), 0.4 * std::pow(0.85, 10));
}

// A second start() on a running sampler neither initialises again nor opens a stream nor logs.
TEST_F(AudioSamplerTest, StartWhileRunningDoesNothing) {
    auto sampler = running_stereo_sampler();
    sampler->start();
    EXPECT_EQ(pa.initialize_calls(), 1);
    EXPECT_EQ(pa.streams().size(), 1u);
    EXPECT_TRUE(log.messages().isEmpty());
}

TEST_F(AudioSamplerTest, StopIsSafeToRepeatAndKeepsPeakAndActivity) {
    // stop() on a sampler never started does not touch PortAudio.
    AudioSampler never(source(u"Mic"_q));
    never.stop();
    never.stop();
    EXPECT_EQ(pa.initialize_calls(), 0);

    auto sampler = running_stereo_sampler();
    ASSERT_TRUE(pa.deliver(block(2, 0.8f), 1024));
    const double active = sampler->last_activity.load();
    clock.advance(0.1);
    sampler->stop();
    sampler->stop();

    // After stop() the stream no longer takes deliveries; the peak and activity stamp keep their
    // last values.
    EXPECT_FALSE(pa.deliver(block(2, 0.1f), 1024));
    EXPECT_FLOAT_EQ(static_cast<float>(sampler->get_peak()), 0.8f);
    EXPECT_EQ(sampler->last_activity.load(), active);
    // The second stop() made no further stop or terminate call.
    EXPECT_EQ(pa.last_stream()->stop_calls, 1);
    EXPECT_EQ(pa.terminate_calls(), 1);
    EXPECT_TRUE(log.messages().isEmpty());

    // A restart resolves anew in a new initialisation; the held peak decays
    // from its old value.
    sampler->start();
    ASSERT_TRUE(sampler->_running);
    EXPECT_EQ(pa.last_stream()->init_id, 2);
    ASSERT_TRUE(pa.deliver(block(2, 0.0f), 1024));
    // The 0.1 s between the last block and the restart lies within the grace, so only the silent
    // block decays the hold: 0.8 * 0.85.
    EXPECT_NEAR(sampler->get_peak(), 0.8 * 0.85, 1e-7);
}

// Failures in stopping the stream or terminating PortAudio are swallowed: the stream is still
// closed, the initialisation ended, and nothing is logged.
TEST_F(AudioSamplerTest, FailingStopStillEndsStreamAndInitialisation) {
    auto sampler = running_stereo_sampler();
    pa.fail(PaCall::StopStream);
    pa.fail(PaCall::Terminate);
    sampler->stop();

    EXPECT_FALSE(sampler->_running);
    EXPECT_TRUE(pa.last_stream()->closed());
    EXPECT_FALSE(pa.deliver(block(2, 0.5f), 1024));
    EXPECT_EQ(pa.live_initializations(), 0);
    EXPECT_TRUE(log.messages().isEmpty());
}

// Destroying a running sampler closes its stream and ends its initialisation, as stop() does.
TEST_F(AudioSamplerTest, DestroyingARunningSamplerStopsIt) {
    auto sampler = running_stereo_sampler();
    const auto stream = pa.last_stream();
    sampler.reset();
    EXPECT_TRUE(stream->closed());
    EXPECT_FALSE(pa.deliver(block(2, 0.5f), 1024));
    EXPECT_EQ(pa.live_initializations(), 0);
}

// Silence after each of `levels` blocks delivered at once: on a stream of
// samples one full block per level, on a stream of block maxima one frame
// per level. Left channel `level`, right channel -level/2.
bool deliver_blocks(FakePortAudio& fake, const std::vector<float>& levels, bool maxima) {
    // With block_peak_rate set the fake treats each frame as one block's maxima, so a delivery of
    // n frames stands for n blocks.
    if (maxima) {
        std::vector<float> frames;
        for (float l : levels) frames.insert(frames.end(), {l, -l / 2});
        return fake.deliver(frames, static_cast<unsigned long>(levels.size()));
    }
    for (float l : levels) {
        std::vector<float> b = block(2, 0.0f);
        for (std::size_t i = 0; i < b.size(); i += 2) {
            b[i] = l;
            b[i + 1] = -l / 2;
        }
        // Stops at the first delivery the fake refuses, such as after a stop.
        if (!fake.deliver(b, 1024)) return false;
    }
    return true;
}

// A source that stops delivering: past the grace the level read falls by
// 0.85 for every block duration since its last block, open or stopped.
TEST_F(AudioSamplerTest, NoBlocksReadAsSilenceOverTheTimePassed) {
    // block_seconds is the time one block stands for: 1024 frames at the rate, or one maximum at
    // block_peak_rate.
    struct Case {
        const char* what;
        double rate;
        std::optional<double> block_peak_rate;
        bool stop;
        double block_seconds;
    };
    const Case cases[] = {
        {"samples at 48 kHz", 48000.0, std::nullopt, false, 1024.0 / 48000.0},
        {"samples at 44.1 kHz", 44100.0, std::nullopt, false, 1024.0 / 44100.0},
        {"block maxima, 40 a second", 48000.0, 40.0, false, 1.0 / 40.0},
        {"a stopped sampler", 48000.0, std::nullopt, true, 1024.0 / 48000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePortAudio fake({FakePaDevice::wasapi_input(u"Mic"_q, 2, c.rate)});
        fake.block_peak_rate = c.block_peak_rate;
        ScopedBackends use({.portaudio = &fake});
        AudioSampler sampler(source(u"Mic"_q));
        sampler.start();
        ASSERT_TRUE(sampler._running);
        const double t0 = clock.now();
        // One full-scale block sets the hold to 1.0 at t0.
        ASSERT_TRUE(deliver_blocks(fake, {1.0f}, c.block_peak_rate.has_value()));
        if (c.stop) sampler.stop();
        EXPECT_EQ(sampler.get_peak(), 1.0);

        // The strip's ticks: the level holds through the grace, then only falls.
        double last = 1.0;
        // Reads every 33 ms up to 1.6 s, as a strip polls: unchanged within the grace, never
        // rising after it.
        for (int i = 1; i * 0.033 < 1.6; ++i) {
            clock.set(t0 + i * 0.033);
            const double v = sampler.get_peak();
            if (i * 0.033 <= AudioSampler::kDeliveryGrace) {
                EXPECT_EQ(v, 1.0) << "tick " << i;
            }
            EXPECT_LE(v, last) << "tick " << i;
            last = v;
        }
        // At 1.5 s and 48 kHz about 70 block durations have passed, and 0.85^70 is far below
        // 0.001.
        for (const double after : {1.5, 1.6}) {
            clock.set(t0 + after);
            EXPECT_LE(sampler.get_peak(), 0.001) << after << " s after the last block";
        }
        for (const int k : {12, 30}) {
            // The extra half block places the reading mid-interval, so the count of missed blocks
            // is exactly k and not on a rounding edge.
            clock.set(t0 + (k + 0.5) * c.block_seconds);
            EXPECT_NEAR(sampler.get_peak(), std::pow(0.85, k), 1e-12) << k << " blocks missed";
        }
        sampler.stop();
        // Resetting the clock gives every case the same start time.
        clock.set(t0);
    }
}

// Deliveries that bring one or two blocks, on time or somewhat late, read
// exactly the per-block value at every tick: no dip between deliveries.
TEST_F(AudioSamplerTest, RegularDeliveryReadsThePerBlockValueAtEveryTick) {
    struct Case {
        const char* what;
        std::optional<double> block_peak_rate;
        int blocks_per_delivery;
        // The late delivery carries every block due by its arrival, so the count of blocks stays
        // true to the time passed.
        double late;  // the fifth delivery comes this much later, with the blocks due by then
    };
    const Case cases[] = {
        {"one block per delivery", std::nullopt, 1, 0.0},
        {"two blocks per delivery", std::nullopt, 2, 0.0},
        {"two block maxima per delivery", 47.0, 2, 0.0},
        {"a delivery 200 ms late", std::nullopt, 2, 0.2},
        {"block maxima 200 ms late", 47.0, 2, 0.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePortAudio fake({FakePaDevice::wasapi_input(u"Mic"_q, 2)});
        fake.block_peak_rate = c.block_peak_rate;
        ScopedBackends use({.portaudio = &fake});
        const bool maxima = c.block_peak_rate.has_value();
        const double block_seconds = maxima ? 1.0 / *c.block_peak_rate : 1024.0 / 48000.0;
        AudioSampler sampler(source(u"Mic"_q));
        sampler.start();
        ASSERT_TRUE(sampler._running);
        const double t0 = clock.now();
        ASSERT_TRUE(deliver_blocks(fake, {1.0f}, maxima));

        // Deliveries as (time, blocks) in order.
        std::vector<std::pair<double, int>> deliveries;
        // due is the number of the next block to deliver; a delivery comes when its last block has
        // ended, at (due + blocks - 1) * block_seconds.
        int due = 1;
        for (int n = 1; due * block_seconds < 1.2; ++n) {
            int blocks = c.blocks_per_delivery;
            double at = (due + blocks - 1) * block_seconds;
            if (n == 5 && c.late > 0) {
                at += c.late;
                // Two blocks per delivery at 48 kHz: deliveries one to four bring blocks 1 to 8,
                // so due is 9, at = 10 * 0.021333 + 0.2 ≈ 0.4133, floor(19.375) = 19 and the
                // delivery brings 19 - 9 + 1 = 11 blocks.
                blocks = static_cast<int>(std::floor(at / block_seconds)) - due + 1;
            }
            deliveries.emplace_back(at, blocks);
            due += blocks;
        }

        double expected = 1.0;
        std::size_t next = 0;
        for (int i = 1; i * 0.033 < 1.0; ++i) {
            const double tick = i * 0.033;
            // Every delivery due by the tick is made first, each at its own time, so the reading
            // right after it can be checked too.
            for (; next < deliveries.size() && deliveries[next].first <= tick; ++next) {
                clock.set(t0 + deliveries[next].first);
                ASSERT_TRUE(deliver_blocks(
                    fake, std::vector<float>(static_cast<std::size_t>(deliveries[next].second), 0.0f),
                    maxima));
                // Each silent block multiplies the expected level by 0.85; the checks demand exact
                // equality, not nearness.
                for (int b = 0; b < deliveries[next].second; ++b) expected *= 0.85;
                EXPECT_EQ(sampler.get_peak(), expected) << "right after delivery " << next;
            }
            clock.set(t0 + tick);
            EXPECT_EQ(sampler.get_peak(), expected) << "tick " << i;
        }
        sampler.stop();
        clock.set(t0);
    }
}

// After 0.5 s with no block, 0.5 / (1024 / 48000) ≈ 23.4, so the reading has fallen 23 steps.
TEST_F(AudioSamplerTest, BlocksAfterAGapGoOnFromTheFallenLevel) {
    auto sampler = running_stereo_sampler();
    const double t0 = clock.now();
    ASSERT_TRUE(pa.deliver(block(2, 1.0f), 1024));
    clock.set(t0 + 0.5);
    const double fallen = sampler->get_peak();
    EXPECT_NEAR(fallen, std::pow(0.85, 23), 1e-12);

    // The block that ends the gap is one of the silent ones: no jump back up.
    ASSERT_TRUE(pa.deliver(block(2, 0.0f), 1024));
    EXPECT_NEAR(sampler->get_peak(), fallen, 1e-12);
    // A block louder than the fallen level raises it again straight away.
    ASSERT_TRUE(pa.deliver(block(2, 0.05f), 1024));
    EXPECT_FLOAT_EQ(static_cast<float>(sampler->get_peak()), 0.05f);

    // Nor after a stop and a restart two seconds later.
    sampler->stop();
    clock.advance(2.0);
    sampler->start();
    ASSERT_TRUE(sampler->_running);
    ASSERT_TRUE(pa.deliver(block(2, 0.0f), 1024));
    // Two seconds across a stop and restart are about 94 block durations, and they count as missed
    // blocks.
    EXPECT_LT(sampler->get_peak(), 0.05 * std::pow(0.85, 90));
}

// A stream of block maxima folds into the same peaks as the blocks it stands
// for, however many come in one delivery.
TEST_F(AudioSamplerTest, BlockMaximaGiveThePeaksOfTheirBlocks) {
    // The same levels are fed once as full blocks and once as one maximum per block, and both must
    // read alike after every delivery.
    const std::vector<std::vector<float>> deliveries{
        {0.5f, 0.2f, 0.6f}, {0.0f, 0.0f}, {-2.0f}, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, {0.3f, 0.9f}, {0.1f}};
    std::vector<double> seen[2];
    for (const bool maxima : {false, true}) {
        SCOPED_TRACE(maxima ? "block maxima" : "samples");
        FakePortAudio fake({FakePaDevice::wasapi_input(u"Mic"_q, 2)});
        if (maxima) fake.block_peak_rate = 47.0;
        ScopedBackends use({.portaudio = &fake});
        AudioSampler sampler(source(u"Mic"_q));
        sampler.start();
        ASSERT_TRUE(sampler._running);
        // The stream is opened with block_peaks_ok set in both modes.
        EXPECT_TRUE(fake.last_stream()->params.block_peaks_ok);
        for (const auto& d : deliveries) {
            ASSERT_TRUE(deliver_blocks(fake, d, maxima));
            seen[maxima].push_back(sampler.get_peak());
        }
        sampler.stop();
    }
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_NEAR(seen[0][0], 0.6, 1e-7);
    EXPECT_NEAR(seen[0][1], 0.6 * 0.85 * 0.85, 1e-7);
    EXPECT_EQ(seen[0][2], 1.0);
    // After -2.0 and five silent blocks the hold is 2 * 0.85^5 ≈ 0.887; 0.3 loses to 0.887 * 0.85
    // ≈ 0.754, then 0.9 beats 0.754 * 0.85.
    EXPECT_NEAR(seen[0][4], 0.9, 1e-7);
}

TEST_F(AudioSamplerTest, UnusualNamesStayOnOneLogLine) {
    // Quotes, a newline, a control character, an emoji and a %1 that must not be treated as a
    // placeholder.
    const QString odd = u"Mic 'A' \"B\"\n\x02 \U0001F3A4 %1"_q;
    pa.devices = {FakePaDevice::wasapi_input(odd)};
    AudioSampler found(source(odd));
    found.start();
    ASSERT_TRUE(found._running);
    AudioSampler missing(source(u"Weg\r\n'%1'"_q));
    ::testing::internal::CaptureStdout();
    missing.start();
    (void)::testing::internal::GetCapturedStdout();

    // Each name is written in the notation with its controls escaped, and %1 stays literal.
    EXPECT_EQ(log.messages(),
              (QStringList{
                  u"[AudioSampler] Stream geöffnet: idx=0 name='Mic \\'A\\' \"B\"\\n\\x02 \U0001F3A4 %1'"_q,
                  u"[AudioSampler] Gerät nicht gefunden: target=\"Weg\\r\\n'%1'\""_q,
                  u"[AudioSampler] Stream Fehler: RuntimeError('Gerät nicht gefunden: \"Weg\\\\r\\\\n\\'%1\\'\"')"_q,
              }));
    // Three line ends for three messages: the carriage return and newline inside the missing name
    // were escaped, not written raw.
    EXPECT_EQ(log.bytes().count("\r\n"), 3);
}

}  // namespace
}  // namespace sonvara
