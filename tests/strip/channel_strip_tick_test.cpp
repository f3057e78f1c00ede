// The strip's 33 ms step (watchdog, start attempts, meter feed, volume and
// mute pull, value label) and its reactions to the slider and the mute
// button, on the fakes and the manual clock.

#include "channel_strip.h"

#include "level_meter.h"
#include "scaled_slider.h"
#include "strip_fixture.h"

#include <QLabel>
#include <QPushButton>

#include <cmath>
#include <string>

namespace sonvara {
namespace {

using namespace sonvara::testing;

const QString kNotFound = u"OSError(-2147023728, 'Element nicht gefunden.')"_q;

class StripTick : public StripTest {
protected:
    void SetUp() override { pa.devices = {FakePaDevice::wasapi_input(u"Mikrofon (USB)"_q)}; }

    // An "extra" strip on the microphone, bound to its endpoint unless
    // `bound` is false (then Core Audio knows no endpoint at all).
    std::unique_ptr<ChannelStrip> strip_on_mic(bool bound = true) {
        ca = FakeCoreAudio();
        if (bound) mic = ca.add_endpoint(DataFlow::Capture, u"Mikrofon (USB)"_q);
        auto strip = make_strip(u"extra"_q);
        EXPECT_EQ(strip->hw_volume != nullptr, bound);
        return strip;
    }
};

TEST_F(StripTick, WatchdogRestartsOnlyAfterMoreThanThreeSilentSeconds) {
    const auto strip = strip_on_mic();
    AudioSampler* sampler = strip->sampler.get();
    ASSERT_TRUE(sampler->_running);
    const auto first_stream = pa.last_stream();
    const double opened = sampler->last_activity.load();

    clock.set(opened + 3.0);
    strip->_update();
    EXPECT_EQ(pa.streams().size(), 1u);

    clock.set(opened + 3.001);
    strip->_update();
    ASSERT_EQ(pa.streams().size(), 2u);
    EXPECT_TRUE(first_stream->closed());
    EXPECT_EQ(strip->sampler.get(), sampler);  // the same sampler, restarted
    EXPECT_TRUE(sampler->_running);
    EXPECT_EQ(sampler->_last_retry, 0.0);  // a watchdog restart is no start attempt

    // A block keeps it alive; so does a clock set back.
    clock.advance(2.0);
    ASSERT_TRUE(deliver(0.1));
    clock.advance(2.9);
    strip->_update();
    clock.set(opened);
    strip->_update();
    EXPECT_EQ(pa.streams().size(), 2u);
}

TEST_F(StripTick, StartAttemptsComeAtOnceThenMoreThanFiveSecondsApart) {
    pa.fail(PaCall::OpenStream);
    const auto strip = strip_on_mic();
    ASSERT_FALSE(strip->sampler->_running);
    const int after_switch = pa.calls(PaCall::OpenStream);

    struct Step {
        double at;  // seconds after the start
        bool attempt;
    };
    // The very next step tries; then only a step more than 5.0 s after the
    // last attempt, also after the clock was set back.
    const Step steps[] = {{0.0, true},  {0.033, false}, {5.0, false}, {5.25, true},
                          {1.0, false}, {10.25, false}, {10.5, true}, {15.5, false}};
    int attempts = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("at " + std::to_string(s.at));
        clock.set(kStartTime + s.at);
        const double retry_before = strip->sampler->_last_retry;
        strip->_update();
        attempts += s.attempt ? 1 : 0;
        EXPECT_EQ(pa.calls(PaCall::OpenStream), after_switch + attempts);
        EXPECT_EQ(strip->sampler->_last_retry, s.attempt ? kStartTime + s.at : retry_before);
    }
    EXPECT_FALSE(strip->sampler->_running);
}

TEST_F(StripTick, PullsAtOnceThenAtLeastOneAndAHalfSecondsApart) {
    const auto strip = strip_on_mic();
    const int reads_after_switch = ca.calls(EpCall::GetVolume);

    struct Step {
        double at;
        float volume;  // set elsewhere before the step
        bool pull;
        int slider;
    };
    const Step steps[] = {
        {0.0, 0.30f, true, 30},      // the first step with a binding pulls at once
        {1.4999, 0.40f, false, 30},  //
        {1.5, 0.40f, true, 40},      // exactly 1.5 s after the last pull
        {0.2, 0.50f, false, 40},     // clock set back: waits for the stored time
        {2.9999, 0.50f, false, 40},  //
        {3.0, 0.50f, true, 50},
    };
    int pulls = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("at " + std::to_string(s.at));
        mic->volume = s.volume;
        clock.set(kStartTime + s.at);
        log.clear();
        strip->_update();
        pulls += s.pull ? 1 : 0;
        EXPECT_EQ(ca.calls(EpCall::GetVolume), reads_after_switch + pulls);
        EXPECT_EQ(strip->slider->value(), s.slider);
        EXPECT_EQ(strip->lbl_val->text(), QString::number(s.slider) + u"%"_q);
        EXPECT_DOUBLE_EQ(strip->gain, s.slider / 100.0);
        EXPECT_TRUE(log.messages().isEmpty());
    }
    EXPECT_EQ(mic->set_volume_calls, 0);  // nothing written back
}

TEST_F(StripTick, PulledScalarIsRoundedToTheNearestPercentage) {
    const auto strip = strip_on_mic();
    // The slider at 57 writes 0.57f, whose value is 0.5699999928: the next
    // pull leaves the slider at 57.
    strip->slider->setValue(57);
    EXPECT_EQ(mic->volume, 0.57f);
    strip->_update();
    EXPECT_EQ(strip->slider->value(), 57);

    struct Case {
        float scalar;
        int slider;
    };
    // 0.125 and 0.625 are exact halves of a percent; 0.005f lies just below one.
    for (const Case& c : {Case{0.999f, 100}, Case{0.994f, 99}, Case{0.3f, 30}, Case{1.0f, 100},
                          Case{0.0f, 0}, Case{0.005f, 0}, Case{0.125f, 13}, Case{0.625f, 63},
                          Case{0.00501f, 1}}) {
        SCOPED_TRACE(std::to_string(c.scalar));
        mic->volume = c.scalar;
        clock.advance(1.5);
        strip->_update();
        EXPECT_EQ(strip->slider->value(), c.slider);
        EXPECT_EQ(strip->gain, c.slider / 100.0);
    }
}

// Every whole percent, as the scalar of a float and as PulseAudio stores it
// (a 16-bit fraction of its normal volume), shows as itself after a device
// switch and after a pull.
TEST_F(StripTick, EveryPercentReadsAsItself) {
    const auto strip = strip_on_mic();
    for (int v = 0; v <= 100; ++v) {
        const float levels[] = {
            static_cast<float>(v / 100.0),
            static_cast<float>(std::round(v * 65536.0 / 100.0) / 65536.0),
        };
        for (const float level : levels) {
            SCOPED_TRACE(std::to_string(v) + "% as " + std::to_string(level));
            const QString label = QString::number(v) + u"%"_q;
            mic->volume = level;
            strip->_on_device_changed();
            EXPECT_EQ(strip->slider->value(), v);
            EXPECT_EQ(strip->lbl_val->text(), label);

            // From the other end of the range, so the pull has to move it.
            mic->volume = v < 50 ? 1.0f : 0.0f;
            clock.advance(1.5);
            strip->_update();
            ASSERT_EQ(strip->slider->value(), v < 50 ? 100 : 0);
            mic->volume = level;
            clock.advance(1.5);
            strip->_update();
            EXPECT_EQ(strip->slider->value(), v);
            EXPECT_EQ(strip->lbl_val->text(), label);
        }
    }
    EXPECT_EQ(mic->set_volume_calls, 0);
}

TEST_F(StripTick, MuteSetElsewhereVeilsTheStripWithoutWriteBack) {
    const auto strip = strip_on_mic();
    strip->_update();
    mic->mute = true;
    clock.advance(1.5);
    log.clear();
    strip->_update();
    EXPECT_TRUE(strip->btn_mute->isChecked());
    EXPECT_TRUE(strip->muted);
    EXPECT_TRUE(strip->meter->muted());
    EXPECT_EQ(strip->lbl_val->text(), u"MUT"_q);
    EXPECT_EQ(mic->set_mute_calls, 0);
    EXPECT_TRUE(log.messages().isEmpty());

    mic->mute = false;
    clock.advance(1.5);
    strip->_update();
    EXPECT_FALSE(strip->btn_mute->isChecked());
    EXPECT_FALSE(strip->meter->muted());
    EXPECT_EQ(strip->lbl_val->text(), u"100%"_q);
    EXPECT_EQ(mic->set_mute_calls, 0);
}

TEST_F(StripTick, MeterGetsThePeakScaledByTheSliderOnlyWithoutBinding) {
    struct Case {
        bool bound;
        bool mute;
        double expected;
    };
    // 0.75 is a float exactly, as the block's samples are.
    for (const Case& c : {Case{false, false, 0.375}, Case{true, false, 0.75},
                          Case{false, true, 0.0}, Case{true, true, 0.0}}) {
        SCOPED_TRACE(std::string(c.bound ? "bound" : "unbound") + (c.mute ? ", muted" : ""));
        const auto strip = strip_on_mic(c.bound);
        strip->slider->setValue(50);
        if (c.mute) strip->btn_mute->click();
        ASSERT_TRUE(deliver(0.75));
        strip->_update();
        EXPECT_EQ(strip->meter->value(), c.expected);
        EXPECT_EQ(strip->lbl_val->text(), c.mute ? u"MUT"_q : u"50%"_q);
    }
}

TEST_F(StripTick, StripWithoutSamplerStillPullsAndLabels) {
    const auto strip = strip_on_mic();
    strip->sampler.reset();
    strip->meter->set_value(0.7);
    mic->volume = 0.2f;
    strip->_update();
    EXPECT_DOUBLE_EQ(strip->meter->value(), 0.7);
    EXPECT_EQ(strip->slider->value(), 20);
    EXPECT_EQ(strip->lbl_val->text(), u"20%"_q);
}

TEST_F(StripTick, SliderMovedWhileMutedShowsThePercentageUntilTheNextStep) {
    const auto strip = strip_on_mic();
    strip->btn_mute->click();
    strip->_update();
    strip->slider->setValue(40);
    EXPECT_EQ(strip->lbl_val->text(), u"40%"_q);
    EXPECT_EQ(mic->volume, 0.4f);
    strip->_update();
    EXPECT_EQ(strip->lbl_val->text(), u"MUT"_q);
}

TEST_F(StripTick, SliderAndMuteReachTheBoundEndpointOrLogThatNoneIsBound) {
    for (const bool bound : {true, false}) {
        SCOPED_TRACE(bound ? "bound" : "unbound");
        const auto strip = strip_on_mic(bound);
        mic->set_volume_calls = mic->set_mute_calls = 0;
        log.clear();

        strip->slider->setValue(40);
        EXPECT_EQ(strip->gain, 0.4);
        EXPECT_EQ(strip->lbl_val->text(), u"40%"_q);
        strip->btn_mute->click();
        EXPECT_TRUE(strip->muted);
        EXPECT_TRUE(strip->meter->muted());
        EXPECT_EQ(strip->lbl_val->text(), u"40%"_q);  // the next step shows MUT

        if (bound) {
            EXPECT_EQ(mic->volume, 0.4f);
            EXPECT_TRUE(mic->mute);
            EXPECT_EQ(lines(), QStringList());
        } else {
            EXPECT_EQ(mic->set_volume_calls + mic->set_mute_calls, 0);
            EXPECT_EQ(lines(),
                      (QStringList{u"[Kanal] slider changed to 40% but hw_volume is None"_q,
                                   u"[Kanal] mute toggle but hw_volume is None"_q}));
        }
    }
}

TEST_F(StripTick, GoneEndpointKeepsThePullSilentAndLogsEveryWrite) {
    const auto strip = strip_on_mic();
    for (EpCall call : {EpCall::GetVolume, EpCall::SetVolume, EpCall::GetMute, EpCall::SetMute})
        ca.fail({.call = call});
    log.clear();

    strip->_update();
    EXPECT_EQ(strip->slider->value(), 100);
    EXPECT_FALSE(strip->btn_mute->isChecked());
    EXPECT_TRUE(log.messages().isEmpty());

    strip->slider->setValue(40);
    strip->btn_mute->click();
    EXPECT_EQ(strip->gain, 0.4);  // the strip changes all the same
    EXPECT_TRUE(strip->muted);
    EXPECT_EQ(log.messages(),
              (QStringList{u"[Kanal] SetMasterVolumeLevelScalar failed: "_q + kNotFound,
                           u"[Kanal] SetMute failed: "_q + kNotFound}));

    clock.advance(1.5);
    strip->_update();
    EXPECT_EQ(strip->slider->value(), 40);
    EXPECT_TRUE(strip->btn_mute->isChecked());
    EXPECT_EQ(log.messages().size(), 2);
}

}  // namespace
}  // namespace sonvara
