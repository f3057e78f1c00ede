#pragma once

// A scriptable PortAudio for tests: a device table across host APIs (with or
// without a WASAPI host API), a failure for any call, counts of
// initialisations and terminations, and streams whose callback the test
// drives from a thread of its own.
//
// Devices are numbered globally in table order; within a host API, host-API
// device number n is the n-th device of that host API in the table.
//
// Like PortAudio, stopping or closing a stream waits for a block being
// delivered and no block is delivered afterwards.

#include "portaudio_seam.h"

#include <QString>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace sonvara::testing {

enum class PaCall {
    Initialize,
    Terminate,
    WasapiHostApiIndex,
    HostApiInfo,
    HostApiDeviceIndex,  // argument: the host-API device number
    DeviceCount,
    DeviceInfo,  // argument: the global device index
    OpenStream,  // argument: the device
    StartStream,
    StopStream,
    CloseStream,
};

struct FakePaDevice {
    std::optional<QString> name;
    std::optional<int> max_input_channels = 2;
    std::optional<double> default_sample_rate = 48000.0;
    std::optional<bool> is_loopback = false;
    bool wasapi = false;  // belongs to the WASAPI host API, else to "ALSA"

    // Shorthands for the usual kinds of device.
    static FakePaDevice input(QString name, int channels = 2, double rate = 48000.0);
    static FakePaDevice wasapi_input(QString name, int channels = 2, double rate = 48000.0);
    static FakePaDevice wasapi_loopback(QString name, int channels = 2, double rate = 48000.0);
};

// One stream as the fake saw it. Readable from any thread.
struct FakePaStream {
    PortAudioInputStreamParams params;
    int init_id = 0;  // which initialisation opened it (1, 2, ...)
    // Set when the stream delivers one maximum frame per block.
    std::optional<double> block_peak_rate;
    std::atomic<int> start_calls{0};
    std::atomic<int> stop_calls{0};
    std::atomic<int> close_calls{0};
    std::atomic<bool> closed_by_terminate{false};
    std::atomic<int> blocks_delivered{0};

    [[nodiscard]] bool active() const;
    [[nodiscard]] bool closed() const;

private:
    friend class FakePortAudio;
    friend class FakePaInit;
    friend class FakePaStreamHandle;
    mutable std::mutex mutex_;  // held while a block is delivered
    bool active_ = false;
    bool closed_ = false;
};

class FakePortAudio final : public PortAudio {
public:
    FakePortAudio() = default;
    explicit FakePortAudio(std::vector<FakePaDevice> devices) : devices(std::move(devices)) {}

    // The scripted machine. Change it only while no initialisation is used.
    std::vector<FakePaDevice> devices;
    bool has_wasapi = true;
    // Overrides the WASAPI host API's deviceCount (std::nullopt: missing).
    std::optional<std::optional<int>> wasapi_device_count;
    // When set, streams whose caller takes block maxima deliver those, at
    // this many frames (blocks) per second, as a server that finds the peaks
    // does; a test then feeds one frame per block.
    std::optional<double> block_peak_rate;

    static constexpr int kOtherHostApi = 0;
    static constexpr int kWasapiHostApi = 1;

    // The next `times` calls of `call` (with `arg`, when given) fail with
    // `failure`, or with a PortAudioError when none is given; times < 0:
    // every such call.
    void fail(PaCall call, std::optional<int> arg = std::nullopt, int times = -1,
              std::optional<Failure> failure = std::nullopt);
    // The failure `fail` uses by default for a call.
    [[nodiscard]] static Failure default_failure(PaCall call);

    Result<std::unique_ptr<PortAudioInit>> initialize() override;
    // Records what it is asked; the fake delivers only what a test feeds.
    void set_capture_pacing(CapturePacing pacing) override { pacings.push_back(pacing); }
    std::vector<CapturePacing> pacings;

    [[nodiscard]] int initialize_calls() const { return initialize_calls_; }
    [[nodiscard]] int successful_initializations() const { return initializations_; }
    [[nodiscard]] int terminate_calls() const { return terminate_calls_; }
    [[nodiscard]] int live_initializations() const { return initializations_ - terminations_; }
    // Calls made on an initialisation after it was terminated (a fault).
    [[nodiscard]] int calls_after_terminate() const { return calls_after_terminate_; }
    // How many times each call was made.
    [[nodiscard]] int calls(PaCall call) const;

    // Streams in the order they were opened.
    [[nodiscard]] std::vector<std::shared_ptr<FakePaStream>> streams() const;
    [[nodiscard]] std::shared_ptr<FakePaStream> last_stream() const;

    // Delivers one block (frame_count frames, interleaved) to the callback of
    // the most recently opened stream, on the calling thread, if that stream
    // is started and neither stopped nor closed. Returns whether it did.
    bool deliver(const float* samples, unsigned long frame_count);
    bool deliver(const std::vector<float>& samples, unsigned long frame_count) {
        return deliver(samples.data(), frame_count);
    }

private:
    friend class FakePaInit;
    friend class FakePaStreamHandle;

    struct Injection {
        PaCall call;
        std::optional<int> arg;
        int times;
        Failure failure;
    };
    // Records the call; returns the failure to report, if any.
    std::optional<Failure> enter(PaCall call, std::optional<int> arg = std::nullopt);
    [[nodiscard]] std::vector<int> devices_of(int host_api) const;

    std::vector<Injection> injections_;
    std::map<PaCall, int> call_counts_;
    int initialize_calls_ = 0;
    int initializations_ = 0;
    int terminations_ = 0;
    int terminate_calls_ = 0;
    int calls_after_terminate_ = 0;

    mutable std::mutex streams_mutex_;  // the list, read by deliver()
    std::vector<std::shared_ptr<FakePaStream>> streams_;
};

}  // namespace sonvara::testing
