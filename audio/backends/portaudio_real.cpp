// The PortAudio seam over libportaudio.

#include "portaudio_seam.h"

#include <portaudio.h>
#if SONVARA_HAVE_PA_WASAPI_LOOPBACK
#include <pa_win_wasapi.h>
#endif

#include <vector>

namespace sonvara {

namespace {

// forward_block hands the seam callback's return value straight back to PortAudio, so the seam's
// continue value must be PortAudio's own.
static_assert(paContinue == kPortAudioContinue);

// PortAudioError(code, 'text'): PortAudio's error code and its own text.
Failure pa_failure(PaError code) {
    // A null error text becomes an empty string rather than reaching QString::fromUtf8.
    const char* text = Pa_GetErrorText(code);
    return Failure(QStringLiteral("PortAudioError"),
                   {Value(static_cast<int>(code)), Value(QString::fromUtf8(text ? text : ""))});
}

// What PortAudio's callback needs to reach ours. Owned by the stream object
// and kept at a fixed address while the PortAudio stream is open.
struct StreamState {
    PaStream* stream = nullptr;  // null once closed
    PortAudioInputCallback callback = nullptr;
    void* user_data = nullptr;
};

// Runs on PortAudio's callback thread for each input block. It copies PortAudio's time info into
// the seam's own struct, so seam callers never see PortAudio types. When PortAudio gives no time
// info, the callback gets null rather than zeroed times. Its return value decides whether
// PortAudio keeps calling.
int forward_block(const void* input, void* /*output*/, unsigned long frame_count,
                  const PaStreamCallbackTimeInfo* time_info, PaStreamCallbackFlags status,
                  void* user_data) {
    const auto* state = static_cast<const StreamState*>(user_data);
    PortAudioTimeInfo times;
    if (time_info) {
        times.input_buffer_adc_time = time_info->inputBufferAdcTime;
        times.current_time = time_info->currentTime;
        times.output_buffer_dac_time = time_info->outputBufferDacTime;
    }
    return state->callback(input, frame_count, time_info ? &times : nullptr, status,
                           state->user_data);
}

// Shared by RealStream::close, RealStream's destructor and RealInit::terminate. A second close
// reports paBadStreamPtr instead of closing twice. The handle is cleared before Pa_CloseStream, so
// it stays null even when the close fails.
Result<void> close_state(StreamState& state) {
    if (!state.stream) return pa_failure(paBadStreamPtr);
    PaStream* stream = state.stream;
    // Whatever PortAudio answers, the handle must not be used again.
    state.stream = nullptr;
    const PaError err = Pa_CloseStream(stream);
    if (err != paNoError) return pa_failure(err);
    return {};
}

// Holds the StreamState by shared pointer, while RealInit keeps only a weak one. terminate can
// therefore close streams that are still alive, and a stream destroyed first simply expires from
// that list. The destructor closes only a still-open stream and drops any failure.
class RealStream final : public PortAudioStream {
public:
    explicit RealStream(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}
    ~RealStream() override {
        if (state_->stream) (void)close_state(*state_);
    }
    RealStream(const RealStream&) = delete;
    RealStream& operator=(const RealStream&) = delete;

    // After close, or after terminate closed the stream, start and stop both report
    // paBadStreamPtr.
    Result<void> start() override {
        if (!state_->stream) return pa_failure(paBadStreamPtr);
        const PaError err = Pa_StartStream(state_->stream);
        if (err != paNoError) return pa_failure(err);
        return {};
    }
    Result<void> stop() override {
        if (!state_->stream) return pa_failure(paBadStreamPtr);
        const PaError err = Pa_StopStream(state_->stream);
        if (err != paNoError) return pa_failure(err);
        return {};
    }
    Result<void> close() override { return close_state(*state_); }

private:
    std::shared_ptr<StreamState> state_;
};

// Made only after Pa_Initialize succeeded, which is why live_ starts true. The destructor's
// terminate fails harmlessly with paNotInitialized when terminate was already called.
class RealInit final : public PortAudioInit {
public:
    RealInit() = default;
    ~RealInit() override { (void)terminate(); }
    RealInit(const RealInit&) = delete;
    RealInit& operator=(const RealInit&) = delete;

    // A negative PaHostApiIndex is itself a PortAudio error code, for example when this PortAudio
    // has no WASAPI host API, so it is reported as is.
    Result<int> wasapi_host_api_index() override {
        if (!live_) return pa_failure(paNotInitialized);
        const PaHostApiIndex index = Pa_HostApiTypeIdToHostApiIndex(paWASAPI);
        if (index < 0) return pa_failure(index);
        return static_cast<int>(index);
    }

    Result<PortAudioHostApiInfo> host_api_info(int host_api) override {
        if (!live_) return pa_failure(paNotInitialized);
        const PaHostApiInfo* info = Pa_GetHostApiInfo(host_api);
        if (!info) return pa_failure(paInvalidHostApi);
        return PortAudioHostApiInfo{info->deviceCount};
    }

    // As above, a negative device index is the error code PortAudio returned.
    Result<int> host_api_device_index_to_device_index(int host_api, int host_api_device) override {
        if (!live_) return pa_failure(paNotInitialized);
        const PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(host_api, host_api_device);
        if (index < 0) return pa_failure(index);
        return static_cast<int>(index);
    }

    Result<int> device_count() override {
        if (!live_) return pa_failure(paNotInitialized);
        const PaDeviceIndex count = Pa_GetDeviceCount();
        if (count < 0) return pa_failure(count);
        return static_cast<int>(count);
    }

    Result<PortAudioDeviceInfo> device_info(int device) override {
        if (!live_) return pa_failure(paNotInitialized);
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        if (!info) return pa_failure(paInvalidDevice);
        PortAudioDeviceInfo out;
        // PortAudio hands out device names as UTF-8.
        if (info->name) out.name = QString::fromUtf8(info->name);
        out.max_input_channels = info->maxInputChannels;
        out.default_sample_rate = info->defaultSampleRate;
#if SONVARA_HAVE_PA_WASAPI_LOOPBACK
        // 1 for a loopback device, 0 for another WASAPI device, an error
        // code for a device of another host API, which is never loopback.
        out.is_loopback = PaWasapi_IsLoopback(device) > 0;
#else
        // Only WASAPI lists loopback devices, and this build has none.
        out.is_loopback = false;
#endif
        return out;
    }

    // Opens input only, with 32-bit float samples and the device's default low input latency. The
    // state is allocated before the open because its address is PortAudio's user data and must
    // stay fixed. The handle is stored only after a successful open, so a failed open leaves
    // nothing to close.
    Result<std::unique_ptr<PortAudioStream>> open_input_stream(
        const PortAudioInputStreamParams& params) override {
        if (!live_) return pa_failure(paNotInitialized);
        const PaDeviceInfo* info = Pa_GetDeviceInfo(params.device);
        if (!info) return pa_failure(paInvalidDevice);

        PaStreamParameters input{};
        input.device = params.device;
        input.channelCount = params.channels;
        input.sampleFormat = paFloat32;
        input.suggestedLatency = info->defaultLowInputLatency;
        input.hostApiSpecificStreamInfo = nullptr;

        auto state = std::make_shared<StreamState>();
        state->callback = params.callback;
        state->user_data = params.user_data;
        PaStream* stream = nullptr;
        const PaError err = Pa_OpenStream(&stream, &input, nullptr, params.sample_rate,
                                          params.frames_per_buffer, paNoFlag, forward_block,
                                          state.get());
        if (err != paNoError) return pa_failure(err);
        state->stream = stream;
        // Registered weakly, so terminate can close this stream without keeping its state alive.
        streams_.push_back(state);
        return std::unique_ptr<PortAudioStream>(std::make_unique<RealStream>(std::move(state)));
    }

    // live_ is cleared first, so every later call, including a second terminate, fails with
    // paNotInitialized. Still-open streams are closed before Pa_Terminate.
    Result<void> terminate() override {
        if (!live_) return pa_failure(paNotInitialized);
        live_ = false;
        for (const auto& weak : streams_)
            if (const auto state = weak.lock(); state && state->stream) (void)close_state(*state);
        streams_.clear();
        const PaError err = Pa_Terminate();
        if (err != paNoError) return pa_failure(err);
        return {};
    }

private:
    bool live_ = true;
    // Grows by one entry for each opened stream; expired entries stay until terminate clears the
    // list.
    std::vector<std::weak_ptr<StreamState>> streams_;
};

class RealPortAudio final : public PortAudio {
public:
    // Each successful Pa_Initialize yields one RealInit, whose destruction calls Pa_Terminate, so
    // initialize and terminate stay paired.
    Result<std::unique_ptr<PortAudioInit>> initialize() override {
        const PaError err = Pa_Initialize();
        if (err != paNoError) return pa_failure(err);
        return std::unique_ptr<PortAudioInit>(std::make_unique<RealInit>());
    }
};

}  // namespace

// Built on the first call and kept until the process ends; every caller gets the same object.
PortAudio& real_portaudio() {
    static RealPortAudio portaudio;
    return portaudio;
}

}  // namespace sonvara
