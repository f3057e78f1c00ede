// What the window does for the program's cost: the capture follows whether
// anybody sees the meters, and the strips' ticks fall together.

#include "capture_pacer.h"
#include "window_fixture.h"

#include <QTimer>

#include <cstdlib>

namespace sonvara::testing {
namespace {

using WindowPacing = WindowTest;

TEST_F(WindowPacing, CaptureIsInteractiveOnlyWhileTheWindowIsSeen) {
    MixerWindow w;
    new CapturePacer(w);
    ASSERT_EQ(pa.pacings, std::vector{CapturePacing::Background});  // not shown yet

    w.show();
    EXPECT_EQ(pa.pacings.back(), CapturePacing::Interactive);
    w.close();  // to the tray
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(pa.pacings.back(), CapturePacing::Background);
    w.show_window();
    EXPECT_EQ(pa.pacings.back(), CapturePacing::Interactive);
    w.showMinimized();
    ASSERT_TRUE(wait_until([&] { return w.isMinimized(); }));
    EXPECT_EQ(pa.pacings.back(), CapturePacing::Background);
    w.show_window();
    ASSERT_TRUE(wait_until([&] { return !w.isMinimized(); }));
    EXPECT_EQ(pa.pacings.back(), CapturePacing::Interactive);
}

// One wakeup and one repaint of the row per tick, not one per strip: every
// strip's timer is due at the same moment, also after strips were added.
TEST_F(WindowPacing, EveryStripsTickIsDueAtTheSameMoment) {
    MixerWindow w;
    w.add_new_channel(u"output"_q);
    w.add_new_channel(u"input"_q);
    const std::vector<ChannelStrip*> row = strips(w);
    ASSERT_EQ(row.size(), 4u);
    const int first = row.front()->timer->remainingTime();
    for (ChannelStrip* s : row) {
        EXPECT_TRUE(s->timer->isActive());
        EXPECT_EQ(s->timer->interval(), 33);
        EXPECT_LE(std::abs(s->timer->remainingTime() - first), 1) << s->lbl_title->text().toStdString();
    }
}

}  // namespace
}  // namespace sonvara::testing
