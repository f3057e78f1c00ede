#pragma once

// The fakes behind every strip of a window on test: a PortAudio with one
// loopback and one microphone, Core Audio endpoints for both and a manual
// clock, installed as the backends, the log captured, and the program's
// folder (settings.ini, icons/) in a folder of its own.

#include "channel_strip.h"
#include "fake_endpoints.h"
#include "fake_portaudio.h"
#include "log_capture.h"
#include "manual_clock.h"
#include "mixer_window.h"
#include "program_folder.h"
#include "scoped_backends.h"

#include <QHBoxLayout>
#include <QLayoutItem>
#include <QTemporaryDir>

#include <vector>

namespace sonvara::testing {

struct WindowFakes {
    WindowFakes() {
        pa.devices = {FakePaDevice::wasapi_loopback(QStringLiteral("Lautsprecher (USB) [Loopback]")),
                      FakePaDevice::wasapi_input(QStringLiteral("Mikrofon (USB)"))};
        ca.add_endpoint(DataFlow::Render, QStringLiteral("Lautsprecher (USB)"));
        ca.add_endpoint(DataFlow::Capture, QStringLiteral("Mikrofon (USB)"));
        set_program_folder(folder.path());
    }
    ~WindowFakes() { set_program_folder(QString()); }
    WindowFakes(const WindowFakes&) = delete;
    WindowFakes& operator=(const WindowFakes&) = delete;

    LogCapture log;
    FakePortAudio pa;
    FakeCoreAudio ca;
    ManualClock clock;
    ScopedBackends backends{{.portaudio = &pa, .core_audio = &ca, .clock = &clock}};
    QTemporaryDir folder;
};

// The strips of the window's row, in order.
inline std::vector<ChannelStrip*> strips(const MixerWindow& w) {
    std::vector<ChannelStrip*> out;
    for (int i = 0; i < w.channel_layout->count(); ++i)
        if (auto* s = qobject_cast<ChannelStrip*>(w.channel_layout->itemAt(i)->widget()))
            out.push_back(s);
    return out;
}

}  // namespace sonvara::testing
