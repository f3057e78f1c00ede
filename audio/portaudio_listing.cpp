/*
 * Lists the PortAudio devices that fit a channel type, one record per device_key.
 * enumerate_wasapi_devices() uses the caller's initialisation or one of its own, and first stores
 * the WASAPI host API's records. It then adds records from the global device list whose key is not
 * stored yet. The global list covers the WASAPI devices too, so the key check is what stops them
 * appearing twice. Each device becomes a record through _portaudio_entry_from_info(), which
 * filters with fits() and settles the rate with whole_sample_rate().
 */
#include "portaudio_listing.h"

#include "audio_backends.h"
#include "debug_log.h"
#include "device_names.h"
#include "value_notation.h"

#include <QHash>

#include <cmath>
#include <limits>

namespace sonvara {

namespace {

bool fits(const QString& channel_type, bool is_loopback, int channels) {
    // For "output" the channel count is not checked: a loopback device with zero input channels
    // still fits. "extra" admits loopback and non-loopback alike.
    if (channel_type == QLatin1String("output")) return is_loopback;
    if (channel_type == QLatin1String("input")) return channels > 0 && !is_loopback;
    if (channel_type == QLatin1String("extra")) return channels > 0;
    return false;
}

// Keys in the order of their first insertion.
class KeyedRecords {
public:
    [[nodiscard]] bool contains(const QString& key) const { return position_.contains(key); }
    [[nodiscard]] bool empty() const { return records_.empty(); }
    // A record under a present key replaces the old one at its position.
    void store(DeviceMeta record) {
        const auto it = position_.constFind(record.device_key);
        if (it != position_.constEnd()) {
            records_[*it] = std::move(record);
            return;
        }
        position_.insert(record.device_key, records_.size());
        records_.push_back(std::move(record));
    }
    // Moves the records out and leaves position_ unchanged, so it is the last call made on the
    // object.
    [[nodiscard]] std::vector<DeviceMeta> take() && { return std::move(records_); }

private:
    std::vector<DeviceMeta> records_;
    QHash<QString, std::size_t> position_;
};

}  // namespace

// Traced: 44100.7 gives 44100; 0.4 truncates to 0 and gives 48000; NaN, infinity or 3e9 give none.
std::optional<int> whole_sample_rate(const std::optional<double>& rate) {
    if (!rate || *rate == 0.0) return 48000;
    if (!std::isfinite(*rate)) return std::nullopt;
    const double whole = std::trunc(*rate);
    if (whole > std::numeric_limits<int>::max() || whole < std::numeric_limits<int>::min())
        return std::nullopt;
    // A rate below 1 Hz would open no stream; it counts as none reported.
    const int r = static_cast<int>(whole);
    return r == 0 ? 48000 : r;
}

std::optional<DeviceMeta> _portaudio_entry_from_info(const PortAudioDeviceInfo& dev, int pa_index,
                                                     const QString& channel_type) {
    // A missing name becomes the empty text, and the key and display name are built from it.
    const QString name = dev.name.value_or(QString());
    const bool is_loopback = dev.is_loopback.value_or(false);
    // Missing channel info counts as 0, which fails "input" and "extra" but not "output".
    const int channels = dev.max_input_channels.value_or(0);
    if (!fits(channel_type, is_loopback, channels)) return std::nullopt;

    const std::optional<int> rate = whole_sample_rate(dev.default_sample_rate);
    if (!rate) return std::nullopt;

    DeviceMeta meta;
    meta.pa_index = pa_index;
    meta.device_name = name;
    meta.display_name = build_display_name(name, is_loopback);
    meta.is_loopback = is_loopback;
    meta.device_key = device_key(name, is_loopback);
    meta.max_input_channels = channels;
    meta.default_sample_rate = *rate;
    meta.priority = device_priority(name, channel_type);
    return meta;
}

std::vector<DeviceMeta> _enumerate_wasapi_host_devices(PortAudioInit& pa,
                                                       const QString& channel_type) {
    std::vector<DeviceMeta> out;
    // A host-level failure empties the whole pass; a failure on one device below only skips that
    // device.
    const Result<int> host_api = pa.wasapi_host_api_index();
    if (!host_api) return out;
    const Result<PortAudioHostApiInfo> info = pa.host_api_info(host_api.value());
    if (!info) return out;

    const int count = info.value().device_count.value_or(0);
    for (int n = 0; n < count; ++n) {
        // The host-local position n is turned into the global index, so both passes store pa_index
        // values in the same index space.
        const Result<int> index = pa.host_api_device_index_to_device_index(host_api.value(), n);
        if (!index) continue;
        const Result<PortAudioDeviceInfo> dev = pa.device_info(index.value());
        if (!dev) continue;
        if (auto record = _portaudio_entry_from_info(dev.value(), index.value(), channel_type))
            out.push_back(std::move(*record));
    }
    return out;
}

std::vector<DeviceMeta> _enumerate_portaudio_all_matching(PortAudioInit& pa,
                                                          const QString& channel_type) {
    std::vector<DeviceMeta> out;
    const Result<int> count = pa.device_count();
    if (!count) return out;
    for (int i = 0; i < count.value(); ++i) {
        const Result<PortAudioDeviceInfo> dev = pa.device_info(i);
        if (!dev) continue;
        if (auto record = _portaudio_entry_from_info(dev.value(), i, channel_type))
            out.push_back(std::move(*record));
    }
    return out;
}

std::vector<DeviceMeta> enumerate_wasapi_devices(const QString& channel_type,
                                                 PortAudioInit* pa_instance) {
    // Ends our own initialisation however the listing ends.
    std::unique_ptr<PortAudioInit> own;
    PortAudioInit* pa = pa_instance;
    if (!pa) {
        Result<std::unique_ptr<PortAudioInit>> init = portaudio_backend().initialize();
        // Without an initialisation there is nothing to list; the result is empty and nothing is
        // logged.
        if (!init) return {};
        own = std::move(init).value();
        pa = own.get();
    }

    KeyedRecords records;
    for (DeviceMeta& record : _enumerate_wasapi_host_devices(*pa, channel_type))
        records.store(std::move(record));

    if (records.empty())
        debug_log(QStringLiteral("[Enum] WASAPI-Host leer oder nicht verfügbar (channel=") +
                  repr_text(channel_type) + QStringLiteral("), Fallback: alle PortAudio-Geräte"));

    for (DeviceMeta& record : _enumerate_portaudio_all_matching(*pa, channel_type))
        if (!records.contains(record.device_key)) records.store(std::move(record));

    // The outcome of terminate is not checked; own then does nothing more when destroyed.
    if (own) (void)own->terminate();
    return std::move(records).take();
}

}  // namespace sonvara
