#pragma once

// A PulseAudio daemon of the test's own: its own runtime folder and socket,
// null sinks and null sources with the descriptions a test asks for,
// microphones that carry what a test plays, and no connection to any sound
// server of the machine. Used by the tests that run against real audio
// (PortAudio through ALSA's pulse device, the PulseAudio backends, the
// Windows backend under Wine).

#include "child_process.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace sonvara::testing {

struct NullDevice {
    QString name;         // sink or source name, e.g. "spk_main"
    QString description;  // what clients see as the device's description
};

// A microphone whose sound the test plays: a source (not a monitor) that
// records the monitor of a sink of its own, the feed; a tone played into the
// feed comes out of the microphone.
struct ToneMicrophone {
    NullDevice source;
    NullDevice feed;
};

// Which sound server speaks the PulseAudio protocol to the test: PulseAudio
// itself, or PipeWire with its pulse server (and a session manager on a
// private bus, which links the streams).
enum class SoundServer { PulseAudio, PipeWire };

struct CommandResult {
    int exit_code = -1;  // -1 when the command could not be run or timed out
    QString out;
    QString err;
};

class PrivatePulseDaemon {
public:
    // PipeWire's server offers only the sinks here.
    PrivatePulseDaemon(std::vector<NullDevice> sinks, std::vector<NullDevice> sources,
                       std::vector<ToneMicrophone> microphones = {},
                       SoundServer sound_server = SoundServer::PulseAudio);
    ~PrivatePulseDaemon();
    PrivatePulseDaemon(const PrivatePulseDaemon&) = delete;
    PrivatePulseDaemon& operator=(const PrivatePulseDaemon&) = delete;

    // Names the first of pulseaudio, pactl, paplay and sox that is missing.
    [[nodiscard]] static std::optional<QString> missing_tool();
    // The same for the programs the chosen server needs.
    [[nodiscard]] std::optional<QString> missing_program() const;

    // Starts the daemon and waits until it answers; false with a reason in
    // *error when it does not come up within a few seconds.
    bool start(QString* error = nullptr);
    // Ends the daemon at once (SIGKILL), as a crash would.
    void kill();
    [[nodiscard]] bool running() const;
    // Stops and continues the daemon (SIGSTOP, SIGCONT): a server that hangs
    // with its socket open. Each returns once the daemon has stopped, or
    // runs again.
    bool pause();
    bool resume();

    // "unix:<socket>", the address clients connect to.
    [[nodiscard]] QString server() const;
    // Environment for child processes that should talk to this daemon only.
    [[nodiscard]] QProcessEnvironment client_environment() const;
    // Points this process's PulseAudio clients (libpulse, ALSA's pulse plugin)
    // at the daemon; the previous values come back when the daemon object goes.
    void use_in_this_process();

    // Points ALSA of this process at the daemon: its only devices are
    // "pulse" and "default", both ALSA's pulse plugin. Call it before the
    // first Pa_Initialize of the process; undone when the daemon object goes.
    bool use_alsa_pulse_device_in_this_process();

    // Runs pactl against the daemon.
    CommandResult pactl(const QStringList& args, int timeout_ms = 30000) const;
    // The raw channel volumes and the mute of a sink (render) or a source,
    // as pactl reads them; empty and false when pactl fails.
    [[nodiscard]] std::vector<int> volumes(bool sink, const QString& device) const;
    [[nodiscard]] bool muted(bool sink, const QString& device) const;

    // Adds a null sink while the daemon runs, with further module arguments
    // (e.g. "rate=32000"); its module's index, or none.
    std::optional<int> load_null_sink(const NullDevice& sink, const QStringList& arguments = {});
    bool unload_module(int index);

    // Plays a sine tone of the given peak amplitude (0..1) into a sink, in the
    // background, for `seconds`. Returns once the sink renders it in short
    // pieces: an idle null sink renders up to 2 s ahead, and its monitor
    // would deliver that first piece only when it is done.
    bool play_tone(const QString& sink, double amplitude, double seconds = 20.0,
                   double frequency = 440.0);
    // The same with its own peak amplitude on each of the two channels.
    bool play_stereo_tone(const QString& sink, double left, double right, double seconds = 20.0,
                          double frequency = 440.0);
    void stop_tones();

    [[nodiscard]] QString folder() const { return dir_.path(); }
    [[nodiscard]] QString log_tail() const;

private:
    void write_config() const;
    void set_env(const char* name, const QByteArray& value);
    bool wait_for_short_pieces(const QString& sink);
    bool start_pipewire(QString* error);

    QTemporaryDir dir_;
    std::vector<NullDevice> sinks_;
    std::vector<NullDevice> sources_;
    std::vector<ToneMicrophone> microphones_;
    SoundServer sound_server_;
    // PipeWire's helpers: the bus, the graph and the session manager.
    std::vector<std::unique_ptr<ChildProcess>> helpers_;
    std::unique_ptr<ChildProcess> daemon_;
    std::vector<std::unique_ptr<ChildProcess>> players_;
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> saved_env_;
};

// Whether the test runs under CI, where a missing prerequisite is a failure
// rather than a reason to skip.
[[nodiscard]] bool running_in_ci();

// Looks at `condition` every 10 ms until it holds or `limit` has passed, for
// what real audio does in its own time; whether it held.
template <class F>
bool wait_until(F condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace sonvara::testing

// Skips the test when `condition` does not hold, or fails it under CI.
#define SONVARA_REQUIRE_OR_SKIP(condition, why)                                       \
    do {                                                                              \
        if (!(condition)) {                                                           \
            if (::sonvara::testing::running_in_ci()) {                                \
                GTEST_FAIL() << "prerequisite missing under CI: " << (why);           \
            } else {                                                                  \
                GTEST_SKIP() << "prerequisite missing: " << (why);                    \
            }                                                                         \
        }                                                                             \
    } while (false)

// In a test's SetUp: skips the test (fails it under CI) when a tool is
// missing, fails it when the daemon does not come up, and points this
// process's PulseAudio clients at the daemon.
#define SONVARA_START_PRIVATE_PULSE(daemon)                                               \
    do {                                                                                  \
        const auto sonvara_missing = ::sonvara::testing::PrivatePulseDaemon::missing_tool(); \
        SONVARA_REQUIRE_OR_SKIP(!sonvara_missing,                                         \
                                sonvara_missing.value_or(QString()).toStdString() +       \
                                    " not installed");                                    \
        QString sonvara_error;                                                            \
        ASSERT_TRUE((daemon).start(&sonvara_error)) << sonvara_error.toStdString();       \
        (daemon).use_in_this_process();                                                   \
    } while (false)
