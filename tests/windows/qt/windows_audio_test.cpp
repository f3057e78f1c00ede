// The Windows audio backends as start-up makes them, against the devices
// of the stage's private PulseAudio daemon as Wine shows them (scripts/
// session.sh): Core Audio over COM lists and names the endpoints and syncs
// their volume; PortAudio over WASAPI lists the microphones and the
// loopback devices and records the microphone's tone.

#include "audio_backends.h"
#include "audio_sampler.h"
#include "backends/platform_audio.h"
#include "endpoint_lookup.h"
#include "log_capture.h"
#include "portaudio_listing.h"
#include "qstring_literals.h"
#include "scoped_backends.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace sonvara::testing {
namespace {

using ::testing::Contains;
using ::testing::IsSupersetOf;

// The session's devices.
const QString kSpeakers = u"Lautsprecher Büro"_q;
const QString kHeadset = u"Kopfhörer Æther"_q;
const QString kMicFeed = u"Mikrofon-Zuspielung"_q;
const QString kMicrophone = u"Mikrofon Studio"_q;

bool wait_until(const std::function<bool()>& done, int limit_ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < limit_ms) QThread::msleep(20);
    return done();
}

std::vector<std::string> names(const std::vector<QString>& in) {
    std::vector<std::string> out;
    for (const QString& s : in) out.push_back(s.toStdString());
    return out;
}

// One process-wide platform, made as start-up makes it (COM's apartment is
// entered once, on the GUI thread).
PlatformAudio& platform() {
    static PlatformAudio p = make_platform_audio();
    return p;
}

class WindowsCoreAudio : public ::testing::Test {
protected:
    CoreAudio& ca = *platform().core_audio;

    std::vector<QString> endpoint_names(DataFlow flow) {
        std::vector<QString> out;
        auto enumerator = ca.create_enumerator();
        EXPECT_TRUE(enumerator) << repr(Value(enumerator.failure())).toStdString();
        if (!enumerator) return out;
        auto collection = enumerator.value()->enum_audio_endpoints(flow, kAllDeviceStates);
        EXPECT_TRUE(collection);
        if (!collection) return out;
        const int n = collection.value()->count().value();
        for (int i = 0; i < n; ++i) {
            auto endpoint = collection.value()->item(i);
            EXPECT_TRUE(endpoint);
            if (endpoint) out.push_back(endpoint.value()->friendly_name().value());
        }
        return out;
    }
};

TEST_F(WindowsCoreAudio, ListsTheEndpointsOfBothFlowsWithTheirNamesIntact) {
    EXPECT_THAT(names(endpoint_names(DataFlow::Render)),
                IsSupersetOf(names({kSpeakers, kHeadset, kMicFeed})));
    EXPECT_THAT(names(endpoint_names(DataFlow::Capture)), Contains(kMicrophone.toStdString()));
}

// Wine 8 does not implement setting an endpoint's volume (E_NOTIMPL), so
// only reading it is shown here.
TEST_F(WindowsCoreAudio, EveryRenderEndpointsVolumeAndMuteRead) {
    for (const QString& name : {kSpeakers, kHeadset, kMicFeed}) {
        auto volume = endpoint_volume(ca, DataFlow::Render, name);
        ASSERT_TRUE(volume) << name.toStdString();
        const auto level = volume->get_master_volume_level_scalar();
        ASSERT_TRUE(level) << name.toStdString();
        EXPECT_GE(level.value(), 0.0f);
        EXPECT_LE(level.value(), 1.0f);
        EXPECT_TRUE(volume->get_mute()) << name.toStdString();
    }
}

std::vector<QString> device_names(const std::vector<DeviceMeta>& list) {
    std::vector<QString> out;
    for (const DeviceMeta& m : list) out.push_back(m.device_name);
    return out;
}

class WindowsPortAudio : public ::testing::Test {
protected:
    LogCapture log;
    ScopedBackends backends{{.portaudio = &platform().portaudio()}};
};

TEST_F(WindowsPortAudio, TheMicrophonesAreWasapiInputsAndTheSpeakersLoopbackDevices) {
    const std::vector<DeviceMeta> inputs = enumerate_wasapi_devices(u"input"_q);
    EXPECT_THAT(names(device_names(inputs)), Contains(kMicrophone.toStdString()));
    for (const DeviceMeta& m : inputs) {
        EXPECT_FALSE(m.is_loopback) << m.device_name.toStdString();
        EXPECT_GT(m.max_input_channels, 0) << m.device_name.toStdString();
        EXPECT_TRUE(m.pa_index) << m.device_name.toStdString();
    }

    // Wine refuses to open loopback streams, so only their listing is shown
    // here.
    const std::vector<DeviceMeta> loopbacks = enumerate_wasapi_devices(u"output"_q);
    EXPECT_THAT(names(device_names(loopbacks)),
                IsSupersetOf(names({kSpeakers + u" [Loopback]"_q, kHeadset + u" [Loopback]"_q})));
    for (const DeviceMeta& m : loopbacks) EXPECT_TRUE(m.is_loopback) << m.device_name.toStdString();
    EXPECT_THAT(log.messages().join(u'\n').toStdString(), ::testing::Not(::testing::HasSubstr("Fallback")));
}

TEST_F(WindowsPortAudio, TheSamplerRecordsTheMicrophonesToneAndStops) {
    std::optional<DeviceMeta> mic;
    for (const DeviceMeta& m : enumerate_wasapi_devices(u"input"_q))
        if (m.device_name == kMicrophone) mic = m;
    ASSERT_TRUE(mic);

    AudioSampler sampler(*mic);
    sampler.start();
    ASSERT_TRUE(sampler._running) << log.messages().join(u'\n').toStdString();
    // The tone's level moves between about 0.06 and 0.6.
    EXPECT_TRUE(wait_until([&] { return sampler.get_peak() > 0.1; }, 15000))
        << "peak " << sampler.get_peak();
    EXPECT_GT(sampler.last_activity.load(), 0.0);
    sampler.stop();
    EXPECT_FALSE(sampler._running);
}

}  // namespace
}  // namespace sonvara::testing
