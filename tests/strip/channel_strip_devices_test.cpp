// The device box: what a refill holds, the default pick, the search that
// finds a remembered selection again, and the refresh protocol with its log
// lines and applications of the source.

#include "channel_strip.h"

#include "level_meter.h"
#include "scaled_slider.h"
#include "strip_fixture.h"

#include <QComboBox>
#include <QPushButton>

#include <string>

namespace sonvara {

// gtest finds this printer by argument-dependent lookup because it sits in the namespace of
// SelectionState, so a failing EXPECT_EQ on two states shows them as repr(to_value(s)) instead of
// raw bytes.
void PrintTo(const SelectionState& s, std::ostream* os) { *os << repr(to_value(s)).toStdString(); }

namespace {

using namespace sonvara::testing;

// Adds nothing to StripTest; the separate name only groups these tests.
class StripDevices : public StripTest {};

// One box, every pass of the search: an earlier pass wins wherever its
// match lies; without a match, the row counts when it lies in the box.
TEST_F(StripDevices, FindsARememberedSelectionPassByPass) {
    const auto strip = make_strip();
    // Rows in the box: 0 Mikrofon (USB Audio), 1 Headset Mic, 2 CABLE Output (VB-Audio Virtual
    // Cable), 3 Lautsprecher (Realtek), 4 Studio Mic [2].
    fill_box(*strip, {record(u"Mikrofon (USB Audio)"_q), record(u"Headset Mic"_q),
                      record(u"CABLE Output (VB-Audio Virtual Cable)"_q),
                      record(u"Lautsprecher (Realtek)"_q, true), record(u"Studio Mic [2]"_q)});
    // `found` is the row the search should return, or -1 when nothing in the box matches.
    struct Case {
        const char* what;
        SelectionState state;
        int found;
    };
    // The state fields run key, name, text, prefix, row, as in the fixture's log lines. In the
    // first case, for example, the key points at row 4 while the name points at row 0, and the key
    // wins. "Normalised name" matches row 1 despite surrounding spaces, a no-break space, upper
    // case and a trailing " (2)". Prefixes here are 15 lowercase characters long, so the shorter
    // "lautsprecher" matches no row. A row of 5 in a five-row box, or -1, finds nothing.
    const Case cases[] = {
        {"key before an earlier name",
         {u"input::studio mic [2]"_q, u"Mikrofon (USB Audio)"_q, {}, {}, {}},
         4},
        {"name when the key is gone", {u"input::gone"_q, u"Headset Mic"_q, {}, {}, 0}, 1},
        {"normalised name", {{}, u"  HEADSET \u00a0 mic (2) "_q, {}, {}, {}}, 1},
        {"normalised name before the text", {{}, u"headset mic"_q, u"CABLE Output"_q, {}, {}}, 1},
        {"text with empty key and name", {u""_q, u""_q, u"CABLE Output"_q, {}, {}}, 2},
        {"normalised text", {{}, {}, u"Lautsprecher (Realtek)"_q, {}, {}}, 3},
        {"normalised text ignoring the driver suffix",
         {{}, {}, u"cable  output (VB-AUDIO VIRTUAL CABLE)"_q, {}, {}},
         2},
        {"text before an earlier prefix",
         {{}, {}, u"Lautsprecher (Realtek) [Loop]"_q, u"mikrofon (usb a"_q, {}},
         3},
        {"prefix", {{}, {}, {}, u"lautsprecher (r"_q, {}}, 3},
        {"prefix is compared whole", {{}, {}, {}, u"lautsprecher"_q, {}}, -1},
        {"name is compared by case only in the normalised pass",
         {{}, u"studio mic [2]"_q, {}, {}, {}},
         4},
        {"row within the box", {u"input::gone"_q, u"Gone"_q, u"Gone"_q, u"gone"_q, 2}, 2},
        {"row 0", {{}, {}, {}, {}, 0}, 0},
        {"row past the box", {u"input::gone"_q, {}, {}, {}, 5}, -1},
        {"row -1", {u"input::gone"_q, {}, {}, {}, -1}, -1},
        {"no row", {u"input::gone"_q, {}, {}, {}, {}}, -1},
    };
    for (const Case& c : cases) {
        // Labels any failure with the case's description; EXPECT_EQ lets the loop run through
        // every case, even after one fails.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(strip->_find_restored_index(c.state), c.found);
    }
}

TEST_F(StripDevices, DefaultIndexIsTheFirstOfTheHighestPriority) {
    const auto strip = make_strip();
    // Builds a record named "Mic <p>" with priority p, so the winning row can be read from the
    // priorities.
    const auto prio = [](int p) { return record(u"Mic "_q + QString::number(p), false, p); };
    struct Case {
        std::vector<std::optional<DeviceMeta>> box;
        int expected;
    };
    // {5, 8, 0, 8} gives 1: the first of the two 8s wins, not the later one at row 3. With no
    // record at all ({}) the result is -1. A lone entry without a record still gives row 0.
    const Case cases[] = {
        {{prio(5), prio(8), prio(0), prio(8)}, 1},
        {{prio(0), prio(0), prio(0)}, 0},
        {{prio(-1), prio(0)}, 1},
        {{prio(-1), prio(-2)}, 0},  // no record wins, yet the box has entries
        {{std::nullopt}, 0},
        {{std::nullopt, prio(3)}, 1},
        {{}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("box of " + std::to_string(c.box.size()));
        // Each case refills the same strip's box, so the expected index depends only on that
        // case's entries.
        fill_box(*strip, c.box);
        EXPECT_EQ(strip->_default_device_index(), c.expected);
    }
}

// With no device at all the box holds the "Kein WASAPI" placeholder as its only, current entry.
// That entry carries no device metadata and no exact device name, yet it still counts as the
// default row 0.
TEST_F(StripDevices, EmptyListingLeavesThePlaceholderCurrent) {
    const auto strip = make_strip();  // no device at all
    ASSERT_EQ(strip->device_combo->count(), 1);
    EXPECT_EQ(strip->device_combo->itemText(0), u"Kein WASAPI"_q);
    EXPECT_EQ(strip->device_combo->currentIndex(), 0);
    EXPECT_EQ(strip->_current_device_meta(), std::nullopt);
    EXPECT_EQ(strip->_current_exact_device_name(), std::nullopt);
    EXPECT_EQ(strip->_default_device_index(), 0);

    strip->preferred_device_key = u"input::alt"_q;
    // Key comes from preferred_device_key, and name is unset because the placeholder has no
    // metadata. Text is the placeholder text, prefix is its lowercase form, and row is 0.
    EXPECT_EQ(strip->capture_selection_state(),
              (SelectionState{u"input::alt"_q, {}, u"Kein WASAPI"_q, u"kein wasapi"_q, 0}));

    // A refill with sources leaves no entry current. (Refills and restores
    // run with the box's signals blocked.)
    pa.devices = {FakePaDevice::wasapi_input(u"Mic A"_q), FakePaDevice::wasapi_input(u"Mic B"_q)};
    // Blocks the box's signals until the end of the test, so the refill applies no source; its
    // effects are only the box contents and index.
    const QSignalBlocker block(strip->device_combo);
    strip->rebuild_device_list();
    EXPECT_EQ(strip->device_combo->count(), 2);
    // The refill removed the placeholder, and no entry is made current, so the index is -1 rather
    // than the default.
    EXPECT_EQ(strip->device_combo->currentIndex(), -1);
    EXPECT_EQ(strip->device_combo->itemData(1).value<DeviceMeta>().device_name, u"Mic B"_q);
    // With nothing current, text and prefix become empty strings, not unset values, and the row is
    // -1.
    EXPECT_EQ(strip->capture_selection_state(),
              (SelectionState{u"input::alt"_q, {}, u""_q, u""_q, -1}));
}

TEST_F(StripDevices, RestoreSelectionLogsWhatItLookedForAndFound) {
    const auto strip = make_strip();
    fill_box(*strip, {record(u"Mic A"_q), record(u"Mic B"_q)});
    // Keeps the index changes that restore_selection makes from applying a source. That way the
    // only line logged is restore_selection's own.
    const QSignalBlocker block(strip->device_combo);
    struct Case {
        SelectionState state;
        bool verify;
        int found;
        QString line;
    };
    // Log format: an unset value prints as None, an empty string as '', and a name containing an
    // apostrophe is quoted with double quotes. The first case wants row 0, but the key finds row
    // 1. The second has neither a matching name nor row 7 in a two-row box. The prefix is not part
    // of the line.
    const Case cases[] = {
        {{u"input::mic b"_q, {}, u""_q, {}, 0},
         false,
         1,
         u"[Kanal] restore_selection verify=False wanted_key='input::mic b' wanted_name=None "
         "wanted_text='' wanted_row=0 found_idx=1"_q},
        {{{}, u"Ghost's Mic"_q, {}, u"ghost's mic"_q, 7},
         true,
         -1,
         u"[Kanal] restore_selection verify=True wanted_key=None wanted_name=\"Ghost's Mic\" "
         "wanted_text=None wanted_row=7 found_idx=-1"_q},
        {{{}, {}, {}, {}, {}},
         false,
         -1,
         u"[Kanal] restore_selection verify=False wanted_key=None wanted_name=None "
         "wanted_text=None wanted_row=None found_idx=-1"_q},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        // Each case starts from row 0, so a failed search visibly moves the index to -1 rather
        // than leaving an earlier result.
        strip->device_combo->setCurrentIndex(0);
        log.clear();
        // restore_selection returns true exactly when a row was found.
        EXPECT_EQ(strip->restore_selection(c.state, c.verify), c.found >= 0);
        EXPECT_EQ(strip->device_combo->currentIndex(), c.found);
        EXPECT_EQ(log.messages(), QStringList{c.line});
    }
}

// ---------------------------------------------------------------------------
// The refresh protocol

class StripRefresh : public StripTest {
protected:
    // Every test builds its strip after this SetUp runs. Each PortAudio input then has a capture
    // endpoint of the same name.
    void SetUp() override {
        pa.devices = machine_;
        for (const QString& n : {u"Mic A"_q, u"Mic B"_q, u"Mic C"_q})
            ca.add_endpoint(DataFlow::Capture, n);
    }

    // Kept unchanged, so a test can put the full device list back after dropping devices.
    const std::vector<FakePaDevice> machine_{FakePaDevice::wasapi_input(u"Mic A"_q),
                                             FakePaDevice::wasapi_input(u"Mic B"_q),
                                             FakePaDevice::wasapi_input(u"Mic C"_q)};

    // Stands for a device disappearing between two refreshes; the next update_device_list no
    // longer lists it.
    void drop_device(const QString& name) {
        std::erase_if(pa.devices, [&](const FakePaDevice& d) { return d.name == name; });
    }

    // The strip's own lines (the sampler's and the binding's left out).
    QStringList strip_lines() const { return lines({u"Kanal"_q}); }
};

// Expected on_device_changed line. The key is "input::" plus the lowercased name, e.g.
// applied("Mic B", 1) gives "[Kanal] on_device_changed key='input::mic b' name='Mic B' text='Mic
// B' row=1".
QString applied(const QString& name, int row) {
    const QString key = u"'input::"_q + name.toLower() + u"'"_q;
    return u"[Kanal] on_device_changed key="_q + key + u" name='"_q + name + u"' text='"_q + name +
           u"' row="_q + QString::number(row);
}
// Expected line logged at stage `what` ("after_restore" or "after_verify"). An empty name gives
// the all-None form used when no entry is current.
QString current(const char* what, const QString& name, int row) {
    const QString values =
        name.isEmpty() ? u"current_key=None current_name=None current_text=None"_q
                       : u"current_key='input::"_q + name.toLower() + u"' current_name='"_q + name +
                             u"' current_text='"_q + name + u"'"_q;
    return u"[Kanal] "_q + QLatin1String(what) + u" "_q + values + u" current_row="_q +
           QString::number(row);
}

// No saved selection exists yet (row -1), so no restore_selection line appears. The default, Mic A
// at row 0, is applied exactly once and opens the one stream.
TEST_F(StripRefresh, FirstFillPicksTheDefaultAndAppliesItOnce) {
    const auto strip = make_strip();
    EXPECT_EQ(strip_lines(),
              (QStringList{u"[Kanal] update_device_list prefer_current=True saved=False "
                           "state={'key': None, 'name': None, 'text': None, 'prefix': None, "
                           "'row': -1}"_q,
                           applied(u"Mic A"_q, 0), current("after_restore", u"Mic A"_q, 0)}));
    EXPECT_EQ(pa.streams().size(), 1u);
    EXPECT_TRUE(strip->sampler->_running);
}

TEST_F(StripRefresh, KeptSourceIsAppliedAgainWithoutVerifyPass) {
    const auto strip = make_strip();
    // The combo's signals are not blocked here, so the change opens a second stream right away.
    strip->device_combo->setCurrentIndex(1);  // the user's choice applies at once
    ASSERT_EQ(pa.streams().size(), 2u);
    const auto before = pa.last_stream();
    // Counted so the check below can show that rebinding reads the endpoint volume exactly once
    // more.
    const int volume_reads = ca.calls(EpCall::GetVolume);
    log.clear();

    strip->update_device_list();
    // The key finds Mic B again at row 1, and no verify pass follows. The tests below, where the
    // row or the name finds the entry, do run that pass.
    EXPECT_EQ(strip_lines(),
              (QStringList{u"[Kanal] update_device_list prefer_current=True saved=True "
                           "state={'key': 'input::mic b', 'name': 'Mic B', 'text': 'Mic B', "
                           "'prefix': 'mic b', 'row': 1}"_q,
                           u"[Kanal] restore_selection verify=False wanted_key='input::mic b' "
                           "wanted_name='Mic B' wanted_text='Mic B' wanted_row=1 found_idx=1"_q,
                           applied(u"Mic B"_q, 1), current("after_restore", u"Mic B"_q, 1)}));
    EXPECT_TRUE(before->closed());  // the sampler was restarted
    EXPECT_EQ(pa.streams().size(), 3u);
    EXPECT_EQ(ca.calls(EpCall::GetVolume), volume_reads + 1);  // and the volume bound again
}

TEST_F(StripRefresh, VanishedSourceFallsBackToItsRowOrToNothing) {
    const auto strip = make_strip();
    strip->device_combo->setCurrentIndex(1);
    drop_device(u"Mic B"_q);
    log.clear();

    // Row 1 now holds Mic C: applied, then applied again after the verify pass.
    strip->update_device_list();
    // The key and name of Mic B match nothing any more, and the saved row 1 decides.
    const QString lookup =
        u"wanted_key='input::mic b' wanted_name='Mic B' wanted_text='Mic B' "
        "wanted_row=1 found_idx=1"_q;
    EXPECT_EQ(strip_lines(),
              (QStringList{u"[Kanal] update_device_list prefer_current=True saved=True "
                           "state={'key': 'input::mic b', 'name': 'Mic B', 'text': 'Mic B', "
                           "'prefix': 'mic b', 'row': 1}"_q,
                           u"[Kanal] restore_selection verify=False "_q + lookup,
                           applied(u"Mic C"_q, 1), current("after_restore", u"Mic C"_q, 1),
                           u"[Kanal] restore_selection verify=True "_q + lookup,
                           applied(u"Mic C"_q, 1), current("after_verify", u"Mic C"_q, 1)}));

    // Mic C at row 1 goes too: row 1 lies past the list, nothing is current.
    drop_device(u"Mic C"_q);
    // Set before the source is lost, to show that losing it leaves the slider where it was.
    strip->slider->setValue(70);
    log.clear();
    strip->update_device_list();
    // Only Mic A is left, so row 1 lies past the one-entry box.
    const QString lost =
        u"wanted_key='input::mic c' wanted_name='Mic C' wanted_text='Mic C' "
        "wanted_row=1 found_idx=-1"_q;
    EXPECT_EQ(strip_lines(),
              (QStringList{u"[Kanal] update_device_list prefer_current=True saved=True "
                           "state={'key': 'input::mic c', 'name': 'Mic C', 'text': 'Mic C', "
                           "'prefix': 'mic c', 'row': 1}"_q,
                           u"[Kanal] restore_selection verify=False "_q + lost,
                           current("after_restore", QString(), -1),
                           u"[Kanal] restore_selection verify=True "_q + lost,
                           current("after_verify", QString(), -1)}));
    EXPECT_EQ(strip->sampler, nullptr);
    EXPECT_EQ(strip->hw_volume, nullptr);
    EXPECT_EQ(strip->meter->value(), 0.0);
    EXPECT_EQ(strip->slider->value(), 70);
    // The lost source's key is kept, so a later refresh can still find Mic C by its key.
    EXPECT_EQ(strip->preferred_device_key, u"input::mic c"_q);
    EXPECT_FALSE(pa.last_stream()->active());
}

TEST_F(StripRefresh, SourceFoundByNameUnderAnotherKeyIsAppliedTwice) {
    const auto strip = make_strip();
    log.clear();
    const std::size_t streams = pa.streams().size();
    // The key "input::mic b (old)" matches no row; the name "Mic B" finds row 1. The source is
    // applied after the restore and again after the verify pass, opening two streams.
    strip->update_device_list({.prefer_current = false,
                               .preferred_name = u"Mic B"_q,
                               .preferred_key = u"input::mic b (old)"_q});
    const QString lookup =
        u"wanted_key='input::mic b (old)' wanted_name='Mic B' wanted_text=None "
        "wanted_row=None found_idx=1"_q;
    EXPECT_EQ(strip_lines(),
              (QStringList{u"[Kanal] update_device_list prefer_current=False saved=True "
                           "state={'key': 'input::mic b (old)', 'name': 'Mic B', 'text': None, "
                           "'prefix': None, 'row': None}"_q,
                           u"[Kanal] restore_selection verify=False "_q + lookup,
                           applied(u"Mic B"_q, 1), current("after_restore", u"Mic B"_q, 1),
                           u"[Kanal] restore_selection verify=True "_q + lookup,
                           applied(u"Mic B"_q, 1), current("after_verify", u"Mic B"_q, 1)}));
    EXPECT_EQ(pa.streams().size(), streams + 2);
}

// A wanted prefix or row alone is no saved selection, and without
// prefer_current the current source is not kept: the default is picked.
TEST_F(StripRefresh, WithoutSavedSelectionTheDefaultIsPicked) {
    // Replaces row 1 so that it holds the highest priority, which makes the default row 1 rather
    // than 0.
    pa.devices[1] = FakePaDevice::wasapi_input(u"QuadCast"_q);  // priority 8: the default
    const auto strip = make_strip();
    ASSERT_EQ(strip->device_combo->currentIndex(), 1);
    struct Case {
        const char* what;
        DeviceListRequest request;
        QString state;
    };
    const Case cases[] = {
        {"prefix and row only",
         {.prefer_current = false, .preferred_prefix = u"mic c"_q, .preferred_row = 2},
         u"{'key': None, 'name': None, 'text': None, 'prefix': 'mic c', 'row': 2}"_q},
        {"prefer_current false",
         {.prefer_current = false},
         u"{'key': None, 'name': None, 'text': None, 'prefix': None, 'row': None}"_q},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from row 2, so ending on row 1 shows that the default was picked afresh rather
        // than the current row kept.
        strip->device_combo->setCurrentIndex(2);
        log.clear();
        strip->update_device_list(c.request);
        EXPECT_EQ(
            strip_lines().value(0),
            u"[Kanal] update_device_list prefer_current=False saved=False state="_q + c.state);
        EXPECT_EQ(strip->device_combo->currentIndex(), 1);
        EXPECT_EQ(count_lines(u"restore_selection"_q), 0);
        EXPECT_EQ(count_lines(u"on_device_changed"_q), 1);
    }
}

TEST_F(StripRefresh, EmptiedListingKeepsThePlaceholderOnlyForRowZero) {
    for (const int row : {0, 1}) {
        SCOPED_TRACE("row " + std::to_string(row));
        // Puts back the devices the previous iteration cleared; each iteration builds its own
        // strip.
        pa.devices = machine_;
        const auto strip = make_strip();
        strip->device_combo->setCurrentIndex(row);
        pa.devices.clear();
        log.clear();
        strip->update_device_list();
        ASSERT_EQ(strip->device_combo->count(), 1);
        // With the listing empty, only the placeholder remains. A saved row 0 lands on it, while a
        // saved row 1 lies past it and leaves nothing current.
        EXPECT_EQ(strip->device_combo->currentIndex(), row == 0 ? 0 : -1);
        // The placeholder is applied like any entry; no entry is not.
        EXPECT_EQ(count_lines(u"on_device_changed"_q), row == 0 ? 2 : 0);
        EXPECT_EQ(strip->sampler != nullptr, row == 0);
        if (row == 0) {
            // Applying the placeholder records its text as the preferred label.
            EXPECT_EQ(strip->preferred_device_label, u"Kein WASAPI"_q);
        }
    }
}

TEST_F(StripRefresh, RefreshButtonOnThePlaceholderSearchesByTheRememberedKey) {
    // Assigning a fresh FakeCoreAudio empties its endpoint list.
    ca = FakeCoreAudio();
    ca.add_endpoint(DataFlow::Capture, u"Mic A"_q);
    pa.devices = {FakePaDevice::wasapi_input(u"Mic A"_q)};
    const auto strip = make_strip(u"input"_q);
    ASSERT_EQ(strip->device_combo->currentText(), u"Mic A"_q);

    // Everything goes: the refresh lands on the placeholder at row 0.
    ca = FakeCoreAudio();
    pa.devices.clear();
    strip->update_device_list();
    ASSERT_EQ(strip->device_combo->currentText(), u"Kein WASAPI"_q);

    // Back, behind another microphone: the key finds it, not the row.
    ca.add_endpoint(DataFlow::Capture, u"Headset"_q);
    ca.add_endpoint(DataFlow::Capture, u"Mic A"_q);
    pa.devices = {FakePaDevice::wasapi_input(u"Mic A"_q)};
    log.clear();
    strip->btn_refresh->click();

    // Key and name are still Mic A's. Text, prefix and row come from the placeholder that was
    // current when the button was clicked.
    const QString state =
        u"{'key': 'input::mic a', 'name': 'Mic A', 'text': 'Kein WASAPI', "
        "'prefix': 'kein wasapi', 'row': 0}"_q;
    // The click logs the state first, then refreshes with prefer_current=False. The key wins over
    // the saved row 0 and finds Mic A at row 1.
    EXPECT_EQ(
        strip_lines(),
        (QStringList{u"[Kanal] refresh_clicked state_before="_q + state,
                     u"[Kanal] update_device_list prefer_current=False saved=True state="_q + state,
                     u"[Kanal] restore_selection verify=False wanted_key='input::mic a' "
                     "wanted_name='Mic A' wanted_text='Kein WASAPI' wanted_row=0 "
                     "found_idx=1"_q,
                     applied(u"Mic A"_q, 1), current("after_restore", u"Mic A"_q, 1)}));
}

}  // namespace
}  // namespace sonvara
