/*
 * Builds the microphone list by joining Core Audio capture endpoints in every device state with
 * PortAudio's input records. attempt() makes one pass. Each endpoint, once per key, borrows the
 * PortAudio record whose canonical name matches its own. The PortAudio inputs whose key no
 * endpoint took are then appended. Any backend failure ends the pass with no partial list.
 * enumerate_windows_input_devices() repeats the pass until it yields a non-empty list, then falls
 * back to PortAudio alone.
 */
#include "input_listing.h"

#include "audio_backends.h"
#include "debug_log.h"
#include "device_names.h"
#include "portaudio_listing.h"
#include "value_notation.h"

#include <QSet>

namespace sonvara {

namespace {

// The log label spells the total as "/4", so that text has to follow this count.
constexpr int kAttempts = 4;
// With four attempts the pauses are 0.12, 0.24, 0.36 and 0.48 s, one after each attempt including
// the last: at most 1.2 s before the fallback.
constexpr double kPauseStep = 0.12;  // seconds, times the attempt number

// The PortAudio record an endpoint borrows from: an exact canonical match
// first, then (only for a non-empty name) containment either way.
// `canonical` holds the canonical name of each record of `inputs`.
const DeviceMeta* find_match(const QString& canon, const std::vector<DeviceMeta>& inputs,
                             const std::vector<QString>& canonical) {
    // Every record is tried for an exact match before any containment test, so an exact match late
    // in the list beats a containment match earlier on.
    for (std::size_t i = 0; i < inputs.size(); ++i)
        if (canonical[i] == canon) return &inputs[i];
    // Every text contains the empty one, so an empty name would otherwise match the first record.
    if (canon.isEmpty()) return nullptr;
    // The first record in list order wins; a record whose canonical name is empty matches any
    // non-empty endpoint here.
    for (std::size_t i = 0; i < inputs.size(); ++i)
        if (canonical[i].contains(canon) || canon.contains(canonical[i])) return &inputs[i];
    return nullptr;
}

DeviceMeta endpoint_record(const QString& name, const QString& key, const DeviceMeta* match) {
    DeviceMeta meta;
    meta.device_name = name;
    meta.display_name = build_display_name(name, false);
    meta.is_loopback = false;
    meta.device_key = key;
    if (match) {
        meta.pa_index = match->pa_index;
        meta.max_input_channels = match->max_input_channels;
        meta.default_sample_rate = match->default_sample_rate;
        meta.priority = match->priority;
    } else {
        // An endpoint PortAudio does not list is still kept, with two channels at 48000 Hz; its
        // pa_index stays as DeviceMeta leaves it.
        meta.max_input_channels = 2;
        meta.default_sample_rate = 48000;
        meta.priority = device_priority(name, QStringLiteral("input"));
    }
    return meta;
}

// One attempt: the joined list, or the failure that ended it.
Result<std::vector<DeviceMeta>> attempt() {
    auto enumerator = core_audio_backend().create_enumerator();
    if (!enumerator) return enumerator.failure();
    auto collection =
        enumerator.value()->enum_audio_endpoints(DataFlow::Capture, kAllDeviceStates);
    if (!collection) return collection.failure();

    const std::vector<DeviceMeta> inputs = enumerate_wasapi_devices(QStringLiteral("input"));
    // Every endpoint is compared with every input; lower-case each input once.
    std::vector<QString> canonical;
    canonical.reserve(inputs.size());
    for (const DeviceMeta& rec : inputs) canonical.push_back(canonical_device_name(rec.device_name));

    const Result<int> count = collection.value()->count();
    if (!count) return count.failure();

    std::vector<DeviceMeta> out;
    QSet<QString> taken;
    for (int i = 0; i < count.value(); ++i) {
        auto endpoint = collection.value()->item(i);
        if (!endpoint) return endpoint.failure();
        const Result<QString> name = endpoint.value()->friendly_name();
        if (!name) return name.failure();

        // An endpoint whose friendly name gives a key already taken, such as a second endpoint of
        // the same name, is dropped; the first stays.
        const QString key = device_key(name.value(), false);
        if (taken.contains(key)) continue;
        taken.insert(key);
        const DeviceMeta* match = find_match(canonical_device_name(name.value()), inputs, canonical);
        out.push_back(endpoint_record(name.value(), key, match));
    }

    // Inputs skip any key an endpoint already took, so a matched endpoint is not listed twice.
    for (const DeviceMeta& rec : inputs) {
        if (rec.is_loopback) continue;
        const QString key =
            rec.device_key.isEmpty() ? device_key(rec.device_name, false) : rec.device_key;
        if (taken.contains(key)) continue;
        taken.insert(key);
        DeviceMeta copy = rec;
        copy.is_loopback = false;
        copy.device_key = key;
        out.push_back(std::move(copy));
    }
    return out;
}

}  // namespace

std::vector<DeviceMeta> enumerate_windows_input_devices() {
    std::optional<Failure> last_err;
    for (int n = 1; n <= kAttempts; ++n) {
        const QString attempt_no = QString::number(n) + QStringLiteral("/4");
        Result<std::vector<DeviceMeta>> result = attempt();
        if (result) {
            // An empty list is retried like a failure but leaves last_err as it was.
            if (!result.value().empty()) return std::move(result).value();
            debug_log(QStringLiteral("[InputEnum] leere Geräteliste, erneuter Versuch ") +
                      attempt_no);
        } else {
            last_err = result.failure();
            debug_log(QStringLiteral("[InputEnum] Versuch ") + attempt_no +
                      QStringLiteral(" fehlgeschlagen: ") + repr(*last_err));
        }
        clock_backend().sleep(kPauseStep * n);
    }
    if (last_err)
        debug_log(QStringLiteral("[InputEnum] Windows-Enumeration nach Retries: ") +
                  repr(*last_err));
    // Reached after four failed or empty attempts; this list may itself be empty.
    return enumerate_wasapi_devices(QStringLiteral("input"));
}

}  // namespace sonvara
