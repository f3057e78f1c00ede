/*
 * Turns a device record into the value notation's record form, one entry per field in declaration
 * order; an absent record becomes the empty record, so placeholders show as {}.
 */
#include "device_meta.h"

namespace sonvara {

Value to_value(const DeviceMeta& m) {
    return Value::Record{
        {QStringLiteral("pa_index"), Value(m.pa_index)},
        {QStringLiteral("device_name"), m.device_name},
        {QStringLiteral("display_name"), m.display_name},
        {QStringLiteral("is_loopback"), m.is_loopback},
        {QStringLiteral("device_key"), m.device_key},
        {QStringLiteral("max_input_channels"), m.max_input_channels},
        {QStringLiteral("default_sample_rate"), m.default_sample_rate},
        {QStringLiteral("priority"), m.priority},
    };
}

Value to_value(const std::optional<DeviceMeta>& meta) {
    return meta ? to_value(*meta) : Value(Value::Record{});
}

}  // namespace sonvara
