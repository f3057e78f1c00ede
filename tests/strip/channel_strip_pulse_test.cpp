// A strip on the real PulseAudio endpoint backend, against a private daemon:
// its capture source is a fake PortAudio loopback device named after one of
// the daemon's sinks, as PortAudio names loopback devices on Windows. The
// strip binds that sink by name; volume and mute set with pactl reach the
// strip by its next pulls, and the strip's slider and mute button reach the
// sink.

#include "channel_strip.h"

#include "fake_portaudio.h"
#include "log_capture.h"
#include "manual_clock.h"
#include "private_pulse.h"
#include "backends/pulse_core_audio.h"
#include "qstring_literals.h"
#include "scaled_slider.h"
#include "scoped_backends.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

namespace sonvara::testing {
namespace {

const QString kOtherSink = QStringLiteral("spk_other");
const QString kSink = QStringLiteral("spk_main");
const QString kSinkText = u"Lautsprecher (Café Ü)"_q;

class StripOnPulse : public ::testing::Test {
protected:
    void SetUp() override {
        const auto missing = PrivatePulseDaemon::missing_tool();
        SONVARA_REQUIRE_OR_SKIP(!missing, missing.value_or(QString()).toStdString());
        QString error;
        ASSERT_TRUE(daemon_.start(&error)) << error.toStdString();
        daemon_.use_in_this_process();
        // The bound sink is not the default one: it is found by its name.
        pactl_ok({QStringLiteral("set-default-sink"), kOtherSink});
        backend_ = std::make_unique<PulseCoreAudio>();
        backends_ = std::make_unique<ScopedBackends>(
            ScopedBackends::Set{.portaudio = &pa_, .core_audio = backend_.get(), .clock = &clock_});
    }

    void pactl_ok(const QStringList& args) {
        const CommandResult r = daemon_.pactl(args);
        ASSERT_EQ(r.exit_code, 0) << args.join(u' ').toStdString() << ": " << r.err.toStdString();
    }

    std::vector<int> sink_volumes() { return daemon_.volumes(true, kSink); }
    bool sink_muted() { return daemon_.muted(true, kSink); }

    // The backend answers from what the server's events last told it, which
    // a change made with pactl reaches a moment after pactl returns, and the
    // strip's changes reach the server a moment after they return: these
    // wait for it.
    bool eventually(const std::function<bool()>& done) {
        return wait_until(done, std::chrono::milliseconds(5000));
    }
    bool backend_reads_sink_level(float level) {
        return eventually([&] {
            auto enumerator = backend_->create_enumerator();
            if (!enumerator) return false;
            auto all = enumerator.value()->enum_audio_endpoints(DataFlow::Render, kAllDeviceStates);
            if (!all) return false;
            for (int i = 0; i < all.value()->count().value(); ++i) {
                auto e = all.value()->item(i);
                if (!e || e.value()->friendly_name().value() != kSinkText) continue;
                auto v = e.value()->activate_volume();
                return v && v.value()->get_master_volume_level_scalar().value() == level;
            }
            return false;
        });
    }
    // Pulls, 1.5 s apart on the strip's clock, until `done` holds.
    bool pull_until(ChannelStrip& strip, const std::function<bool()>& done) {
        return eventually([&] {
            clock_.advance(1.5);
            strip._update();
            return done();
        });
    }

    LogCapture log_;
    PrivatePulseDaemon daemon_{{{kOtherSink, u"Kopfhörer"_q}, {kSink, kSinkText}}, {}};
    FakePortAudio pa_{{FakePaDevice::wasapi_loopback(kSinkText + u" [Loopback]"_q)}};
    ManualClock clock_;
    std::unique_ptr<PulseCoreAudio> backend_;
    std::unique_ptr<ScopedBackends> backends_;
};

TEST_F(StripOnPulse, FollowsAndSetsTheSinkItsSourceRecords) {
    pactl_ok({QStringLiteral("set-sink-volume"), kSink, QStringLiteral("16384")});  // 25 %
    ASSERT_TRUE(backend_reads_sink_level(0.25f));
    ChannelStrip strip(u"Desktop"_q, u"output"_q);
    ASSERT_NE(strip.hw_volume, nullptr);
    EXPECT_TRUE(log_.messages().contains(
        u"[hw_volume] matched: direction=0 friendly='lautsprecher (café ü)'"_q));
    EXPECT_EQ(strip.slider->value(), 25);
    EXPECT_EQ(strip.lbl_val->text(), u"25%"_q);
    EXPECT_FALSE(strip.btn_mute->isChecked());

    // Changed elsewhere: the next pull brings both into the strip.
    pactl_ok({QStringLiteral("set-sink-volume"), kSink, QStringLiteral("49152")});  // 75 %
    pactl_ok({QStringLiteral("set-sink-mute"), kSink, QStringLiteral("1")});
    EXPECT_TRUE(pull_until(strip, [&] { return strip.btn_mute->isChecked(); }));
    EXPECT_EQ(strip.slider->value(), 75);
    EXPECT_EQ(strip.gain, 0.75);
    EXPECT_TRUE(strip.btn_mute->isChecked());
    EXPECT_EQ(strip.lbl_val->text(), u"MUT"_q);

    pactl_ok({QStringLiteral("set-sink-mute"), kSink, QStringLiteral("0")});
    EXPECT_TRUE(pull_until(strip, [&] { return !strip.btn_mute->isChecked(); }));
    EXPECT_FALSE(strip.btn_mute->isChecked());
    EXPECT_EQ(strip.lbl_val->text(), u"75%"_q);

    // And the other way: the slider and the mute button set the sink.
    strip.slider->setValue(40);
    const int raw = static_cast<int>(std::ceil(static_cast<double>(0.4f) * 65536.0));
    EXPECT_TRUE(eventually([&] { return sink_volumes() == std::vector<int>{raw, raw}; }));
    strip.btn_mute->click();
    EXPECT_TRUE(eventually([&] { return sink_muted(); }));
    strip.btn_mute->click();
    EXPECT_TRUE(eventually([&] { return !sink_muted(); }));

    // The next pull reads back what the slider set.
    clock_.advance(1.5);
    strip._update();
    EXPECT_EQ(strip.slider->value(), 40);
    EXPECT_EQ(sink_volumes(), (std::vector<int>{raw, raw}));
}

// Percentages set with pactl show as themselves, and the strip's own
// settings read back unchanged, so a pull never moves the slider.
TEST_F(StripOnPulse, PercentagesSetElsewhereOrByTheSliderReadAsThemselves) {
    ChannelStrip strip(u"Desktop"_q, u"output"_q);
    ASSERT_NE(strip.hw_volume, nullptr);
    for (const int v : {1, 29, 57, 58, 99}) {
        SCOPED_TRACE(v);
        pactl_ok({QStringLiteral("set-sink-volume"), kSink, QString::number(v) + u"%"_q});
        EXPECT_TRUE(pull_until(strip, [&] { return strip.slider->value() == v; }));
        EXPECT_EQ(strip.lbl_val->text(), QString::number(v) + u"%"_q);

        const std::vector<int> before = sink_volumes();
        strip.slider->setValue(v == 99 ? 98 : v + 1);
        EXPECT_TRUE(eventually([&] { return sink_volumes() != before; }));
        const std::vector<int> written = sink_volumes();
        clock_.advance(1.5);
        strip._update();
        EXPECT_EQ(strip.slider->value(), v == 99 ? 98 : v + 1);
        EXPECT_EQ(sink_volumes(), written);
    }
}

// Two playback devices whose names overlap: the one listed first holds the
// other's name. The strip recording "Büro" sets "Büro", not the first one.
class StripOnOverlappingSinks : public ::testing::Test {
protected:
    void SetUp() override {
        const auto missing = PrivatePulseDaemon::missing_tool();
        SONVARA_REQUIRE_OR_SKIP(!missing, missing.value_or(QString()).toStdString());
        QString error;
        ASSERT_TRUE(daemon_.start(&error)) << error.toStdString();
        daemon_.use_in_this_process();
        backend_ = std::make_unique<PulseCoreAudio>();
        backends_ = std::make_unique<ScopedBackends>(
            ScopedBackends::Set{.portaudio = &pa_, .core_audio = backend_.get(), .clock = &clock_});
    }

    LogCapture log_;
    PrivatePulseDaemon daemon_{{{QStringLiteral("spk_both"), u"Lautsprecher Büro"_q},
                                {QStringLiteral("spk_office"), u"Büro"_q}},
                               {}};
    FakePortAudio pa_{{FakePaDevice::wasapi_loopback(u"Büro [Loopback]"_q)}};
    ManualClock clock_;
    std::unique_ptr<PulseCoreAudio> backend_;
    std::unique_ptr<ScopedBackends> backends_;
};

TEST_F(StripOnOverlappingSinks, TheSinkOfTheExactNameMoves) {
    const std::vector<int> full{65536, 65536};
    ASSERT_EQ(daemon_.volumes(true, QStringLiteral("spk_both")), full);
    ChannelStrip strip(u"Desktop"_q, u"output"_q);
    ASSERT_NE(strip.hw_volume, nullptr);
    EXPECT_TRUE(log_.messages().contains(u"[hw_volume] matched: direction=0 friendly='büro'"_q));

    strip.slider->setValue(40);
    const int raw = static_cast<int>(std::ceil(static_cast<double>(0.4f) * 65536.0));
    // Changes reach the server a moment after they return.
    const auto eventually = [](const std::function<bool()>& done) {
        return wait_until(done, std::chrono::milliseconds(5000));
    };
    EXPECT_TRUE(eventually([&] {
        return daemon_.volumes(true, QStringLiteral("spk_office")) == std::vector<int>{raw, raw};
    }));
    EXPECT_EQ(daemon_.volumes(true, QStringLiteral("spk_both")), full);
    strip.btn_mute->click();
    EXPECT_TRUE(eventually([&] { return daemon_.muted(true, QStringLiteral("spk_office")); }));
    EXPECT_FALSE(daemon_.muted(true, QStringLiteral("spk_both")));
}

}  // namespace
}  // namespace sonvara::testing
