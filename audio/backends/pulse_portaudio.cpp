#include "pulse_portaudio.h"

#include "pulse_connection.h"
#include "pulse_loop.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/def.h>
#include <pulse/error.h>
#include <pulse/stream.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace sonvara {

namespace {

using Call = PulseConnection::Call;

// The host API that plays WASAPI's part: the only one.
constexpr int kHostApi = 0;
// Larger blocks than this are no capture a meter asks for.
constexpr unsigned long kMaxFramesPerBuffer = 1UL << 20;
// How much the server gathers before it wakes us. While a meter shows the
// level, two blocks (about 43 ms at 48 kHz): the meter, repainted every
// 33 ms, still moves at about the pace of its tick, and the server and our
// loop wake half as often as with one block each, which costs the server
// about a percent of a core for nothing the eye can see. In the background,
// a second: the callbacks still see every block, in bursts, long before the
// sampler's watchdog (three seconds) would miss them, and the server and our
// loop wake once a second per stream.
constexpr std::size_t kInteractiveBlocksPerFragment = 2;
// Sources differ in how often they hand their readers what they gathered:
// some once per latency asked for, monitors of a sink about twice. So a
// stream of block maxima, shown, learns from what comes: while fewer than
// 1.5 blocks come per delivery it asks for a fragment twice as long (up to
// 8 blocks, 170 ms at 48 kHz), while more than 3 come, half as long. Two
// blocks then come about every 43 ms however the source behaves, not one
// every 21 ms, and the server and our loop wake half as often.
constexpr std::size_t kMaxInteractivePeakBlocks = 8;
constexpr unsigned kDeliveriesPerJudgement = 24;
constexpr double kBackgroundFragmentSeconds = 1.0;
// In the background the blocks of a second come in a burst, and nobody
// looks at the level: the server's socket is read four times a second rather
// than on every tick.
constexpr std::chrono::milliseconds kBackgroundDrainSpacing{250};
// The first protocol version whose servers find the peaks of a record
// stream themselves.
constexpr std::uint32_t kPeakDetectProtocol = 13;

// PipeWire's pulse server sends one peak per cycle of its own graph, however
// many cycles a second its clients' latencies make, not per frame of the
// rate asked for (93 a second at 47 Hz were seen): there a frame would not
// stand for a block, and such a meter would fall too fast.
void on_server_info(pa_context*, const pa_server_info* info, void* pipewire) {
    if (info && info->server_name && std::strstr(info->server_name, "PipeWire"))
        *static_cast<bool*>(pipewire) = true;
}

// One capture device of an initialisation: a source the server listed.
struct CaptureDevice {
    std::string source;  // the server's name for it
    QString name;
    int channels = 0;
    int rate = 0;
    bool loopback = false;
};

// Inputs first, in the server's order, then the monitors in the order of
// their sinks.
std::vector<CaptureDevice> capture_devices(const std::vector<PulseDeviceInfo>& sinks,
                                           const std::vector<PulseDeviceInfo>& sources) {
    std::vector<CaptureDevice> out;
    for (const PulseDeviceInfo& s : sources)
        if (!s.monitor_of_sink) out.push_back({s.name, s.description, s.channels, s.rate, false});
    for (const PulseDeviceInfo& sink : sinks) {
        const auto monitor = std::find_if(sources.begin(), sources.end(), [&](const auto& s) {
            return s.monitor_of_sink == sink.index;
        });
        // A sink whose monitor is not listed went away between the two lists.
        if (monitor == sources.end()) continue;
        out.push_back({monitor->name,
                       sink.description + QLatin1String(PulsePortAudio::kLoopbackSuffix),
                       monitor->channels, monitor->rate, true});
    }
    return out;
}

// What the loop thread's callbacks share with the stream's owner; touched
// only with the loop's lock held. Kept at a fixed address while the
// libpulse stream can call back.
struct StreamState {
    pa_stream* stream = nullptr;  // null once closed
    PulseLoop* loop = nullptr;
    PulseConnection* connection = nullptr;  // outlives the stream
    PortAudioInputCallback callback = nullptr;
    void* user_data = nullptr;
    // The server finds the peaks: each frame is one block's maximum per
    // channel, `rate` of them a second, and a callback takes all the whole
    // frames that came in one piece.
    bool peaks = false;
    unsigned long frames = 0;  // per block; 1 when the server finds the peaks
    std::size_t block_bytes = 0;
    double rate = 0.0;  // frames a second
    // Gathers data until it holds one block.
    std::unique_ptr<float[]> block;
    std::size_t filled = 0;
    bool delivering = false;
    // The pacing in force and, for maxima shown, the blocks per fragment
    // asked for and what came since they were last judged.
    CapturePacing pacing = CapturePacing::Interactive;
    std::size_t fragment_blocks = kInteractiveBlocksPerFragment;
    unsigned deliveries = 0;
    std::size_t delivered_blocks = 0;
};

}  // namespace

// The streams of all initialisations and the pacing they follow. GUI thread
// only; the loop thread never touches it.
struct PulsePortAudio::Streams {
    CapturePacing pacing = CapturePacing::Interactive;
    std::vector<std::weak_ptr<StreamState>> streams;
};

namespace {

std::uint32_t fragment_bytes(const StreamState& st, CapturePacing pacing) {
    std::size_t blocks = st.peaks ? st.fragment_blocks : kInteractiveBlocksPerFragment;
    if (pacing == CapturePacing::Background)
        blocks = std::max<std::size_t>(
            1, static_cast<std::size_t>(std::ceil(kBackgroundFragmentSeconds * st.rate /
                                                  static_cast<double>(st.frames))));
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(blocks * st.block_bytes, UINT32_MAX / 2));
}

pa_buffer_attr record_buffer(const StreamState& st, CapturePacing pacing) {
    pa_buffer_attr attr;
    attr.maxlength = UINT32_MAX;
    attr.tlength = UINT32_MAX;
    attr.prebuf = UINT32_MAX;
    attr.minreq = UINT32_MAX;
    attr.fragsize = fragment_bytes(st, pacing);
    return attr;
}

void hand_over(StreamState& st, const void* blocks, std::size_t count = 1) {
    if (st.callback(blocks, st.frames * count, nullptr, 0, st.user_data) != kPortAudioContinue)
        st.delivering = false;
}

// Cuts what the server sent into blocks of exactly st.frames frames. A hole
// (no data) counts as silence.
void take_in(StreamState& st, const char* data, std::size_t n) {
    while (n > 0 && st.delivering) {
        if (st.filled == 0 && data && n >= st.block_bytes &&
            reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0) {
            // Whole blocks in place, no copy: one of samples, or every whole
            // frame of maxima.
            const std::size_t count = st.peaks ? n / st.block_bytes : 1;
            hand_over(st, data, count);
            data += count * st.block_bytes;
            n -= count * st.block_bytes;
            continue;
        }
        const std::size_t part = std::min(n, st.block_bytes - st.filled);
        char* to = reinterpret_cast<char*>(st.block.get()) + st.filled;
        if (data) {
            std::memcpy(to, data, part);
            data += part;
        } else {
            std::memset(to, 0, part);
        }
        st.filled += part;
        n -= part;
        if (st.filled == st.block_bytes) {
            st.filled = 0;
            hand_over(st, st.block.get());
        }
    }
}

// Judges, for a stream of maxima shown, how many blocks came per delivery
// and asks for a longer or shorter fragment when they were too few or too
// many. Lock held.
void judge_deliveries(StreamState& st, std::size_t bytes) {
    if (!st.peaks || st.pacing != CapturePacing::Interactive || bytes == 0) return;
    st.delivered_blocks += bytes / st.block_bytes;
    if (++st.deliveries < kDeliveriesPerJudgement) return;
    const double per_delivery =
        static_cast<double>(st.delivered_blocks) / static_cast<double>(st.deliveries);
    st.deliveries = 0;
    st.delivered_blocks = 0;
    std::size_t blocks = st.fragment_blocks;
    if (per_delivery < 1.5 && blocks < kMaxInteractivePeakBlocks)
        blocks *= 2;
    else if (per_delivery > 3.0 && blocks > kInteractiveBlocksPerFragment)
        blocks /= 2;
    if (blocks == st.fragment_blocks) return;
    st.fragment_blocks = blocks;
    const pa_buffer_attr attr = record_buffer(st, st.pacing);
    if (pa_operation* op = pa_stream_set_buffer_attr(st.stream, &attr, nullptr, nullptr))
        pa_operation_unref(op);
}

void on_read(pa_stream* s, std::size_t, void* state) {
    auto* st = static_cast<StreamState*>(state);
    std::size_t bytes = 0;
    for (;;) {
        const void* data = nullptr;
        std::size_t n = 0;
        if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
        // Data that comes in after stop() is dropped unseen.
        if (st->delivering) take_in(*st, static_cast<const char*>(data), n);
        bytes += n;
        pa_stream_drop(s);
    }
    if (bytes > 0) st->connection->heard();
    if (st->delivering) judge_deliveries(*st, bytes);
}

void on_stream_state(pa_stream*, void* state) {
    static_cast<StreamState*>(state)->loop->signal();
}

void on_stream_success(pa_stream* s, int success, void* error) {
    if (success) return;
    const int code = pa_context_errno(pa_stream_get_context(s));
    *static_cast<int*>(error) = code == PA_OK ? PA_ERR_UNKNOWN : code;
}

// Ends the libpulse stream; no callback of it runs afterwards. Lock held.
void detach(StreamState& st) {
    if (!st.stream) return;
    st.delivering = false;
    pa_stream_set_read_callback(st.stream, nullptr, nullptr);
    pa_stream_set_state_callback(st.stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(st.stream))) pa_stream_disconnect(st.stream);
    pa_stream_unref(st.stream);
    st.stream = nullptr;
}

class PulseStream final : public PortAudioStream {
public:
    PulseStream(std::shared_ptr<PulseConnection> c, std::shared_ptr<StreamState> state)
        : c_(std::move(c)), st_(std::move(state)) {}
    ~PulseStream() override {
        const PulseConnection::Lock lock(*c_);
        detach(*st_);
    }
    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;

    Result<void> start() override {
        return c_->call<void>([&](Call& call) -> Result<void> {
            if (!st_->stream) return pulse_failure(PA_ERR_BADSTATE);
            st_->filled = 0;
            st_->delivering = true;
            int error = PA_OK;
            Result<void> started =
                call.wait(pa_stream_cork(st_->stream, 0, on_stream_success, &error));
            if (started && error != PA_OK) started = pulse_failure(error);
            if (!started) st_->delivering = false;
            return started;
        });
    }

    // Waits for nothing but the lock, so a server that hangs cannot hold it.
    Result<void> stop() override {
        const PulseConnection::Lock lock(*c_);
        if (!st_->stream) return pulse_failure(PA_ERR_BADSTATE);
        st_->delivering = false;
        if (pa_stream_get_state(st_->stream) == PA_STREAM_READY) {
            if (pa_operation* op = pa_stream_cork(st_->stream, 1, nullptr, nullptr))
                pa_operation_unref(op);
        }
        return {};
    }

    Result<void> close() override {
        const PulseConnection::Lock lock(*c_);
        if (!st_->stream) return pulse_failure(PA_ERR_BADSTATE);
        detach(*st_);
        return {};
    }

    // The blocks the server has sent go to the callback now, rather than
    // when the loop's thread would have woken for them.
    void deliver_pending() override {
        c_->drain(st_->pacing == CapturePacing::Background ? kBackgroundDrainSpacing
                                                           : std::chrono::milliseconds(0));
    }

    // Set at opening, never changed afterwards.
    std::optional<double> block_peak_rate() const override {
        if (!st_->peaks) return std::nullopt;
        return st_->rate;
    }

private:
    std::shared_ptr<PulseConnection> c_;
    std::shared_ptr<StreamState> st_;
};

class PulseInit final : public PortAudioInit {
public:
    PulseInit(std::shared_ptr<PulseConnection> c, std::shared_ptr<PulsePortAudio::Streams> all,
              std::vector<CaptureDevice> devices, bool server_finds_peaks)
        : c_(std::move(c)),
          all_(std::move(all)),
          devices_(std::move(devices)),
          server_finds_peaks_(server_finds_peaks) {}
    ~PulseInit() override { (void)terminate(); }
    PulseInit(const PulseInit&) = delete;
    PulseInit& operator=(const PulseInit&) = delete;

    Result<int> wasapi_host_api_index() override {
        if (!live_) return pulse_failure(PA_ERR_BADSTATE);
        return kHostApi;
    }

    Result<PortAudioHostApiInfo> host_api_info(int host_api) override {
        if (!live_) return pulse_failure(PA_ERR_BADSTATE);
        if (host_api != kHostApi) return pulse_failure(PA_ERR_NOENTITY);
        return PortAudioHostApiInfo{static_cast<int>(devices_.size())};
    }

    Result<int> host_api_device_index_to_device_index(int host_api, int host_api_device) override {
        if (!live_) return pulse_failure(PA_ERR_BADSTATE);
        if (host_api != kHostApi || !known(host_api_device)) return pulse_failure(PA_ERR_NOENTITY);
        return host_api_device;
    }

    Result<int> device_count() override {
        if (!live_) return pulse_failure(PA_ERR_BADSTATE);
        return static_cast<int>(devices_.size());
    }

    Result<PortAudioDeviceInfo> device_info(int device) override {
        if (!live_) return pulse_failure(PA_ERR_BADSTATE);
        if (!known(device)) return pulse_failure(PA_ERR_NOENTITY);
        const CaptureDevice& d = devices_[static_cast<std::size_t>(device)];
        PortAudioDeviceInfo out;
        out.name = d.name;
        out.max_input_channels = d.channels;
        out.default_sample_rate = d.rate;
        out.is_loopback = d.loopback;
        return out;
    }

    Result<std::unique_ptr<PortAudioStream>> open_input_stream(
        const PortAudioInputStreamParams& params) override {
        if (!live_) return pulse_failure(PA_ERR_BADSTATE);
        if (!known(params.device)) return pulse_failure(PA_ERR_NOENTITY);
        if (!params.callback || params.frames_per_buffer == 0 ||
            params.frames_per_buffer > kMaxFramesPerBuffer || params.channels < 1 ||
            params.channels > static_cast<int>(PA_CHANNELS_MAX) || !(params.sample_rate >= 1.0) ||
            params.sample_rate > PA_RATE_MAX)
            return pulse_failure(PA_ERR_INVALID);

        // One frame per block, at the rate of the blocks rounded to a whole
        // number of hertz: a "block" is then within 0.3 % of the frames
        // asked for at the usual rates.
        const double peak_rate =
            std::round(params.sample_rate / static_cast<double>(params.frames_per_buffer));
        const bool try_peaks = params.block_peaks_ok && server_finds_peaks_ && peak_rate >= 1.0;
        const std::string& source = devices_[static_cast<std::size_t>(params.device)].source;

        return c_->call<std::unique_ptr<PortAudioStream>>(
            [&](Call& call) -> Result<std::unique_ptr<PortAudioStream>> {
                Result<std::shared_ptr<StreamState>> state = connect(
                    call, source, params, try_peaks ? std::optional(peak_rate) : std::nullopt);
                // A server that refuses what peak detection asks for still
                // records samples; a missing source or a lost server is no
                // reason to ask again.
                if (try_peaks && !state) {
                    const int code = pulse_failure_code(state.failure());
                    if (code == PA_ERR_INVALID || code == PA_ERR_NOTSUPPORTED ||
                        code == PA_ERR_NOTIMPLEMENTED)
                        state = connect(call, source, params, std::nullopt);
                }
                if (!state) return state.failure();
                streams_.push_back(state.value());
                std::erase_if(all_->streams, [](const auto& w) { return w.expired(); });
                all_->streams.push_back(state.value());
                return std::unique_ptr<PortAudioStream>(
                    std::make_unique<PulseStream>(c_, std::move(state).value()));
            });
    }

    Result<void> terminate() override {
        if (!live_) return pulse_failure(PA_ERR_BADSTATE);
        live_ = false;
        const PulseConnection::Lock lock(*c_);
        for (const auto& weak : streams_)
            if (const auto state = weak.lock()) detach(*state);
        streams_.clear();
        return {};
    }

private:
    // A record stream on `source`, corked and ready: of samples, or of the
    // server's block maxima at `peak_rate` frames a second.
    Result<std::shared_ptr<StreamState>> connect(Call& call, const std::string& source,
                                                 const PortAudioInputStreamParams& params,
                                                 std::optional<double> peak_rate) {
        auto state = std::make_shared<StreamState>();
        state->callback = params.callback;
        state->user_data = params.user_data;
        state->peaks = peak_rate.has_value();
        state->frames = peak_rate ? 1 : params.frames_per_buffer;
        state->block_bytes = static_cast<std::size_t>(state->frames) *
                             static_cast<std::size_t>(params.channels) * sizeof(float);
        state->block = std::make_unique<float[]>(state->block_bytes / sizeof(float));
        state->rate = peak_rate.value_or(params.sample_rate);

        pa_sample_spec sample_spec{};
        sample_spec.format = PA_SAMPLE_FLOAT32NE;
        sample_spec.rate = static_cast<std::uint32_t>(state->rate);
        sample_spec.channels = static_cast<std::uint8_t>(params.channels);
        pa_channel_map map;
        pa_channel_map_init_extend(&map, sample_spec.channels, PA_CHANNEL_MAP_DEFAULT);

        pa_stream* s = pa_stream_new(call.context(), "Sonvara", &sample_spec, &map);
        if (!s) return call.context_failure();
        state->stream = s;
        state->loop = call.loop();
        state->connection = c_.get();
        pa_stream_set_state_callback(s, on_stream_state, state.get());
        pa_stream_set_read_callback(s, on_read, state.get());

        // A stream does not follow its source elsewhere: a vanished device
        // ends the stream, as it does on Windows.
        state->pacing = all_->pacing;
        const pa_buffer_attr attr = record_buffer(*state, all_->pacing);
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED |
                                                    PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (peak_rate) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_PEAK_DETECT);
        Result<void> ready;
        if (pa_stream_connect_record(s, source.c_str(), &attr, flags) < 0)
            ready = call.context_failure();
        else
            ready = call.wait_until([s] { return pa_stream_get_state(s) != PA_STREAM_CREATING; });
        if (ready && pa_stream_get_state(s) != PA_STREAM_READY) ready = call.context_failure();
        if (!ready) {
            detach(*state);
            return ready.failure();
        }
        return state;
    }

    [[nodiscard]] bool known(int device) const {
        return device >= 0 && device < static_cast<int>(devices_.size());
    }

    std::shared_ptr<PulseConnection> c_;
    std::shared_ptr<PulsePortAudio::Streams> all_;
    std::vector<CaptureDevice> devices_;
    std::vector<std::weak_ptr<StreamState>> streams_;
    bool server_finds_peaks_;
    bool live_ = true;
};

}  // namespace

PulsePortAudio::PulsePortAudio(std::shared_ptr<PulseConnection> connection,
                               PeakDetection peak_detection)
    : connection_(std::move(connection)),
      streams_(std::make_shared<Streams>()),
      peak_detection_(peak_detection) {}

PulsePortAudio::~PulsePortAudio() = default;

Result<std::unique_ptr<PortAudioInit>> PulsePortAudio::initialize() {
    return connection_->call<std::unique_ptr<PortAudioInit>>(
        [&](Call& call) -> Result<std::unique_ptr<PortAudioInit>> {
            auto sinks = call.list(DataFlow::Render);
            if (!sinks) return sinks.failure();
            auto sources = call.list(DataFlow::Capture);
            if (!sources) return sources.failure();
            bool server_finds_peaks =
                peak_detection_ == PeakDetection::WhereAvailable &&
                pa_context_get_server_protocol_version(call.context()) >= kPeakDetectProtocol;
            if (server_finds_peaks) {
                bool pipewire = false;
                const Result<void> asked = call.wait(
                    pa_context_get_server_info(call.context(), on_server_info, &pipewire));
                server_finds_peaks = asked && !pipewire;
            }
            return std::unique_ptr<PortAudioInit>(std::make_unique<PulseInit>(
                connection_, streams_, capture_devices(sinks.value(), sources.value()),
                server_finds_peaks));
        });
}

void PulsePortAudio::set_capture_pacing(CapturePacing pacing) {
    if (pacing == streams_->pacing) return;
    streams_->pacing = pacing;
    // Asks the server and waits for nothing: a server that hangs cannot
    // hold the window up here.
    const PulseConnection::Lock lock(*connection_);
    for (const auto& weak : streams_->streams) {
        const auto st = weak.lock();
        if (!st) continue;
        st->pacing = pacing;
        st->deliveries = 0;
        st->delivered_blocks = 0;
        if (!st->stream || pa_stream_get_state(st->stream) != PA_STREAM_READY) continue;
        const pa_buffer_attr attr = record_buffer(*st, pacing);
        if (pa_operation* op = pa_stream_set_buffer_attr(st->stream, &attr, nullptr, nullptr))
            pa_operation_unref(op);
    }
}

}  // namespace sonvara
