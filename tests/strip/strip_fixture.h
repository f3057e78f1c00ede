#pragma once

// What the channel-strip tests share: the fakes installed as backends (a
// fake PortAudio, a fake Core Audio, a manual clock, the log in a folder of
// the test's own), a small machine with one microphone and one loudspeaker
// known to both PortAudio and Core Audio, and helpers to read the strip's
// log lines and to feed its sampler.

#include "channel_strip.h"
#include "device_names.h"
#include "fake_endpoints.h"
#include "fake_portaudio.h"
#include "log_capture.h"
#include "manual_clock.h"
#include "qstring_literals.h"
#include "scoped_backends.h"

#include <QComboBox>
#include <QSignalBlocker>
#include <QStringList>
#include <QVariant>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace sonvara::testing {

inline constexpr double kStartTime = 1'700'000'000.0;

// A record as the listings build it.
inline DeviceMeta record(const QString& name, bool loopback = false, int priority = 0,
                         std::optional<int> pa_index = std::nullopt) {
    DeviceMeta m;
    m.pa_index = pa_index;
    m.device_name = name;
    m.display_name = build_display_name(name, loopback);
    m.is_loopback = loopback;
    m.device_key = device_key(name, loopback);
    m.max_input_channels = 2;
    m.priority = priority;
    return m;
}

class StripTest : public ::testing::Test {
protected:
    // The default machine: a USB microphone and the loopback of a USB
    // loudspeaker, each with its endpoint.
    void use_default_machine() {
        pa.devices = {FakePaDevice::wasapi_input(u"Mikrofon (USB)"_q),
                      FakePaDevice::wasapi_loopback(u"Lautsprecher (USB) [Loopback]"_q)};
        mic = ca.add_endpoint(DataFlow::Capture, u"Mikrofon (USB)"_q);
        speaker = ca.add_endpoint(DataFlow::Render, u"Lautsprecher (USB)"_q);
    }

    std::unique_ptr<ChannelStrip> make_strip(const QString& type = u"extra"_q,
                                             const QString& title = u"Kanal"_q) {
        return std::make_unique<ChannelStrip>(title, type);
    }

    // The messages logged so far whose tag is one of `tags` ("Kanal" stands
    // for "[Kanal] ..."), in order, tags included.
    [[nodiscard]] QStringList lines(const QStringList& tags = {u"Kanal"_q, u"hw_volume"_q}) const {
        QStringList out;
        for (const QString& m : log.messages())
            for (const QString& t : tags)
                if (m.startsWith(QLatin1Char('[') + t + QStringLiteral("] "))) out << m;
        return out;
    }
    [[nodiscard]] int count_lines(const QString& fragment) const {
        int n = 0;
        for (const QString& m : log.messages()) n += m.contains(fragment) ? 1 : 0;
        return n;
    }

    // One block at `level` for the most recently opened stream.
    bool deliver(double level) {
        const auto stream = pa.last_stream();
        if (!stream) return false;
        const std::vector<float> block(1024 * static_cast<std::size_t>(stream->params.channels),
                                       static_cast<float>(level));
        return pa.deliver(block, 1024);
    }

    LogCapture log;
    FakePortAudio pa;
    FakeCoreAudio ca;
    ManualClock clock{kStartTime};
    ScopedBackends backends{{.portaudio = &pa, .core_audio = &ca, .clock = &clock}};
    std::shared_ptr<FakeEndpointState> mic;
    std::shared_ptr<FakeEndpointState> speaker;
};

// Puts the records (and, for none, the placeholder) into the strip's box
// without applying anything; no entry is current afterwards.
inline void fill_box(ChannelStrip& strip, const std::vector<std::optional<DeviceMeta>>& entries) {
    const QSignalBlocker block(strip.device_combo);
    strip.device_combo->clear();
    for (const auto& e : entries) {
        if (e)
            strip.device_combo->addItem(e->display_name, QVariant::fromValue(*e));
        else
            strip.device_combo->addItem(u"Kein WASAPI"_q);
    }
    strip.device_combo->setCurrentIndex(-1);
}

}  // namespace sonvara::testing
