#pragma once

// The capture sources PortAudio offers for one channel type.
//
// WASAPI devices come first, in the WASAPI host API's own order; then every
// fitting device of all host APIs whose key is not listed yet, in global
// device order. Channel types: "output" (loopback sources only), "input"
// (non-loopback sources with an input channel), "extra" (any source with an
// input channel); any other text admits nothing.

#include "device_meta.h"
#include "portaudio_seam.h"

#include <QString>

#include <optional>
#include <vector>

namespace sonvara {

// The fitting sources, possibly none; never fails. Without `pa_instance` the
// listing takes a PortAudio initialisation of its own (from the installed
// backend) and ends it before it returns, so the pa_index values belong to an
// initialisation that is gone; with one, it neither initialises nor
// terminates, and the indexes are valid in `pa_instance`.
[[nodiscard]] std::vector<DeviceMeta> enumerate_wasapi_devices(
    const QString& channel_type, PortAudioInit* pa_instance = nullptr);

// The fitting devices of the WASAPI host API, in its device order; empty
// when there is no WASAPI host API or it cannot be queried.
[[nodiscard]] std::vector<DeviceMeta> _enumerate_wasapi_host_devices(PortAudioInit& pa,
                                                                     const QString& channel_type);

// The fitting devices of all host APIs, in global index order.
[[nodiscard]] std::vector<DeviceMeta> _enumerate_portaudio_all_matching(
    PortAudioInit& pa, const QString& channel_type);

// The record of one device, or none when it does not fit the channel type or
// its record cannot be built (a default rate that is no finite whole number
// of Hz an int can hold).
[[nodiscard]] std::optional<DeviceMeta> _portaudio_entry_from_info(const PortAudioDeviceInfo& dev,
                                                                   int pa_index,
                                                                   const QString& channel_type);

// A device's default rate as a record holds it: 48000 when missing or 0,
// else cut to its whole part; none when it is no finite number an int holds.
[[nodiscard]] std::optional<int> whole_sample_rate(const std::optional<double>& rate);

}  // namespace sonvara
