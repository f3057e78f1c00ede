#pragma once

// DeviceMeta: one selectable capture source, as every listing returns it.
//
// A record is a plain value; whoever keeps one keeps its own copy. A place
// that may hold no record at all (a placeholder device-box entry, a sampler
// built from nothing) uses std::optional<DeviceMeta>, which shows as the empty
// record "{}" in the value notation.

#include "value_notation.h"

#include <QString>

#include <optional>

namespace sonvara {

struct DeviceMeta {
    // Global index in the PortAudio initialisation that listed the device;
    // none for a Windows capture endpoint without PortAudio counterpart.
    std::optional<int> pa_index;
    QString device_name;   // the device's own name, unaltered
    QString display_name;  // the device-box text
    bool is_loopback = false;
    QString device_key;  // identity across list rebuilds
    int max_input_channels = 0;
    int default_sample_rate = 48000;  // Hz
    int priority = 0;                 // preference for the default pick

    bool operator==(const DeviceMeta&) const = default;
};

// The record with its eight fields in field order.
[[nodiscard]] Value to_value(const DeviceMeta& meta);
// The record, or the empty record when there is none.
[[nodiscard]] Value to_value(const std::optional<DeviceMeta>& meta);

}  // namespace sonvara
