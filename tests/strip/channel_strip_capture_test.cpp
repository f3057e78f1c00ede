// A strip capturing for real through libpulse from a private daemon, on the
// system clock: when the sink it records goes away, its meter falls to the
// floor by itself, though no block comes any more. Also built with
// ThreadSanitizer by scripts/test.

#include "channel_strip.h"

#include "audio_backends.h"
#include "backends/pulse_connection.h"
#include "backends/pulse_core_audio.h"
#include "backends/pulse_portaudio.h"
#include "level_meter.h"
#include "log_capture.h"
#include "private_pulse.h"
#include "qstring_literals.h"
#include "scoped_backends.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace sonvara::testing {
namespace {

using namespace std::chrono_literals;

const NullDevice kSink{u"spk_weg"_q, u"Lautsprecher (Café Ü)"_q};

class StripCapture : public ::testing::Test {
protected:
    void SetUp() override { SONVARA_START_PRIVATE_PULSE(daemon_); }

    PrivatePulseDaemon daemon_{{}, {}};
    LogCapture log_;
};

TEST_F(StripCapture, MeterFallsToTheFloorOnceTheRecordedSinkIsGone) {
    const std::optional<int> module = daemon_.load_null_sink(kSink);
    ASSERT_TRUE(module);
    ASSERT_TRUE(daemon_.play_tone(kSink.name, 0.5, 60.0));

    auto connection = std::make_shared<PulseConnection>();
    PulsePortAudio capture(connection);
    PulseCoreAudio endpoints(connection);
    ScopedBackends backends({.portaudio = &capture, .core_audio = &endpoints});
    Clock& clock = clock_backend();

    ChannelStrip strip(u"Desktop"_q, u"output"_q);
    ASSERT_TRUE(strip.sampler && strip.sampler->_running) << log_.messages().join(u'\n').toStdString();
    // Ticks as the strip's timer gives them, until `condition` holds or a
    // ceiling only a hang reaches.
    auto tick_until = [&](auto condition) {
        return wait_until(
            [&] {
                strip._update();
                return condition();
            },
            30000ms);
    };
    ASSERT_TRUE(tick_until([&] { return std::fabs(strip.meter->value() - 0.5) < 0.05; }))
        << "meter " << strip.meter->value();

    ASSERT_TRUE(daemon_.unload_module(*module));
    // However long the machine takes, the first tick two seconds after the
    // last block finds the meter at the floor (-60 dB).
    ASSERT_TRUE(tick_until([&] { return clock.now() - strip.sampler->last_activity.load() >= 2.0; }));
    strip._update();
    EXPECT_LE(strip.meter->value(), 0.001);
}

}  // namespace
}  // namespace sonvara::testing
