#include "audio_sampler.h"

#include "audio_backends.h"
#include "debug_log.h"
#include "device_names.h"
#include "portaudio_listing.h"
#include "value_notation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <variant>

namespace sonvara {

namespace {

constexpr double kDecayPerBlock = 0.85;
constexpr unsigned long kFramesPerBuffer = 1024;

// What the fallback scan knows of the device it found: six of the fields of
// a DeviceMeta (no display text, no priority).
struct FallbackDeviceMeta {
    int pa_index = 0;
    std::optional<QString> device_name;
    std::optional<QString> device_key;
    bool is_loopback = false;
    int max_input_channels = 2;
    int default_sample_rate = 48000;
};

// The source start() opens: a listing entry or the fallback scan's record.
using ResolvedSource = std::variant<DeviceMeta, FallbackDeviceMeta>;

struct OpenTarget {
    int pa_index;
    std::optional<QString> device_name;
    int max_input_channels;
    int default_sample_rate;
};

OpenTarget open_target(const ResolvedSource& source) {
    if (const auto* m = std::get_if<DeviceMeta>(&source))
        return {m->pa_index.value_or(-1), m->device_name, m->max_input_channels,
                m->default_sample_rate};
    const auto& f = std::get<FallbackDeviceMeta>(source);
    return {f.pa_index, f.device_name, f.max_input_channels, f.default_sample_rate};
}

// The first device with input channels whose canonical name contains the
// target or is contained in it. The loopback flag is not looked at.
Result<std::optional<FallbackDeviceMeta>> fallback_scan(PortAudioInit& pa, const DeviceMeta& meta) {
    const QString target = canonical_device_name(meta.device_name);
    const Result<int> count = pa.device_count();
    if (!count) return count.failure();
    if (target.isEmpty()) return std::optional<FallbackDeviceMeta>();

    for (int i = 0; i < count.value(); ++i) {
        const Result<PortAudioDeviceInfo> dev = pa.device_info(i);
        if (!dev) continue;
        const PortAudioDeviceInfo& info = dev.value();
        if (info.max_input_channels.value_or(0) == 0) continue;
        const QString pa_name = canonical_device_name(info.name.value_or(QString()));
        if (!pa_name.contains(target) && !target.contains(pa_name)) continue;
        const std::optional<int> rate = whole_sample_rate(info.default_sample_rate);
        if (!rate) continue;

        FallbackDeviceMeta found;
        found.pa_index = i;
        found.device_name = info.name;
        found.device_key = meta.device_key;
        found.is_loopback = meta.is_loopback;
        found.max_input_channels = info.max_input_channels.value_or(2);
        found.default_sample_rate = *rate;
        debug_log(QStringLiteral("[AudioSampler] Fallback gefunden: idx=") + QString::number(i) +
                  QStringLiteral(" name=") + repr(Value(info.name)));
        return std::optional<FallbackDeviceMeta>(found);
    }
    return std::optional<FallbackDeviceMeta>();
}

}  // namespace

AudioSampler::AudioSampler(std::optional<DeviceMeta> meta)
    : device_meta(std::move(meta)), clock_(clock_backend()) {
    last_activity.store(clock_.now());
    _peak_time = last_activity.load();
}

AudioSampler::~AudioSampler() { stop(); }

void AudioSampler::start() {
    if (_running) return;

    const QString target_name = device_meta ? device_meta->device_name : QString();
    if (target_name.isEmpty()) {
        debug_log(QStringLiteral("[AudioSampler] start() abgebrochen: kein device_name in meta=") +
                  repr(to_value(device_meta)));
        return;
    }
    const DeviceMeta& meta = *device_meta;

    Result<std::unique_ptr<PortAudioInit>> init = portaudio_backend().initialize();
    if (!init) return fail(init.failure());
    _pa = std::move(init).value();

    // An exact name with the same loopback flag counts as much as the key:
    // whichever comes first in the list wins.
    std::optional<ResolvedSource> source;
    for (DeviceMeta& entry : enumerate_wasapi_devices(QStringLiteral("extra"), _pa.get())) {
        if (entry.device_key == meta.device_key ||
            (entry.device_name == target_name && entry.is_loopback == meta.is_loopback)) {
            source = std::move(entry);
            break;
        }
    }
    if (!source) {
        Result<std::optional<FallbackDeviceMeta>> found = fallback_scan(*_pa, meta);
        if (!found) return fail(found.failure());
        if (found.value()) source = *found.value();
    }
    if (!source) {
        debug_log(QStringLiteral("[AudioSampler] Gerät nicht gefunden: target=") +
                  repr_text(target_name));
        return fail(Failure::with_message(
            QStringLiteral("RuntimeError"),
            QStringLiteral("Gerät nicht gefunden: ") + repr_text(target_name)));
    }

    const OpenTarget target = open_target(*source);
    _channels = std::max(target.max_input_channels, 1);
    last_activity.store(clock_.now());

    PortAudioInputStreamParams params;
    params.device = target.pa_index;
    params.channels = _channels;
    params.sample_rate = target.default_sample_rate;
    params.frames_per_buffer = kFramesPerBuffer;
    params.callback = &AudioSampler::stream_callback;
    params.user_data = this;
    params.block_peaks_ok = true;
    Result<std::unique_ptr<PortAudioStream>> stream = _pa->open_input_stream(params);
    if (!stream) return fail(stream.failure());
    _stream = std::move(stream).value();
    // No block comes before the stream is started.
    const std::optional<double> peak_rate = _stream->block_peak_rate();
    _block_peaks = peak_rate.has_value();
    _block_seconds = peak_rate ? 1.0 / *peak_rate
                               : static_cast<double>(kFramesPerBuffer) / params.sample_rate;
    if (Result<void> started = _stream->start(); !started) return fail(started.failure());

    _running = true;
    debug_log(QStringLiteral("[AudioSampler] Stream geöffnet: idx=") +
              QString::number(target.pa_index) + QStringLiteral(" name=") +
              repr(Value(target.device_name)));
}

void AudioSampler::fail(const Failure& error) {
    debug_log(QStringLiteral("[AudioSampler] Stream Fehler: ") + repr(Value(error)));
    const QByteArray line = (QStringLiteral("Mixer Stream Fehler: ") + error.message()).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fflush(stdout);
    _running = false;
    // Ending the initialisation also closes a stream that was opened but
    // would not start.
    if (_pa) (void)_pa->terminate();
    _pa.reset();
}

void AudioSampler::stop() {
    _running = false;
    if (_stream) {
        // A stream whose stop fails is closed when its handle goes, which
        // aborts it; its callback must not outlive the sampler.
        if (_stream->stop()) (void)_stream->close();
        _stream.reset();
    }
    if (_pa) {
        (void)_pa->terminate();
        _pa.reset();
    }
}

double AudioSampler::silence_factor(double elapsed) const {
    // Not "elapsed <= grace": a clock set back counts as no time passed.
    if (!(elapsed > kDeliveryGrace)) return 1.0;
    return std::pow(kDecayPerBlock, std::floor(elapsed / _block_seconds));
}

double AudioSampler::get_peak() {
    // What the stream holds back until it is asked goes in first.
    if (_stream) _stream->deliver_pending();
    const double now = clock_.now();
    double peak = 0.0;
    double since = 0.0;
    {
        std::lock_guard lock(_lock);
        peak = _peak;
        since = _peak_time;
    }
    return std::max(0.0, std::min(1.0, peak * silence_factor(now - since)));
}

int AudioSampler::_callback(const void* in_data, unsigned long frame_count,
                            const PortAudioTimeInfo* /*time_info*/,
                            PortAudioCallbackFlags /*status*/) {
    const double now = clock_.now();
    last_activity.store(now, std::memory_order_relaxed);

    const auto* samples = static_cast<const float*>(in_data);
    if (!samples || frame_count == 0) return kPortAudioContinue;

    // A stream of samples delivers one block per call; a stream of block
    // maxima one frame per block.
    const std::size_t blocks = _block_peaks ? static_cast<std::size_t>(frame_count) : 1;
    const std::size_t frames_per_block = _block_peaks ? 1 : static_cast<std::size_t>(frame_count);
    const std::size_t per_block = frames_per_block * static_cast<std::size_t>(_channels);

    // The delivery's blocks folded on their own: each block's maximum,
    // decayed by the blocks after it.
    double folded = 0.0;
    for (std::size_t b = 0; b < blocks; ++b) {
        float block_peak = 0.0f;
        const float* s = samples + b * per_block;
        for (std::size_t i = 0; i < per_block; ++i)
            block_peak = std::max(block_peak, std::fabs(s[i]));
        folded = std::max(static_cast<double>(block_peak), folded * kDecayPerBlock);
    }

    std::lock_guard lock(_lock);
    double held = _peak;
    // After a gap the held peak first falls as the blocks that did not come
    // would have lowered it, so the level does not jump back up.
    const double elapsed = now - _peak_time;
    if (elapsed > kDeliveryGrace) {
        const double missed = std::floor(elapsed / _block_seconds) - static_cast<double>(blocks);
        if (missed > 0) held *= std::pow(kDecayPerBlock, missed);
    }
    for (std::size_t b = 0; b < blocks; ++b) held *= kDecayPerBlock;
    _peak = std::max(folded, held);
    _peak_time = now;
    return kPortAudioContinue;
}

int AudioSampler::stream_callback(const void* input, unsigned long frame_count,
                                  const PortAudioTimeInfo* time_info,
                                  PortAudioCallbackFlags status, void* user_data) {
    return static_cast<AudioSampler*>(user_data)->_callback(input, frame_count, time_info, status);
}

}  // namespace sonvara
