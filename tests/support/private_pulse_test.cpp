// The private daemon is what every real-audio test stands on: check that it
// comes up with the devices asked for, and goes away when killed.

#include "private_pulse.h"

#include <gtest/gtest.h>

namespace sonvara::testing {
namespace {

TEST(PrivatePulseDaemon, ComesUpWithItsDevicesAndDiesWhenKilled) {
    SONVARA_REQUIRE_OR_SKIP(!PrivatePulseDaemon::missing_tool(),
                            PrivatePulseDaemon::missing_tool().value_or(QString()).toStdString());
    PrivatePulseDaemon daemon({{QStringLiteral("spk_a"), QStringLiteral("Lautsprecher (Café Ü)")}},
                              {{QStringLiteral("mic_a"), QStringLiteral("Mikrofon [2]")}},
                              {{{QStringLiteral("mic_t"), QStringLiteral("Ton-Mikrofon – ß")},
                                {QStringLiteral("feed_t"), QStringLiteral("Zuspielung")}}});
    QString error;
    ASSERT_TRUE(daemon.start(&error)) << error.toStdString();

    const CommandResult sinks = daemon.pactl({QStringLiteral("list"), QStringLiteral("sinks")});
    ASSERT_EQ(sinks.exit_code, 0) << sinks.err.toStdString();
    EXPECT_TRUE(sinks.out.contains(QStringLiteral("Description: Lautsprecher (Café Ü)")))
        << sinks.out.toStdString();
    const CommandResult sources = daemon.pactl({QStringLiteral("list"), QStringLiteral("sources")});
    EXPECT_TRUE(sources.out.contains(QStringLiteral("Description: Mikrofon [2]")));
    // The tone microphone is a source of its own; its feed is a sink with a
    // monitor.
    const QString tone_mic = sources.out.section(QStringLiteral("Name: mic_t"), 1).section(
        QStringLiteral("Source #"), 0, 0);
    EXPECT_TRUE(tone_mic.contains(QStringLiteral("Description: Ton-Mikrofon – ß")))
        << sources.out.toStdString();
    EXPECT_TRUE(tone_mic.contains(QStringLiteral("Monitor of Sink: n/a")));
    EXPECT_TRUE(sources.out.contains(QStringLiteral("Monitor of Sink: feed_t")));
    const CommandResult info = daemon.pactl({QStringLiteral("info")});
    EXPECT_TRUE(info.out.contains(QStringLiteral("Default Sink: spk_a")));
    EXPECT_TRUE(info.out.contains(QStringLiteral("Default Source: mic_a")));

    EXPECT_TRUE(daemon.play_tone(QStringLiteral("spk_a"), 0.5, 2.0));

    // A paused daemon keeps its socket but answers nothing.
    ASSERT_TRUE(daemon.pause());
    EXPECT_NE(daemon.pactl({QStringLiteral("info")}, 1000).exit_code, 0);
    ASSERT_TRUE(daemon.resume());
    EXPECT_EQ(daemon.pactl({QStringLiteral("info")}).exit_code, 0);

    daemon.kill();
    EXPECT_FALSE(daemon.running());
    EXPECT_NE(daemon.pactl({QStringLiteral("info")}, 2000).exit_code, 0);

    ASSERT_TRUE(daemon.start(&error)) << error.toStdString();
    EXPECT_EQ(daemon.pactl({QStringLiteral("info")}).exit_code, 0);
}

}  // namespace
}  // namespace sonvara::testing
