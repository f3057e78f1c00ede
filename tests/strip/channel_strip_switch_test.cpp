// Applying a device-box entry: which endpoint the strip binds (by friendly
// name, in the source's direction first, else the default endpoint), every
// failure of that search, and how slider, label, mute button and meter
// follow the bound endpoint.

#include "channel_strip.h"

#include "level_meter.h"
#include "scaled_slider.h"
#include "strip_fixture.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

namespace sonvara {
namespace {

using namespace sonvara::testing;

// Failure text that each injected fake failure leaves in the log; the expected lines below append
// it after the stage that failed.
const QString kNotFound = u"OSError(-2147023728, 'Element nicht gefunden.')"_q;
// Sentinels for Case::bound. They stay apart from -1 (nothing bound) and from the indices 0 and up
// into Case::endpoints.
constexpr int kRenderDefault = -2;
constexpr int kCaptureDefault = -3;

// binding_lines keeps only the log lines tagged hw_volume. The expected lists therefore show just
// the endpoint search and the sync that follows it.
class StripSwitch : public StripTest {
protected:
    QStringList binding_lines() const { return lines({u"hw_volume"_q}); }
};

// Table-driven. Each case rebuilds the fake Core Audio with its endpoints, defaults and failures,
// then builds a strip over one source device. It checks the logged search and which endpoint, if
// any, takes the slider's writes.
TEST_F(StripSwitch, BindsTheEndpointThatCarriesTheSource) {
    // One endpoint as added to the fake enumerator, in table order. That order is the order the
    // search sees within a flow.
    struct Ep {
        DataFlow flow;
        QString name;
    };
    // The source's kind picks the first flow: a loopback source searches Render first and an input
    // searches Capture first. The logged direction is 0 for Render and 1 for Capture.
    struct Case {
        const char* what;
        FakePaDevice source;
        std::vector<Ep> endpoints = {};
        // Calls that fail on one endpoint (its index) or for everyone (-1).
        std::vector<std::pair<EpCall, int>> failing = {};
        std::optional<DataFlow> failing_flow = std::nullopt;  // limits failures of -1
        bool defaults = false;  // "Standard" endpoints that no list shows
        QStringList lines = {};
        // For example, bound = 1 means eps[1] must be the only endpoint whose volume the slider
        // sets.
        int bound = -1;  // endpoint index, a default, or -1 for none
    };
    // Short aliases keep the endpoint rows of the table on one line each.
    const auto R = DataFlow::Render;
    const auto C = DataFlow::Capture;
    // Every successful binding in the table logs this line, because fake endpoints here start at
    // volume 1.00 and unmuted.
    const QString synced = u"[hw_volume] sync ok: vol=1.00 mute=False"_q;
    // Taken together, the cases say this: an exact match, ignoring case, in either flow beats any
    // containment match. Among containment matches, the first in search order wins. Endpoints
    // whose name or activation fails are skipped, and a flow that cannot be listed is skipped. The
    // default endpoint is tried only when no name matches. A failed enumerator, count or item read
    // aborts the whole lookup as an outer error, without the default fallback.
    const Case cases[] = {
        {.what = "a loopback source looks at playback endpoints first",
         .source = FakePaDevice::wasapi_loopback(u"Lautsprecher (Realtek) [LoopBack]"_q),
         .endpoints = {{C, u"Lautsprecher (Realtek)"_q}, {R, u"Lautsprecher (Realtek)"_q}},
         .lines = {u"[hw_volume] matched: direction=0 friendly='lautsprecher (realtek)'"_q, synced},
         .bound = 1},
        {.what = "a microphone looks at capture endpoints first",
         .source = FakePaDevice::wasapi_input(u"Headset"_q),
         .endpoints = {{R, u"HEADSET"_q}, {C, u"Headset"_q}},
         .lines = {u"[hw_volume] matched: direction=1 friendly='headset'"_q, synced},
         .bound = 1},
        {.what = "names that differ inside brackets match by containment",
         .source = FakePaDevice::wasapi_input(u"Mikrofon (2- USB Audio)"_q),
         .endpoints = {{C, u"Line In"_q}, {C, u"Mikrofon (USB Audio)"_q}},
         .lines = {u"[hw_volume] matched: direction=1 friendly='mikrofon (usb audio)'"_q, synced},
         .bound = 1},
        {.what = "one name holds the other",
         .source = FakePaDevice::wasapi_loopback(u"Lautsprecher [Loopback]"_q),
         .endpoints = {{R, u"Lautsprecher (2- Edifier G2000)"_q}},
         .lines = {u"[hw_volume] matched: direction=0 friendly='lautsprecher (2- edifier g2000)'"_q,
                   synced},
         .bound = 0},
        {.what = "nothing outside the brackets matches nothing",
         .source = FakePaDevice::wasapi_input(u"Mic (1)"_q),
         .endpoints = {{C, u"(Mic 1)"_q}},
         .lines = {u"[hw_volume] NOT FOUND for exact_name='Mic (1)' is_loop=False"_q}},
        {.what = "of containment matches only, the first in search order binds",
         .source = FakePaDevice::wasapi_input(u"Mic"_q),
         .endpoints = {{R, u"Mic (0)"_q}, {C, u"Mic (1)"_q}, {C, u"Mic (2)"_q}, {R, u"Mic (3)"_q}},
         .lines = {u"[hw_volume] matched: direction=1 friendly='mic (1)'"_q, synced},
         .bound = 1},
        {.what = "the first of two exact matches binds",
         .source = FakePaDevice::wasapi_input(u"Mic"_q),
         .endpoints = {{C, u"MIC"_q}, {C, u"Mic"_q}, {R, u"Mic"_q}},
         .lines = {u"[hw_volume] matched: direction=1 friendly='mic'"_q, synced},
         .bound = 0},
        {.what = "an exact match after a containment match wins",
         .source = FakePaDevice::wasapi_loopback(u"Büro [Loopback]"_q),
         .endpoints = {{R, u"Lautsprecher Büro"_q}, {R, u"Büro"_q}},
         .lines = {u"[hw_volume] matched: direction=0 friendly='büro'"_q, synced},
         .bound = 1},
        {.what = "an exact match before a containment match wins",
         .source = FakePaDevice::wasapi_loopback(u"Büro [Loopback]"_q),
         .endpoints = {{R, u"Büro"_q}, {R, u"Lautsprecher Büro"_q}},
         .lines = {u"[hw_volume] matched: direction=0 friendly='büro'"_q, synced},
         .bound = 0},
        {.what = "an exact match in the second flow beats containment in the first",
         .source = FakePaDevice::wasapi_input(u"Büro"_q),
         .endpoints = {{C, u"Büro Mikrofon"_q}, {R, u"BÜRO"_q}},
         .lines = {u"[hw_volume] matched: direction=0 friendly='büro'"_q, synced},
         .bound = 1},
        {.what = "an exact match that cannot be activated leaves the containment match",
         .source = FakePaDevice::wasapi_input(u"Mic"_q),
         .endpoints = {{C, u"Mic (1)"_q}, {R, u"Mic"_q}},
         .failing = {{EpCall::Activate, 1}},
         .lines = {u"[hw_volume] Activate failed for 'mic': "_q + kNotFound,
                   u"[hw_volume] matched: direction=1 friendly='mic (1)'"_q, synced},
         .bound = 0},
        {.what = "a failed activation goes on in the same flow",
         .source = FakePaDevice::wasapi_input(u"Mic"_q),
         .endpoints = {{C, u"Mic (1)"_q}, {C, u"Mic (2)"_q}},
         .failing = {{EpCall::Activate, 0}},
         .lines = {u"[hw_volume] Activate failed for 'mic (1)': "_q + kNotFound,
                   u"[hw_volume] matched: direction=1 friendly='mic (2)'"_q, synced},
         .bound = 1},
        {.what = "then in the other flow",
         .source = FakePaDevice::wasapi_input(u"Mic"_q),
         .endpoints = {{C, u"Mic (1)"_q}, {R, u"Mic (2)"_q}},
         .failing = {{EpCall::Activate, 0}},
         .lines = {u"[hw_volume] Activate failed for 'mic (1)': "_q + kNotFound,
                   u"[hw_volume] matched: direction=0 friendly='mic (2)'"_q, synced},
         .bound = 1},
        {.what = "an unreadable name is passed over",
         .source = FakePaDevice::wasapi_input(u"Mic"_q),
         .endpoints = {{C, u"Mic"_q}, {C, u"Mic"_q}},
         .failing = {{EpCall::FriendlyName, 0}},
         .lines = {u"[hw_volume] matched: direction=1 friendly='mic'"_q, synced},
         .bound = 1},
        {.what = "a flow that cannot be listed is passed over",
         .source = FakePaDevice::wasapi_input(u"Mic"_q),
         .endpoints = {{C, u"Mic"_q}, {R, u"Mic"_q}},
         .failing = {{EpCall::EnumEndpoints, -1}},
         .failing_flow = C,
         .lines = {u"[hw_volume] matched: direction=0 friendly='mic'"_q, synced},
         .bound = 1},
        {.what = "a loopback source falls back to a capture endpoint of its name",
         .source = FakePaDevice::wasapi_loopback(u"Speaker [Loopback]"_q),
         .endpoints = {{C, u"Speaker"_q}},
         .defaults = true,
         .lines = {u"[hw_volume] matched: direction=1 friendly='speaker'"_q, synced},
         .bound = 0},
        {.what = "default playback endpoint",
         .source = FakePaDevice::wasapi_loopback(u"Speaker [Loopback]"_q),
         .endpoints = {{R, u"Kopfhörer"_q}},
         .defaults = true,
         .lines = {u"[hw_volume] fallback to default endpoint: is_loop=True"_q, synced},
         .bound = kRenderDefault},
        {.what = "default capture endpoint",
         .source = FakePaDevice::wasapi_input(u"Mic"_q),
         .defaults = true,
         .lines = {u"[hw_volume] fallback to default endpoint: is_loop=False"_q, synced},
         .bound = kCaptureDefault},
        {.what = "no default endpoint",
         .source = FakePaDevice::wasapi_input(u"Mic"_q),
         .lines = {u"[hw_volume] NOT FOUND for exact_name='Mic' is_loop=False"_q}},
        {.what = "the default endpoint cannot be had",
         .source = FakePaDevice::wasapi_input(u"Mic"_q),
         .failing = {{EpCall::DefaultEndpoint, -1}},
         .defaults = true,
         .lines = {u"[hw_volume] default endpoint fallback failed: "_q + kNotFound,
                   u"[hw_volume] NOT FOUND for exact_name='Mic' is_loop=False"_q}},
        {.what = "the default endpoint cannot be activated",
         .source = FakePaDevice::wasapi_input(u"Mic"_q),
         .failing = {{EpCall::Activate, -1}},
         .defaults = true,
         .lines = {u"[hw_volume] default endpoint fallback failed: "_q + kNotFound,
                   u"[hw_volume] NOT FOUND for exact_name='Mic' is_loop=False"_q}},
        {.what = "no enumerator",
         .source = FakePaDevice::wasapi_input(u"Mic"_q),
         .endpoints = {{C, u"Mic"_q}},
         .failing = {{EpCall::CreateEnumerator, -1}},
         .defaults = true,
         .lines = {u"[hw_volume] lookup outer error: "_q + kNotFound}},
        {.what = "no count",
         .source = FakePaDevice::wasapi_input(u"Mic"_q),
         .endpoints = {{C, u"Mic"_q}},
         .failing = {{EpCall::Count, -1}},
         .defaults = true,
         .lines = {u"[hw_volume] lookup outer error: "_q + kNotFound}},
        {.what = "no endpoint from the list",
         .source = FakePaDevice::wasapi_input(u"Mic"_q),
         .endpoints = {{C, u"Mic"_q}},
         .failing = {{EpCall::Item, -1}},
         .defaults = true,
         .lines = {u"[hw_volume] lookup outer error: "_q + kNotFound}},
    };
    // Each case must start from nothing, since the fixture members ca, pa and log are shared
    // across iterations.
    for (const Case& c : cases) {
        // Labels any failed expectation with the case's description.
        SCOPED_TRACE(c.what);
        // A fresh fake drops the endpoints, defaults and failures of the previous case.
        ca = FakeCoreAudio();
        std::vector<std::shared_ptr<FakeEndpointState>> eps;
        // eps keeps table order, so the indices in failing and bound refer straight into it.
        for (const Ep& e : c.endpoints) eps.push_back(ca.add_endpoint(e.flow, e.name));
        // Both default states always exist, even when not installed. The checks at the end can
        // then prove that an uninstalled or unbound default got no write.
        const auto render_default = std::make_shared<FakeEndpointState>();
        const auto capture_default = std::make_shared<FakeEndpointState>();
        // Without defaults, the fallback has nothing to find and the search ends in NOT FOUND.
        if (c.defaults) {
            ca.set_default(DataFlow::Render, render_default);
            ca.set_default(DataFlow::Capture, capture_default);
        }
        // Failures must be armed before make_strip, because the search runs while the strip is
        // built.
        for (const auto& [call, index] : c.failing) {
            EpFailure f{.call = call};
            // An index of 0 or more targets a single endpoint. An index of -1 hits every endpoint,
            // or only those of failing_flow when it is set.
            if (index >= 0)
                f.endpoint = eps[static_cast<std::size_t>(index)];
            else
                f.flow = c.failing_flow;
            ca.fail(f);
        }
        // A single source device, so the strip applies exactly this one.
        pa.devices = {c.source};
        // Cleared so that binding_lines holds only this case's lines.
        log.clear();

        const auto strip = make_strip();
        // Cases that end in NOT FOUND or an outer error expect no sync line, so nothing was bound.
        EXPECT_EQ(binding_lines(), c.lines);
        // This also holds when the search fails, as in the outer-error cases.
        EXPECT_TRUE(strip->sampler->_running);  // started before the search

        // The bound endpoint is the one the slider now sets.
        strip->slider->setValue(37);
        // Maps the sentinel or index in bound to the fake state that should have received that
        // write. Any other negative value means none.
        const auto bound = c.bound == kRenderDefault    ? render_default
                           : c.bound == kCaptureDefault ? capture_default
                           : c.bound >= 0               ? eps[static_cast<std::size_t>(c.bound)]
                                                        : nullptr;
        // hw_volume is set exactly when some endpoint was bound.
        EXPECT_EQ(strip->hw_volume != nullptr, bound != nullptr);
        // Every listed endpoint other than the bound one must have no write. The name is streamed
        // so a failure shows which endpoint it was.
        for (const auto& ep : eps)
            EXPECT_EQ(ep->set_volume_calls, ep == bound ? 1 : 0) << ep->name.toStdString();
        for (const auto& ep : {render_default, capture_default})
            EXPECT_EQ(ep->set_volume_calls, ep == bound ? 1 : 0);
    }
}

// The Capture flow yields an exact match for the input source, so the Render flow is never
// enumerated. The single enumeration recorded passed state mask 15.
TEST_F(StripSwitch, OnlyOneFlowIsListedWhenTheFirstBinds) {
    pa.devices = {FakePaDevice::wasapi_input(u"Mic"_q)};
    ca.add_endpoint(DataFlow::Capture, u"Mic"_q);
    ca.add_endpoint(DataFlow::Render, u"Mic"_q);
    const auto strip = make_strip();
    EXPECT_EQ(ca.calls(EpCall::EnumEndpoints), 1);
    EXPECT_EQ(ca.state_masks(), std::vector<unsigned>{15u});
}

// A volume of 0.994 shows as 99 on the slider and label and is logged as 0.99. The sync moves only
// the slider: gain stays 1.0 and the value is not written back, so set_volume_calls stays 0.
TEST_F(StripSwitch, SyncRoundsTheVolumeAndLeavesGainAlone) {
    pa.devices = {FakePaDevice::wasapi_input(u"Mic"_q)};
    const auto mic = ca.add_endpoint(DataFlow::Capture, u"Mic"_q);
    mic->volume = 0.994f;
    const auto strip = make_strip();
    EXPECT_EQ(strip->slider->value(), 99);
    EXPECT_EQ(strip->lbl_val->text(), u"99%"_q);
    EXPECT_EQ(strip->gain, 1.0);
    EXPECT_EQ(binding_lines().value(1), u"[hw_volume] sync ok: vol=0.99 mute=False"_q);
    EXPECT_EQ(mic->set_volume_calls, 0);
}

// The button is set without blocking its signal: a change of its state
// writes the state just read back to the endpoint, no change writes nothing.
TEST_F(StripSwitch, MuteIsWrittenBackOnlyWhenTheButtonChanges) {
    // The endpoint starts muted while the new button starts unchecked, so the first sync changes
    // the button.
    pa.devices = {FakePaDevice::wasapi_input(u"Mic"_q)};
    const auto mic = ca.add_endpoint(DataFlow::Capture, u"Mic"_q);
    mic->mute = true;
    const auto strip = make_strip();
    EXPECT_TRUE(strip->btn_mute->isChecked());
    EXPECT_TRUE(strip->muted);
    EXPECT_TRUE(strip->meter->muted());
    // That change writes the state just read back to the endpoint, once, and the endpoint stays
    // muted.
    EXPECT_EQ(mic->set_mute_calls, 1);
    EXPECT_TRUE(mic->mute);
    EXPECT_EQ(binding_lines().value(1), u"[hw_volume] sync ok: vol=1.00 mute=True"_q);

    strip->update_device_list();  // the button already shows the endpoint's state
    EXPECT_EQ(mic->set_mute_calls, 1);

    // The endpoint is unmuted behind the strip's back. The next refresh unchecks the button and
    // unveils the meter. That change writes false back, which is the second write.
    mic->mute = false;
    strip->update_device_list();
    EXPECT_FALSE(strip->btn_mute->isChecked());
    EXPECT_FALSE(strip->meter->muted());
    EXPECT_EQ(mic->set_mute_calls, 2);
    EXPECT_FALSE(mic->mute);
}

// The volume is read before the mute state. When the mute read fails, the slider already shows 25
// but the button keeps its unchecked state. The binding survives either failure.
TEST_F(StripSwitch, FailedSyncKeepsTheBindingAndWhatItSet) {
    pa.devices = {FakePaDevice::wasapi_input(u"Mic"_q)};
    const auto mic = ca.add_endpoint(DataFlow::Capture, u"Mic"_q);
    mic->volume = 0.25f;
    mic->mute = true;
    // With times = 1, only the first GetMute call fails, so later syncs can succeed.
    ca.fail({.call = EpCall::GetMute, .times = 1});
    const auto strip = make_strip();
    EXPECT_EQ(binding_lines(), (QStringList{u"[hw_volume] matched: direction=1 friendly='mic'"_q,
                                            u"[hw_volume] sync failed: "_q + kNotFound}));
    EXPECT_NE(strip->hw_volume, nullptr);
    EXPECT_EQ(strip->slider->value(), 25);
    EXPECT_FALSE(strip->btn_mute->isChecked());

    // On the refresh it is the volume read that fails once. Slider and button keep what the
    // earlier sync set, and hw_volume stays bound.
    ca.fail({.call = EpCall::GetVolume, .times = 1});
    log.clear();
    strip->update_device_list();
    EXPECT_EQ(binding_lines().value(1), u"[hw_volume] sync failed: "_q + kNotFound);
    EXPECT_NE(strip->hw_volume, nullptr);
    EXPECT_EQ(strip->slider->value(), 25);
    EXPECT_FALSE(strip->btn_mute->isChecked());
}

// The placeholder has a text but no record: it is applied with an empty
// record, whose sampler will not start and whose empty search text finds
// only the default capture endpoint, whatever the strip's type.
TEST_F(StripSwitch, PlaceholderIsAppliedWithAnEmptyRecord) {
    // A Render endpoint, and a Render default set just below, exist only to show that the
    // placeholder ignores Render even on an "output" strip.
    ca.add_endpoint(DataFlow::Render, u"Lautsprecher"_q);
    const auto capture_default = ca.add_endpoint(DataFlow::Capture, u"Mikrofon"_q);
    ca.set_default(DataFlow::Capture, capture_default);
    ca.set_default(DataFlow::Render, ca.add_endpoint(DataFlow::Render, u"Kopfhörer"_q));
    // An "output" strip would search Render first for a real source.
    const auto strip = make_strip(u"output"_q);

    // The assertions after this one only make sense if the placeholder is the current entry.
    ASSERT_EQ(strip->device_combo->currentText(), u"Kein WASAPI"_q);
    EXPECT_EQ(strip->preferred_device_label, u"Kein WASAPI"_q);
    EXPECT_EQ(strip->preferred_device_prefix, u"kein wasapi"_q);
    EXPECT_EQ(strip->preferred_device_key, std::nullopt);
    EXPECT_EQ(strip->preferred_device_name, std::nullopt);
    ASSERT_NE(strip->sampler, nullptr);
    EXPECT_FALSE(strip->sampler->_running);
    // Takes the four lines after the first: the change handler, the aborted sampler start, the
    // fallback and the sync.
    EXPECT_EQ(
        lines({u"Kanal"_q, u"hw_volume"_q, u"AudioSampler"_q}).mid(1, 4),
        (QStringList{u"[Kanal] on_device_changed key=None name=None text='Kein WASAPI' row=0"_q,
                     u"[AudioSampler] start() abgebrochen: kein device_name in meta={}"_q,
                     u"[hw_volume] fallback to default endpoint: is_loop=False"_q,
                     u"[hw_volume] sync ok: vol=1.00 mute=False"_q}));
    // 20 on the slider sets 0.2 on the capture default, which proves that endpoint is the one
    // bound.
    strip->slider->setValue(20);
    EXPECT_EQ(capture_default->volume, 0.2f);
}

}  // namespace
}  // namespace sonvara
