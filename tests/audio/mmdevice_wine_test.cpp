// The Windows Core Audio layer (audio/mmdevice.*), cross-compiled with
// MinGW-w64 into tests/windows/mmdevice_driver.exe and run under Wine,
// whose audio driver talks to a private PulseAudio daemon of the test's
// own. The driver makes every call the program makes; this test checks
// that the devices it finds are the daemon's devices by their descriptions.
//
// scripts/test builds the driver and names it in SONVARA_WINE_DRIVER, and
// the Wine prefix to use in SONVARA_WINEPREFIX (made once per run).
//
// Wine's Core Audio is not Windows: it adds a "PulseAudio" endpoint to each
// flow (its default endpoint), lists monitor sources as capture endpoints,
// answers SetMasterVolumeLevelScalar with E_NOTIMPL and keeps level and mute
// in each activated object instead of the device. The driver's --wine mode
// leaves those out; on Windows the driver runs without it.

#include "private_pulse.h"
#include "qstring_literals.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <cstdio>
#include <map>

namespace sonvara::testing {
namespace {

struct DriverRun {
    int exit_code = -1;
    QString out;
    QString err;
    // The lines of the driver's report, split at tabs.
    std::vector<QStringList> lines;

    [[nodiscard]] std::vector<QStringList> of(const QString& kind) const {
        std::vector<QStringList> found;
        for (const QStringList& l : lines)
            if (l.value(0) == kind) found.push_back(l);
        return found;
    }
    [[nodiscard]] QStringList names(const QString& flow) const {
        QStringList found;
        for (const QStringList& l : of(QStringLiteral("endpoint")))
            if (l.value(1) == flow) found << l.value(3);
        return found;
    }
    [[nodiscard]] QString value(const QString& kind, const QString& flow, int field) const {
        for (const QStringList& l : of(kind))
            if (l.value(1) == flow) return l.value(field);
        return {};
    }
};

class MmdeviceUnderWine : public ::testing::Test {
protected:
    void SetUp() override {
        driver_ = qEnvironmentVariable("SONVARA_WINE_DRIVER");
        wine_ = QStandardPaths::findExecutable(QStringLiteral("wine"));
        SONVARA_REQUIRE_OR_SKIP(!driver_.isEmpty() && QFileInfo::exists(driver_),
                                "SONVARA_WINE_DRIVER names no built driver (scripts/test builds it)");
        SONVARA_REQUIRE_OR_SKIP(!wine_.isEmpty(), "wine not installed");
        const auto missing = PrivatePulseDaemon::missing_tool();
        SONVARA_REQUIRE_OR_SKIP(!missing, missing.value_or(QString()).toStdString());
        prefix_ = qEnvironmentVariable("SONVARA_WINEPREFIX");
        if (prefix_.isEmpty())
            prefix_ = QFileInfo(driver_).absolutePath() + QStringLiteral("/wineprefix");
        QString error;
        ASSERT_TRUE(daemon_.start(&error)) << error.toStdString();
    }

    DriverRun run_driver() {
        QProcessEnvironment env = daemon_.client_environment();
        env.insert(QStringLiteral("WINEPREFIX"), prefix_);
        env.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
        // No Mono or Gecko installer if the prefix is made here.
        env.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml="));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));

        QProcess p;
        p.setProcessEnvironment(env);
        p.start(wine_, {driver_, QStringLiteral("--wine")});
        DriverRun run;
        if (!p.waitForStarted(10000)) return run;
        if (!p.waitForFinished(90000)) {
            p.kill();
            p.waitForFinished(5000);
            ADD_FAILURE() << "the driver did not finish within 90 s";
        }
        run.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        run.out = QString::fromUtf8(p.readAllStandardOutput());
        run.err = QString::fromUtf8(p.readAllStandardError());
        for (const QString& line : run.out.split(u'\n', Qt::SkipEmptyParts))
            run.lines.push_back(line.split(u'\t'));
        std::printf("%s", run.out.toUtf8().constData());
        return run;
    }

    // Wine keeps every endpoint it has seen in its prefix; a token of this
    // run in the names makes sure the driver saw this daemon's devices.
    const QString token_ = QString::number(QRandomGenerator::global()->bounded(100000, 1000000));
    const QString main_sink_ = u"Lautsprecher (Café Ü) "_q + token_;
    const QString second_sink_ = u"Kopfhörer Zwei – Ω "_q + token_;
    const QString mic_ = u"Mikrofon [Grüße] "_q + token_;
    PrivatePulseDaemon daemon_{{{QStringLiteral("spk_main"), main_sink_},
                                {QStringLiteral("spk_two"), second_sink_}},
                               {{QStringLiteral("mic_main"), mic_}}};
    QString driver_, wine_, prefix_;
};

TEST_F(MmdeviceUnderWine, FindsTheDaemonsDevicesAndMakesEveryCoreAudioCall) {
    const DriverRun run = run_driver();
    ASSERT_EQ(run.exit_code, 0) << run.out.toStdString() << run.err.toStdString();
    EXPECT_TRUE(run.of(QStringLiteral("FAIL")).empty());
    // Without the apartment COM refuses, with the HRESULT and its text.
    ASSERT_EQ(run.of(QStringLiteral("no-apartment")).size(), 1u);
    EXPECT_EQ(run.of(QStringLiteral("no-apartment"))[0].value(1), QStringLiteral("0x800401F0"));
    EXPECT_FALSE(run.of(QStringLiteral("no-apartment"))[0].value(2).isEmpty());
    ASSERT_EQ(run.of(QStringLiteral("apartment")).size(), 1u);

    // Endpoints of both flows, named exactly as the daemon describes them,
    // letters outside ASCII included.
    const QStringList render = run.names(QStringLiteral("render"));
    const QStringList capture = run.names(QStringLiteral("capture"));
    EXPECT_TRUE(render.contains(main_sink_)) << render.join(u'|').toStdString();
    EXPECT_TRUE(render.contains(second_sink_)) << render.join(u'|').toStdString();
    EXPECT_TRUE(capture.contains(mic_)) << capture.join(u'|').toStdString();
    EXPECT_FALSE(render.contains(mic_));
    EXPECT_FALSE(capture.contains(main_sink_));
    for (const QString& flow : {QStringLiteral("render"), QStringLiteral("capture")}) {
        EXPECT_EQ(run.value(QStringLiteral("endpoints"), flow, 2).toInt(),
                  static_cast<int>(run.names(flow).size()))
            << flow.toStdString();

        // A default endpoint that is one of the flow's endpoints.
        const QString def = run.value(QStringLiteral("default"), flow, 2);
        EXPECT_TRUE(run.names(flow).contains(def)) << flow.toStdString() << ": " << def.toStdString();

        // Item one past the end: E_INVALIDARG with the system's text.
        EXPECT_EQ(run.value(QStringLiteral("bad-item"), flow, 2), QStringLiteral("0x80070057"));
        EXPECT_FALSE(run.value(QStringLiteral("bad-item"), flow, 3).isEmpty());

        // Setting the level: read back on Windows, E_NOTIMPL with its text
        // under Wine. Setting the mute reads back in both.
        const QString level_back = run.value(QStringLiteral("set-volume"), flow, 3);
        if (level_back == QStringLiteral("error")) {
            EXPECT_EQ(run.value(QStringLiteral("set-volume"), flow, 4), QStringLiteral("0x80004001"));
            EXPECT_FALSE(run.value(QStringLiteral("set-volume"), flow, 5).isEmpty());
        } else {
            EXPECT_NEAR(level_back.toDouble(),
                        run.value(QStringLiteral("set-volume"), flow, 2).toDouble(), 1e-3);
        }
        const QString mute_set = run.value(QStringLiteral("set-mute"), flow, 2);
        EXPECT_FALSE(mute_set.isEmpty()) << flow.toStdString();
        EXPECT_EQ(run.value(QStringLiteral("set-mute"), flow, 3), mute_set);
    }
    // Every endpoint was activated and read.
    for (const QStringList& l : run.of(QStringLiteral("endpoint"))) {
        ASSERT_EQ(l.size(), 6) << l.join(u'|').toStdString();
        const double level = l[4].toDouble();
        EXPECT_TRUE(level >= 0.0 && level <= 1.0) << l.join(u'|').toStdString();
        EXPECT_TRUE(l[5] == QStringLiteral("0") || l[5] == QStringLiteral("1"));
    }
}

}  // namespace
}  // namespace sonvara::testing
