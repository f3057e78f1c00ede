// The endpoint fake stands in for Core Audio in the listing and strip tests;
// check the parts those tests lean on: state masks, snapshots, defaults,
// volume and mute, and failures aimed at one flow, index or endpoint.

#include "fake_endpoints.h"

#include "qstring_literals.h"

#include <gtest/gtest.h>

namespace sonvara::testing {
namespace {

// Lists names through a fresh collection, which adds one entry to state_masks() and counts Count
// and Item calls; a failed listing becomes a test failure and returns an empty list.
std::vector<QString> names_of(DeviceEnumerator& e, DataFlow flow, unsigned mask) {
    auto c = e.enum_audio_endpoints(flow, mask);
    EXPECT_TRUE(c);
    std::vector<QString> out;
    if (!c) return out;
    for (int i = 0; i < c.value()->count().value(); ++i)
        out.push_back(c.value()->item(i).value()->friendly_name().value());
    return out;
}

TEST(FakeCoreAudio, EndpointsDefaultsVolumeAndAimedFailures) {
    FakeCoreAudio core;
    const auto spk = core.add_endpoint(DataFlow::Render, u"Lautsprecher"_q);
    const auto mic = core.add_endpoint(DataFlow::Capture, u"Mikrofon"_q);
    // Unplugged, so it shows in the all-states list but not in the active-only one.
    core.add_endpoint(DataFlow::Capture, u"Headset"_q, kStateUnplugged);
    core.set_default(DataFlow::Render, spk);

    auto e = core.create_enumerator();
    ASSERT_TRUE(e);
    EXPECT_EQ(names_of(*e.value(), DataFlow::Capture, kAllDeviceStates),
              (std::vector<QString>{u"Mikrofon"_q, u"Headset"_q}));
    EXPECT_EQ(names_of(*e.value(), DataFlow::Capture, kStateActive), std::vector<QString>{u"Mikrofon"_q});
    // The masks of the two listings above, in call order, which also shows kAllDeviceStates is 15.
    EXPECT_EQ(core.state_masks(), (std::vector<unsigned>{15, 1}));

    auto def = e.value()->default_audio_endpoint(DataFlow::Render, DeviceRole::Console);
    ASSERT_TRUE(def && def.value());
    auto vol = def.value()->activate_volume();
    ASSERT_TRUE(vol);
    ASSERT_TRUE(vol.value()->set_master_volume_level_scalar(0.25f));
    ASSERT_TRUE(vol.value()->set_mute(true));
    EXPECT_EQ(spk->volume, 0.25f);
    EXPECT_TRUE(spk->mute);
    // Writing the shared record stands for a change made outside the program; the volume object
    // reads it through.
    spk->volume = 0.75f;  // changed elsewhere
    EXPECT_EQ(vol.value()->get_master_volume_level_scalar().value(), 0.75f);
    EXPECT_EQ(spk->set_volume_calls, 1);
    EXPECT_EQ(spk->set_mute_calls, 1);
    // No capture default was set, so the lookup succeeds with a null endpoint.
    auto none = e.value()->default_audio_endpoint(DataFlow::Capture, DeviceRole::Console);
    ASSERT_TRUE(none);
    EXPECT_EQ(none.value(), nullptr);

    // Aimed at one endpoint, limited to one call.
    core.fail({.call = EpCall::FriendlyName, .times = 1, .endpoint = mic});
    core.fail({.call = EpCall::GetMute,
               .failure = Failure(u"OSError"_q, {Value(-2004287480), Value(u"Gerät ungültig"_q)}),
               .endpoint = spk});
    // Taken after the failures were added; it holds both capture endpoints with the microphone
    // first.
    auto c = e.value()->enum_audio_endpoints(DataFlow::Capture, kAllDeviceStates).value();
    // item(0) is the microphone, so the once-only failure fires here and is used up; the next call
    // on it succeeds, and item(1) was never targeted.
    const auto first = c->item(0).value()->friendly_name();
    ASSERT_FALSE(first);
    EXPECT_EQ(repr(Value(first.failure())), u"OSError(-2147023728, 'Element nicht gefunden.')"_q);
    EXPECT_TRUE(c->item(0).value()->friendly_name());
    EXPECT_TRUE(c->item(1).value()->friendly_name());
    const auto mute = vol.value()->get_mute();
    ASSERT_FALSE(mute);
    EXPECT_EQ(repr(Value(mute.failure())), u"OSError(-2004287480, 'Gerät ungültig')"_q);

    // Aimed at one flow's item.
    core.fail({.call = EpCall::Item, .flow = DataFlow::Capture, .index = 1});
    // The new failure matches only Item on the capture flow at index 1, so index 0 here and the
    // render collection's item 0 still succeed.
    EXPECT_TRUE(c->item(0));
    EXPECT_FALSE(c->item(1));
    EXPECT_TRUE(e.value()->enum_audio_endpoints(DataFlow::Render, 15).value()->item(0));
}

}  // namespace
}  // namespace sonvara::testing
