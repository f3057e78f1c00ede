// What the window does for the program's cost: the capture follows whether
// anybody sees the meters, and the strips' ticks fall together.

#include "capture_pacer.h"
#include "window_fixture.h"

#include <QElapsedTimer>
#include <QTimer>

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
// Each timer must have been restarted while the strip was being added, so
// its deadline lies one tick after that span; a timer left running keeps a
// deadline of its own, half a tick earlier here. Only the span is timed, so
// no load can move the bounds; the spread itself is measured by
// sonvara_shell_timing_bench.
TEST_F(WindowPacing, EveryStripsTickIsDueAtTheSameMoment) {
    MixerWindow w;
    w.add_new_channel(u"output"_q);
    // Half a tick into the running timers' period: a timer that is not
    // restarted is then due well before the restarted ones.
    ChannelStrip* first = strips(w).front();
    ASSERT_TRUE(wait_until([&] {
        const int left = first->timer->remainingTime();
        return left >= 12 && left <= 20;
    }));

    QElapsedTimer clock;
    clock.start();
    w.add_new_channel(u"input"_q);
    const qint64 added = clock.elapsed();
    const std::vector<ChannelStrip*> row = strips(w);
    ASSERT_EQ(row.size(), 4u);
    // Coarse timers may be moved by up to 5 % of their interval, and the
    // remaining time is given in whole milliseconds.
    const qint64 slack = 3;
    for (ChannelStrip* s : row) {
        const std::string title = s->lbl_title->text().toStdString();
        EXPECT_TRUE(s->timer->isActive()) << title;
        EXPECT_EQ(s->timer->interval(), 33) << title;
        // The deadline lies between before + left and after + left; an
        // overdue timer says 0, and is due at `after` at the latest.
        const qint64 before = clock.elapsed();
        const int left = s->timer->remainingTime();
        const qint64 after = clock.elapsed();
        EXPECT_GE(after + left, 33 - slack) << title;
        if (left > 0) {
            EXPECT_LE(before + left, added + 33 + slack) << title;
        }
    }
}

}  // namespace
}  // namespace sonvara::testing
