#pragma once

// One mixer channel: a column 140 pixels wide with the title (plus a refresh
// button on "input" strips or a remove button on "extra" strips), the device
// box, the value label over the volume slider beside the level meter, and
// the mute and menu buttons.
//
// The strip owns its capture (an AudioSampler on the chosen source) and the
// volume control of the endpoint that carries the source. A 33 ms tick feeds
// the meter, restarts a silent or failed sampler and pulls the endpoint's
// volume and mute every 1.5 s, so changes made elsewhere reach the strip.
// The device box is refilled on request and keeps the current source where
// it can be found again.
//
// GUI thread only. Diagnostic lines are tagged with the title in brackets.

#include "audio_sampler.h"
#include "device_meta.h"
#include "endpoints.h"
#include "value_notation.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QPushButton;
class QTimer;

namespace sonvara {

class LevelMeter;
class ScaledSlider;

// The optional arguments of ChannelStrip::update_device_list, by name:
//     strip.update_device_list({.prefer_current = false, .preferred_row = 2});
// (The explicit initialisers keep -Wextra quiet about the names left out.)
struct DeviceListRequest {
    bool prefer_current = true;
    std::optional<QString> preferred_name = std::nullopt;
    std::optional<QString> preferred_text = std::nullopt;
    std::optional<QString> preferred_prefix = std::nullopt;
    std::optional<int> preferred_row = std::nullopt;
    std::optional<QString> preferred_key = std::nullopt;
};

// A device selection remembered across a refill of the device box. A field
// that is missing is none; wherever a wanted value is tested, an empty text
// counts as none.
struct SelectionState {
    std::optional<QString> key;     // device_key
    std::optional<QString> name;    // device_name
    std::optional<QString> text;    // the entry text, a display_name
    std::optional<QString> prefix;  // device_prefix of the name
    std::optional<int> row;         // index in the box; -1 when none was current

    bool operator==(const SelectionState&) const = default;
};

// The five fields in order, None where missing.
[[nodiscard]] Value to_value(const SelectionState& state);

// What the restore search compares of one device-box entry that has a record.
struct RestoreCandidate {
    int combo_index = -1;
    QString key;
    QString name;
    QString label;
    QString normalized_name;
    QString normalized_label;
    QString prefix;
};

class ChannelStrip : public QWidget {
    Q_OBJECT

public:
    // channel_type: "input", "output" or "extra". Builds the widgets, starts
    // the tick, fills the device box and applies the source it selects.
    explicit ChannelStrip(const QString& title,
                          const QString& channel_type = QStringLiteral("input"),
                          QWidget* parent = nullptr);
    ~ChannelStrip() override;

    // Refills the device box and applies the source then current, keeping
    // the wanted (or, with prefer_current, the current) selection where it
    // can be found again.
    void update_device_list(const DeviceListRequest& request = {});
    // The "↻" button: remembers the selection, drops sampler and binding,
    // then refills with that selection.
    void refresh_audio_devices();
    // Calls request_delete when it is installed; does nothing otherwise.
    void request_delete_wrapper();

    // Device box and selection matching.
    [[nodiscard]] std::optional<DeviceMeta> _current_device_meta() const;
    [[nodiscard]] std::optional<QString> _current_exact_device_name() const;
    void rebuild_device_list();
    [[nodiscard]] int _default_device_index() const;
    [[nodiscard]] SelectionState capture_selection_state() const;
    [[nodiscard]] int _find_restored_index(const SelectionState& state) const;
    bool restore_selection(const SelectionState& state, bool verify = false);

    // The tick and the reactions to slider and mute button.
    void _update();
    void _on_slider_change(int v);
    void _toggle_mute(bool s);
    // Applies the current entry: new sampler, endpoint binding, sync.
    void _on_device_changed();
    // The "..." menu, modal, below the button.
    void _open_menu();

    // Hooks the window installs. request_add takes "output" or "input".
    std::function<void(const QString& mode)> request_add = [](const QString&) {};
    std::function<void()> request_delete;  // empty: the strip cannot be removed

    double gain = 1.0;  // slider value / 100; scales the meter while unbound
    bool muted = false;
    QString channel_type;
    std::unique_ptr<AudioSampler> sampler;
    std::unique_ptr<EndpointVolume> hw_volume;
    // The source applied last, for finding it again after a refill.
    std::optional<QString> preferred_device_key;
    std::optional<QString> preferred_device_name;
    std::optional<QString> preferred_device_label;
    std::optional<QString> preferred_device_prefix;
    // Time of the last volume and mute pull; counts as 0 until the first.
    std::optional<double> _last_vol_sync;

    QLabel* lbl_title = nullptr;
    QPushButton* btn_refresh = nullptr;  // "input" strips only
    QComboBox* device_combo = nullptr;
    QLabel* lbl_val = nullptr;
    ScaledSlider* slider = nullptr;
    LevelMeter* meter = nullptr;
    QPushButton* btn_mute = nullptr;
    QPushButton* btn_menu = nullptr;
    QTimer* timer = nullptr;

private:
    void log(const QString& message) const;
    void log_current(const char* what) const;
    void pull_endpoint_state();
    void bind_endpoint_volume(const QString& exact_name, bool is_loop);
    void sync_from_endpoint();
    // Shows "MUT" for a negative value, else the percentage.
    void show_value_label(int percent);

    int _label_shown = 100;  // what lbl_val shows, -1 for "MUT"
};

}  // namespace sonvara
