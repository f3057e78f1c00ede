/*
 * Implements the scripted PortAudio: initialize() hands out numbered FakePaInit objects that list
 * devices and open input streams. Each stream is a FakePaStream record shared by the fake's list,
 * a weak list in the opening initialisation and the FakePaStreamHandle the program gets. Calls
 * pass through enter(), which counts them and returns injected failures, and calls on an
 * initialisation pass through guard() first, which refuses them once it is terminated. A test
 * thread calls deliver() to run the newest stream's callback under that stream's mutex, which
 * start, stop, close and terminate also take, so a state change waits for a block in progress.
 */
#include "fake_portaudio.h"

#include <algorithm>

namespace sonvara::testing {

namespace {

// Failures carry the PortAudioError type with a code and a text, the same shape default_failure()
// produces.
Failure pa_error(int code, const char* text) {
    return Failure(QStringLiteral("PortAudioError"), {Value(code), Value(text)});
}

}  // namespace

// Other fields keep their defaults, so the device is neither WASAPI nor loopback.
FakePaDevice FakePaDevice::input(QString name, int channels, double rate) {
    FakePaDevice d;
    d.name = std::move(name);
    d.max_input_channels = channels;
    d.default_sample_rate = rate;
    return d;
}

FakePaDevice FakePaDevice::wasapi_input(QString name, int channels, double rate) {
    // Built on input(), so the shorthands differ only in their flags.
    FakePaDevice d = input(std::move(name), channels, rate);
    d.wasapi = true;
    return d;
}

FakePaDevice FakePaDevice::wasapi_loopback(QString name, int channels, double rate) {
    FakePaDevice d = wasapi_input(std::move(name), channels, rate);
    d.is_loopback = true;
    return d;
}

bool FakePaStream::active() const {
    std::lock_guard lock(mutex_);
    return active_;
}

bool FakePaStream::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// ---------------------------------------------------------------------------

class FakePaStreamHandle final : public PortAudioStream {
public:
    FakePaStreamHandle(FakePortAudio& fake, std::shared_ptr<FakePaStream> stream)
        : fake_(fake), stream_(std::move(stream)) {}
    // A handle dropped while still open closes its stream and ignores the result, adding one close
    // call; a stream already closed by terminate is left alone.
    ~FakePaStreamHandle() override {
        if (!stream_->closed()) (void)close();
    }
    FakePaStreamHandle(const FakePaStreamHandle&) = delete;
    FakePaStreamHandle& operator=(const FakePaStreamHandle&) = delete;

    Result<void> start() override {
        // Counted before the failure check, so start_calls includes failed starts, which leave the
        // stream inactive.
        ++stream_->start_calls;
        if (auto f = fake_.enter(PaCall::StartStream)) return *f;
        std::lock_guard lock(stream_->mutex_);
        // Starting a closed stream fails with the StartStream default failure.
        if (stream_->closed_) return FakePortAudio::default_failure(PaCall::StartStream);
        stream_->active_ = true;
        return {};
    }

    Result<void> stop() override {
        ++stream_->stop_calls;
        if (auto f = fake_.enter(PaCall::StopStream)) return *f;
        std::lock_guard lock(stream_->mutex_);  // waits for a block in progress
        if (stream_->closed_) return FakePortAudio::default_failure(PaCall::StopStream);
        // From here on deliver() sees the stream inactive and hands no further block to the
        // callback.
        stream_->active_ = false;
        return {};
    }

    Result<void> close() override {
        ++stream_->close_calls;
        // The injected failure is taken before the state changes and reported only after; a second
        // close always fails with the CloseStream default.
        const auto failure = fake_.enter(PaCall::CloseStream);
        {
            std::lock_guard lock(stream_->mutex_);
            if (stream_->closed_) return FakePortAudio::default_failure(PaCall::CloseStream);
            // As with PortAudio, the handle is gone even when closing reports
            // an error.
            stream_->active_ = false;
            stream_->closed_ = true;
        }
        if (failure) return *failure;
        return {};
    }

    // Copied at open from the fake's setting when the caller accepted block peaks; empty
    // otherwise.
    std::optional<double> block_peak_rate() const override { return stream_->block_peak_rate; }

private:
    FakePortAudio& fake_;
    std::shared_ptr<FakePaStream> stream_;
};

class FakePaInit final : public PortAudioInit {
public:
    FakePaInit(FakePortAudio& fake, int id) : fake_(fake), id_(id) {}
    ~FakePaInit() override {
        // An initialisation still live when destroyed is terminated, bringing
        // live_initializations() back down.
        if (live_) (void)terminate();
    }
    FakePaInit(const FakePaInit&) = delete;
    FakePaInit& operator=(const FakePaInit&) = delete;

    Result<int> wasapi_host_api_index() override {
        if (auto f = guard(PaCall::WasapiHostApiIndex)) return *f;
        if (!fake_.has_wasapi) return pa_error(-9979, "Host API not found");
        return FakePortAudio::kWasapiHostApi;
    }

    Result<PortAudioHostApiInfo> host_api_info(int host_api) override {
        if (auto f = guard(PaCall::HostApiInfo, host_api)) return *f;
        // Only indices 0 and 1 exist, and 1 is invalid too when the machine has no WASAPI.
        if (host_api == FakePortAudio::kWasapiHostApi && !fake_.has_wasapi)
            return pa_error(-9978, "Invalid host API");
        if (host_api != FakePortAudio::kWasapiHostApi && host_api != FakePortAudio::kOtherHostApi)
            return pa_error(-9978, "Invalid host API");
        PortAudioHostApiInfo info;
        info.device_count = static_cast<int>(fake_.devices_of(host_api).size());
        // A set outer value replaces the counted devices even when its inner value is empty, which
        // reports the count as missing; two WASAPI devices with the override 5 report 5.
        if (host_api == FakePortAudio::kWasapiHostApi && fake_.wasapi_device_count)
            info.device_count = *fake_.wasapi_device_count;
        return info;
    }

    Result<int> host_api_device_index_to_device_index(int host_api, int n) override {
        // The failure argument here is n, the host-API device number, not a global index.
        if (auto f = guard(PaCall::HostApiDeviceIndex, n)) return *f;
        const std::vector<int> members = fake_.devices_of(host_api);
        // With the table [ALSA input, WASAPI input, WASAPI loopback] and host API 1, n 0 gives 1,
        // n 1 gives 2 and n 2 fails.
        if (n < 0 || n >= static_cast<int>(members.size())) return pa_error(-9996, "Invalid device");
        return members[static_cast<std::size_t>(n)];
    }

    Result<int> device_count() override {
        if (auto f = guard(PaCall::DeviceCount)) return *f;
        // Counts devices of every host API.
        return static_cast<int>(fake_.devices.size());
    }

    Result<PortAudioDeviceInfo> device_info(int device) override {
        if (auto f = guard(PaCall::DeviceInfo, device)) return *f;
        if (device < 0 || device >= static_cast<int>(fake_.devices.size()))
            return pa_error(-9996, "Invalid device");
        const FakePaDevice& d = fake_.devices[static_cast<std::size_t>(device)];
        // The optional fields pass through as they are, so a device with no name gives info
        // without one.
        return PortAudioDeviceInfo{d.name, d.max_input_channels, d.default_sample_rate,
                                   d.is_loopback};
    }

    Result<std::unique_ptr<PortAudioStream>> open_input_stream(
        const PortAudioInputStreamParams& params) override {
        if (auto f = guard(PaCall::OpenStream, params.device)) return *f;
        if (params.device < 0 || params.device >= static_cast<int>(fake_.devices.size()))
            return pa_error(-9996, "Invalid device");
        // Checks run in order, device range, channels, then callback, so channels 0 on a valid
        // device reports the channel error.
        if (params.channels < 1) return pa_error(-9998, "Invalid number of channels");
        if (!params.callback) return pa_error(-9989, "No callback routine specified");
        auto stream = std::make_shared<FakePaStream>();
        stream->params = params;
        // Tests compare this with the order of initialisations, which starts at 1.
        stream->init_id = id_;
        if (params.block_peaks_ok) stream->block_peak_rate = fake_.block_peak_rate;
        {
            std::lock_guard lock(fake_.streams_mutex_);
            // The fake's list is locked because deliver() reads it from a test thread.
            fake_.streams_.push_back(stream);
        }
        // Only a weak pointer is kept, so the initialisation does not keep streams alive;
        // terminate closes those still around.
        streams_.push_back(stream);
        return std::unique_ptr<PortAudioStream>(
            std::make_unique<FakePaStreamHandle>(fake_, std::move(stream)));
    }

    Result<void> terminate() override {
        // Counted even after termination, so terminate_calls() exceeds successful terminations
        // when terminate is repeated.
        ++fake_.terminate_calls_;
        if (!live_) {
            ++fake_.calls_after_terminate_;
            return pa_error(-10000, "PortAudio not initialized");
        }
        const auto failure = fake_.enter(PaCall::Terminate);
        // Even a failing Pa_Terminate ends this initialisation: it is never
        // terminated twice.
        live_ = false;
        ++fake_.terminations_;
        // Streams whose handle already closed them are skipped; closed_by_terminate marks only the
        // ones closed here.
        for (const auto& weak : streams_) {
            const auto stream = weak.lock();
            if (!stream) continue;
            std::lock_guard lock(stream->mutex_);
            if (stream->closed_) continue;
            stream->active_ = false;
            stream->closed_ = true;
            stream->closed_by_terminate = true;
        }
        if (failure) return *failure;
        return {};
    }

private:
    // Such a call is counted as a call after terminate and never reaches enter(), so calls()
    // leaves it out.
    std::optional<Failure> guard(PaCall call, std::optional<int> arg = std::nullopt) {
        if (!live_) {
            ++fake_.calls_after_terminate_;
            return pa_error(-10000, "PortAudio not initialized");
        }
        return fake_.enter(call, arg);
    }

    FakePortAudio& fake_;
    int id_;
    bool live_ = true;
    std::vector<std::weak_ptr<FakePaStream>> streams_;
};

// ---------------------------------------------------------------------------

void FakePortAudio::fail(PaCall call, std::optional<int> arg, int times,
                         std::optional<Failure> failure) {
    // The default is resolved now, so every Injection holds a concrete failure.
    injections_.push_back({call, arg, times, failure ? *failure : default_failure(call)});
}

Failure FakePortAudio::default_failure(PaCall call) {
    switch (call) {
    case PaCall::Initialize: return pa_error(-9999, "Unanticipated host error");
    case PaCall::Terminate: return pa_error(-10000, "PortAudio not initialized");
    case PaCall::WasapiHostApiIndex: return pa_error(-9979, "Host API not found");
    case PaCall::HostApiInfo: return pa_error(-9978, "Invalid host API");
    case PaCall::HostApiDeviceIndex: return pa_error(-9996, "Invalid device");
    case PaCall::DeviceCount: return pa_error(-10000, "PortAudio not initialized");
    case PaCall::DeviceInfo: return pa_error(-9996, "Invalid device");
    case PaCall::OpenStream: return pa_error(-9985, "Device unavailable");
    case PaCall::StartStream: return pa_error(-9999, "Unanticipated host error");
    case PaCall::StopStream:
    case PaCall::CloseStream: return pa_error(-9988, "Invalid stream pointer");
    }
    // Reached only for a value outside the enum's listed members.
    return pa_error(-9986, "Internal PortAudio error");
}

std::optional<Failure> FakePortAudio::enter(PaCall call, std::optional<int> arg) {
    ++call_counts_[call];
    for (Injection& inj : injections_) {
        if (inj.call != call || inj.times == 0) continue;
        // A call made without an argument does not match an injection that names one.
        if (inj.arg && inj.arg != arg) continue;
        // A negative count never decreases and never reaches 0, so the injection fires on every
        // match.
        if (inj.times > 0) --inj.times;
        return inj.failure;
    }
    return std::nullopt;
}

std::vector<int> FakePortAudio::devices_of(int host_api) const {
    std::vector<int> out;
    const bool want_wasapi = host_api == kWasapiHostApi;
    // Any number other than kWasapiHostApi, not only kOtherHostApi, selects the non-WASAPI
    // devices.
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (devices[i].wasapi == want_wasapi) out.push_back(static_cast<int>(i));
    return out;
}

Result<std::unique_ptr<PortAudioInit>> FakePortAudio::initialize() {
    // Failed attempts are counted here, while initializations_ counts only successes and its new
    // value becomes the id, so the first successful initialisation gets id 1.
    ++initialize_calls_;
    if (auto f = enter(PaCall::Initialize)) return *f;
    ++initializations_;
    return std::unique_ptr<PortAudioInit>(std::make_unique<FakePaInit>(*this, initializations_));
}

int FakePortAudio::calls(PaCall call) const {
    const auto it = call_counts_.find(call);
    return it == call_counts_.end() ? 0 : it->second;
}

std::vector<std::shared_ptr<FakePaStream>> FakePortAudio::streams() const {
    std::lock_guard lock(streams_mutex_);
    // Returns a copy, so the caller can walk it without holding the lock.
    return streams_;
}

std::shared_ptr<FakePaStream> FakePortAudio::last_stream() const {
    std::lock_guard lock(streams_mutex_);
    return streams_.empty() ? nullptr : streams_.back();
}

bool FakePortAudio::deliver(const float* samples, unsigned long frame_count) {
    // Only the most recently opened stream gets blocks; earlier streams never do.
    const std::shared_ptr<FakePaStream> stream = last_stream();
    if (!stream) return false;
    // Held while the callback runs, so stop, close or terminate on another thread waits until it
    // returns.
    std::lock_guard lock(stream->mutex_);
    if (!stream->active_) return false;
    // Every call receives the same zeroed time info and status flags 0.
    static const PortAudioTimeInfo times{};
    stream->params.callback(samples, frame_count, &times, 0, stream->params.user_data);
    // Counts only blocks actually handed to the callback.
    ++stream->blocks_delivered;
    return true;
}

}  // namespace sonvara::testing
