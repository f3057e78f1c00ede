/*
 * Builds one mixer channel: a title with an optional refresh or close button, a device box, a
 * slider with its value label beside a level meter, and mute and menu buttons. A 33 ms timer
 * drives _update, which keeps the AudioSampler running, feeds its peak to the meter and, while an
 * endpoint volume is bound, pulls volume and mute every 1.5 s. update_device_list rebuilds the box
 * with signals blocked, selects an entry by a ranked search over a SelectionState, then calls
 * _on_device_changed, which remembers the entry, starts a new sampler and binds an endpoint volume
 * by name.
 */
#include "channel_strip.h"

#include "audio_backends.h"
#include "debug_log.h"
#include "device_names.h"
#include "input_listing.h"
#include "level_meter.h"
#include "portaudio_listing.h"
#include "scaled_slider.h"

#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariant>

#include <cmath>
#include <vector>

namespace sonvara {

namespace {

// 33 ms gives about thirty ticks a second (1000 / 33 ≈ 30.3), the rate at which the meter, the
// value label and the sampler checks are served.
constexpr int kTickMs = 33;
constexpr double kSilenceLimit = 3.0;  // seconds without a block before a restart
constexpr double kRetrySpacing = 5.0;  // seconds between start attempts
constexpr double kPullSpacing = 1.5;   // seconds between volume and mute pulls

// Listed alone when enumeration finds no device; it carries no DeviceMeta, but while it is current
// its text is not empty, so _on_device_changed still starts a sampler without a device and
// searches for an endpoint.
const QString kPlaceholder = QStringLiteral("Kein WASAPI");

// The nearest whole percentage of an endpoint scalar, halves up: 0.5699999928
// (the float nearest 0.57) gives 57, and so does whatever near 0.57 a sound
// server stores for it, so the strip's own writes read back unchanged.
int percent_of(float scalar) {
    // Values are not clamped here: a scalar above 1.0 gives more than 100, which setValue then
    // clamps to the slider's 0..100 range.
    return static_cast<int>(std::floor(static_cast<double>(scalar) * 100.0 + 0.5));
}

QString percent_text(int v) { return QString::number(v) + QLatin1Char('%'); }

QString bool_text(bool b) { return b ? QStringLiteral("True") : QStringLiteral("False"); }

bool is_empty(const std::optional<QString>& s) { return !s || s->isEmpty(); }

// Entries without DeviceMeta data, such as the 'Kein WASAPI' entry, give none; so does an invalid
// QVariant.
std::optional<DeviceMeta> meta_of(const QVariant& data) {
    if (data.metaType() != QMetaType::fromType<DeviceMeta>()) return std::nullopt;
    return data.value<DeviceMeta>();
}

// The first non-empty of the texts, or none.
std::optional<QString> first_non_empty(std::initializer_list<std::optional<QString>> texts) {
    for (const auto& t : texts)
        if (!is_empty(t)) return t;
    return std::nullopt;
}

}  // namespace

Value to_value(const SelectionState& state) {
    return Value::Record{{QStringLiteral("key"), Value(state.key)},
                         {QStringLiteral("name"), Value(state.name)},
                         {QStringLiteral("text"), Value(state.text)},
                         {QStringLiteral("prefix"), Value(state.prefix)},
                         {QStringLiteral("row"), Value(state.row)}};
}

ChannelStrip::ChannelStrip(const QString& title, const QString& type, QWidget* parent)
    : QWidget(parent), channel_type(type) {
    setFixedWidth(140);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 6);
    layout->setSpacing(2);

    auto* head = new QHBoxLayout();
    lbl_title = new QLabel(title);
    lbl_title->setStyleSheet(QStringLiteral("font-weight:bold; color:#ccc; font-size:10pt;"));
    // As tall as the refresh button: the device boxes, sliders and meters of
    // strips with and without one stand on the same rows.
    lbl_title->setMinimumHeight(20);
    head->addWidget(lbl_title);
    // Only input strips get the refresh button, which reruns the device search while keeping the
    // remembered source.
    if (channel_type == QLatin1String("input")) {
        btn_refresh = new QPushButton(QStringLiteral("↻"));
        btn_refresh->setFixedSize(20, 20);
        btn_refresh->setCursor(Qt::PointingHandCursor);
        btn_refresh->setToolTip(QStringLiteral("Mikrofone neu erkennen"));
        connect(btn_refresh, &QPushButton::clicked, this, &ChannelStrip::refresh_audio_devices);
        head->addWidget(btn_refresh);
    }
    // Only extra strips can be closed; the button goes through request_delete_wrapper, which does
    // nothing while no hook is set.
    if (channel_type == QLatin1String("extra")) {
        auto* btn_cls = new QPushButton(QStringLiteral("×"));
        btn_cls->setFixedSize(16, 16);
        btn_cls->setStyleSheet(
            QStringLiteral("background:transparent; color:#666; border:none; font-weight:bold;"));
        btn_cls->setCursor(Qt::PointingHandCursor);
        connect(btn_cls, &QPushButton::clicked, this, &ChannelStrip::request_delete_wrapper);
        head->addWidget(btn_cls);
    }
    layout->addLayout(head);

    device_combo = new QComboBox();
    device_combo->setFixedHeight(24);
    // The open list shows whole device names, wider than the strip.
    device_combo->view()->setTextElideMode(Qt::ElideNone);
    device_combo->view()->setMinimumWidth(350);
    layout->addWidget(device_combo);

    auto* body = new QHBoxLayout();
    body->setContentsMargins(0, 5, 0, 5);
    body->setSpacing(0);
    auto* slider_col = new QVBoxLayout();
    slider_col->setContentsMargins(0, 0, 0, 0);
    slider_col->setSpacing(2);
    lbl_val = new QLabel(QStringLiteral("100%"));
    lbl_val->setStyleSheet(QStringLiteral("color:#fff; font-size:8pt; font-weight:bold;"));
    lbl_val->setAlignment(Qt::AlignCenter);
    slider_col->addWidget(lbl_val);
    slider = new ScaledSlider(Qt::Vertical);
    // A range of 0..100 makes every slider value a whole percent; gain is that value divided by
    // 100.
    slider->setRange(0, 100);
    // Set before the reaction is wired, so building writes to no endpoint.
    slider->setValue(100);
    connect(slider, &QSlider::valueChanged, this, &ChannelStrip::_on_slider_change);
    slider_col->addWidget(slider);
    body->addStretch(1);
    body->addLayout(slider_col);
    body->addStretch(1);
    meter = new LevelMeter();
    body->addWidget(meter);
    body->addStretch(1);
    layout->addLayout(body);

    auto* foot = new QHBoxLayout();
    foot->setSpacing(2);
    btn_mute = new QPushButton();
    btn_mute->setIcon(style()->standardIcon(QStyle::SP_MediaVolume));
    btn_mute->setFixedSize(28, 24);
    btn_mute->setObjectName(QStringLiteral("muteBtn"));
    btn_mute->setCheckable(true);
    connect(btn_mute, &QPushButton::toggled, this, &ChannelStrip::_toggle_mute);
    btn_menu = new QPushButton(QStringLiteral("..."));
    btn_menu->setFixedSize(28, 24);
    connect(btn_menu, &QPushButton::clicked, this, &ChannelStrip::_open_menu);
    foot->addWidget(btn_mute);
    foot->addWidget(btn_menu);
    layout->addLayout(foot);

    // Owned by the strip and started at once, so ticks run before any device is chosen; _update
    // leaves the meter alone while there is no sampler.
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &ChannelStrip::_update);
    timer->start(kTickMs);

    // The fill applies its own first selection; only later changes of the
    // current entry go through the signal.
    update_device_list();
    connect(device_combo, &QComboBox::currentIndexChanged, this, &ChannelStrip::_on_device_changed);
}

ChannelStrip::~ChannelStrip() = default;

void ChannelStrip::log(const QString& message) const {
    debug_log(QLatin1Char('[') + lbl_title->text() + QStringLiteral("] ") + message);
}

// Calls the remove hook only when one is set; the window sets it on closable strips.
void ChannelStrip::request_delete_wrapper() {
    if (request_delete) request_delete();
}

// ---------------------------------------------------------------------------
// Tick, slider and mute

void ChannelStrip::_update() {
    const double now = clock_backend().now();

    if (sampler) {
        // A running sampler that has delivered no block for over 3 s is restarted: last block at
        // 10.0, tick at 13.03, restart.
        if (sampler->_running && now - sampler->last_activity.load() > kSilenceLimit) {
            sampler->stop();
            sampler->start();
        } else if (!sampler->_running && now - sampler->_last_retry > kRetrySpacing) {
            sampler->_last_retry = now;
            sampler->start();
        }
        const double raw = sampler->get_peak();
        // Mute shows silence; unbound, a raw peak of 0.8 with the slider at 50 shows 0.4.
        double val = muted ? 0.0 : raw;
        // A bound endpoint applies the volume itself; unbound, the slider does.
        if (!hw_volume) val *= gain;
        meter->set_value(val);
    }

    // With no pull yet, the last pull counts as having been at 0.0.
    if (hw_volume && now - _last_vol_sync.value_or(0.0) >= kPullSpacing) {
        // Stamped first, so a pull that fails waits its turn like any other.
        _last_vol_sync = now;
        pull_endpoint_state();
    }

    // Runs after the pull, so a mute found there shows as MUT on the same tick; -1 stands for
    // muted.
    show_value_label(muted ? -1 : slider->value());
}

void ChannelStrip::show_value_label(int percent) {
    // The step writes the label thirty times a second; a label that shows
    // what it showed is left alone.
    if (percent == _label_shown) return;
    _label_shown = percent;
    lbl_val->setText(percent < 0 ? QStringLiteral("MUT") : percent_text(percent));
}

// Volume or mute changed elsewhere reach the strip with signals blocked, so
// nothing is written back. A failing read ends the pull quietly.
void ChannelStrip::pull_endpoint_state() {
    // A failed volume read skips the mute read too. An endpoint at 0.33 gives 33; with the slider
    // already at 33 nothing changes, and gain is only updated together with the slider.
    const Result<float> vol = hw_volume->get_master_volume_level_scalar();
    if (!vol) return;
    const int win_vol = percent_of(vol.value());
    if (win_vol != slider->value()) {
        const QSignalBlocker block(slider);
        slider->setValue(win_vol);
        gain = win_vol / 100.0;
    }
    const Result<bool> mute = hw_volume->get_mute();
    if (!mute) return;
    // Only a change is applied, so the button and meter are left alone on most pulls.
    if (mute.value() != muted) {
        muted = mute.value();
        meter->set_muted(muted);
        const QSignalBlocker block(btn_mute);
        btn_mute->setChecked(muted);
    }
}

void ChannelStrip::_on_slider_change(int v) {
    // Gain is set whether bound or not; a bound endpoint gets the float scalar, 57 becoming 0.57f,
    // which percent_of reads back as 57. The label is set now rather than on the next tick.
    const double vf = v / 100.0;
    gain = vf;
    if (hw_volume) {
        const Result<void> r = hw_volume->set_master_volume_level_scalar(static_cast<float>(vf));
        if (!r)
            log(QStringLiteral("SetMasterVolumeLevelScalar failed: ") + repr(Value(r.failure())));
    } else {
        log(QStringLiteral("slider changed to ") + QString::number(v) +
            QStringLiteral("% but hw_volume is None"));
    }
    show_value_label(v);
}

void ChannelStrip::_toggle_mute(bool s) {
    // The strip's state changes even when the write fails; the next pull then brings back the
    // endpoint's mute if it differs.
    muted = s;
    meter->set_muted(s);
    if (hw_volume) {
        const Result<void> r = hw_volume->set_mute(s);
        if (!r) log(QStringLiteral("SetMute failed: ") + repr(Value(r.failure())));
    } else {
        log(QStringLiteral("mute toggle but hw_volume is None"));
    }
}

// ---------------------------------------------------------------------------
// Device box and selection matching

std::optional<DeviceMeta> ChannelStrip::_current_device_meta() const {
    if (device_combo->currentIndex() < 0) return std::nullopt;
    return meta_of(device_combo->currentData());
}

// None only without a current entry; an entry whose DeviceMeta has no name gives an empty string.
std::optional<QString> ChannelStrip::_current_exact_device_name() const {
    const std::optional<DeviceMeta> meta = _current_device_meta();
    if (!meta) return std::nullopt;
    return meta->device_name;
}

void ChannelStrip::rebuild_device_list() {
    // Clearing and filling emit currentIndexChanged; update_device_list calls this with the box's
    // signals blocked.
    device_combo->clear();
    // Input strips list input devices; every other type is passed on to the endpoint listing.
    const std::vector<DeviceMeta> devices = channel_type == QLatin1String("input")
                                                ? enumerate_windows_input_devices()
                                                : enumerate_wasapi_devices(channel_type);
    if (devices.empty()) {
        // The first entry of an empty box becomes current.
        device_combo->addItem(kPlaceholder);
        return;
    }
    for (const DeviceMeta& meta : devices)
        device_combo->addItem(meta.display_name, QVariant::fromValue(meta));
    // Leaves no entry current, so the caller's restore or default choice is the only selection
    // made.
    device_combo->setCurrentIndex(-1);
}

// Highest priority wins and the first of equals is kept, so priorities 1, 3, 3 give index 1; a
// priority of -1 or below never wins. With no winner the first entry is taken, or -1 for an empty
// box.
int ChannelStrip::_default_device_index() const {
    int best_index = -1;
    int best_priority = -1;
    for (int i = 0; i < device_combo->count(); ++i) {
        const std::optional<DeviceMeta> meta = meta_of(device_combo->itemData(i));
        if (!meta) continue;
        if (meta->priority > best_priority) {
            best_priority = meta->priority;
            best_index = i;
        }
    }
    if (best_index >= 0) return best_index;
    return device_combo->count() > 0 ? 0 : -1;
}

// Records the current entry for a later search: its key, or the remembered key when it has none;
// its exact name; its display name, else the box text; the prefix of its device name, else of the
// box text; and its row, -1 without a current entry.
SelectionState ChannelStrip::capture_selection_state() const {
    const std::optional<DeviceMeta> meta = _current_device_meta();
    const QString current_text = device_combo->currentText();
    SelectionState state;
    state.key = meta && !meta->device_key.isEmpty() ? std::optional(meta->device_key)
                                                    : preferred_device_key;
    state.name = _current_exact_device_name();
    state.text = meta && !meta->display_name.isEmpty() ? meta->display_name : current_text;
    state.prefix =
        device_prefix(meta && !meta->device_name.isEmpty() ? meta->device_name : current_text);
    state.row = device_combo->currentIndex();
    return state;
}

int ChannelStrip::_find_restored_index(const SelectionState& state) const {
    const QString wanted_norm_name = normalize_device_name(state.name.value_or(QString()));
    const QString wanted_norm_text = normalize_device_name(state.text.value_or(QString()));

    // Only entries with DeviceMeta are candidates; the label falls back to the entry's text when
    // the display name is empty.
    std::vector<RestoreCandidate> candidates;
    for (int i = 0; i < device_combo->count(); ++i) {
        const std::optional<DeviceMeta> meta = meta_of(device_combo->itemData(i));
        if (!meta) continue;
        RestoreCandidate c;
        c.combo_index = i;
        c.key = meta->device_key;
        c.name = meta->device_name;
        c.label = meta->display_name.isEmpty() ? device_combo->itemText(i) : meta->display_name;
        c.normalized_name = normalize_device_name(meta->device_name);
        c.normalized_label = normalize_device_name(c.label);
        c.prefix = device_prefix(meta->device_name);
        candidates.push_back(std::move(c));
    }

    // Earlier passes win wherever their match lies in the box.
    const std::pair<QString RestoreCandidate::*, QString> passes[] = {
        {&RestoreCandidate::key, state.key.value_or(QString())},
        {&RestoreCandidate::name, state.name.value_or(QString())},
        {&RestoreCandidate::normalized_name, wanted_norm_name},
        {&RestoreCandidate::label, state.text.value_or(QString())},
        {&RestoreCandidate::normalized_label, wanted_norm_text},
        {&RestoreCandidate::prefix, state.prefix.value_or(QString())},
    };
    // Passes run key first and prefix last, each taking the first entry whose field equals the
    // wanted value; an empty wanted value skips its pass, so empty fields never match. If the key
    // is gone but the exact name matches row 3, row 3 wins even when the prefix matches row 0.
    for (const auto& [field, wanted] : passes) {
        if (wanted.isEmpty()) continue;
        for (const RestoreCandidate& c : candidates)
            if (c.*field == wanted) return c.combo_index;
    }

    // Last, the saved row is taken if it still lies in the box, whether or not that entry has
    // DeviceMeta.
    if (state.row && *state.row >= 0 && *state.row < device_combo->count()) return *state.row;
    return -1;
}

// Sets the found index even when it is -1, which leaves no entry current; verify only appears in
// the log. Returns whether an entry was found; update_device_list does not look at it.
bool ChannelStrip::restore_selection(const SelectionState& state, bool verify) {
    const int found_idx = _find_restored_index(state);
    log(QStringLiteral("restore_selection verify=") + bool_text(verify) +
        QStringLiteral(" wanted_key=") + repr(Value(state.key)) + QStringLiteral(" wanted_name=") +
        repr(Value(state.name)) + QStringLiteral(" wanted_text=") + repr(Value(state.text)) +
        QStringLiteral(" wanted_row=") + repr(Value(state.row)) + QStringLiteral(" found_idx=") +
        QString::number(found_idx));
    device_combo->setCurrentIndex(found_idx);
    return found_idx >= 0;
}

// ---------------------------------------------------------------------------
// Refresh

void ChannelStrip::update_device_list(const DeviceListRequest& request) {
    // With no current entry cur is an empty DeviceMeta, so each of its fields below counts as
    // missing.
    const std::optional<DeviceMeta> current = _current_device_meta();
    const DeviceMeta cur = current.value_or(DeviceMeta{});

    SelectionState state{request.preferred_key, request.preferred_name, request.preferred_text,
                         request.preferred_prefix, request.preferred_row};
    // With prefer_current, each field the request leaves unset is taken from the current entry,
    // then from what the strip remembered; a field the request sets, even to an empty text, is
    // kept, except the prefix, which is refilled when empty.
    if (request.prefer_current) {
        if (!state.key)
            state.key =
                !cur.device_key.isEmpty() ? std::optional(cur.device_key) : preferred_device_key;
        if (!state.name)
            state.name = !cur.device_name.isEmpty()         ? std::optional(cur.device_name)
                         : !is_empty(preferred_device_name) ? preferred_device_name
                                                            : _current_exact_device_name();
        if (!state.text) {
            const QString box_text = device_combo->currentText();
            state.text = !cur.display_name.isEmpty() ? std::optional(cur.display_name)
                         : !box_text.isEmpty()       ? std::optional(box_text)
                                                     : preferred_device_label;
        }
        if (is_empty(state.prefix)) {
            // The prefix comes from the first non-empty of the current device name, its display
            // name, and the name and text just chosen; if that yields no prefix, the remembered
            // one is used.
            const QString source =
                first_non_empty({cur.device_name, cur.display_name, state.name, state.text})
                    .value_or(state.text.value_or(QString()));
            const QString prefix = device_prefix(source);
            state.prefix = !prefix.isEmpty() ? std::optional(prefix) : preferred_device_prefix;
        }
        if (!state.row) state.row = device_combo->currentIndex();
    }

    // Prefix and row alone do not count: a state with only those selects the default entry instead
    // of searching.
    const bool has_saved_selection =
        !is_empty(state.key) || !is_empty(state.name) || !is_empty(state.text);
    log(QStringLiteral("update_device_list prefer_current=") + bool_text(request.prefer_current) +
        QStringLiteral(" saved=") + bool_text(has_saved_selection) + QStringLiteral(" state=") +
        repr(to_value(state)));

    {
        // Blocked so that clearing, filling and selecting do not run _on_device_changed at each
        // step; it runs once after, even when the entry is the same one, which rebuilds the
        // sampler and rebinds the endpoint.
        const QSignalBlocker block(device_combo);
        rebuild_device_list();
        if (has_saved_selection) {
            restore_selection(state, false);
        } else if (const int idx = _default_device_index(); idx >= 0) {
            device_combo->setCurrentIndex(idx);
        }
    }
    _on_device_changed();
    log_current("after_restore");

    // An entry found by anything but its key is applied once more after a
    // second search; a key that is not found leaves two attempts in the log.
    const std::optional<DeviceMeta> after = _current_device_meta();
    if (!is_empty(state.key) && (!after || after->device_key != *state.key)) {
        {
            const QSignalBlocker block(device_combo);
            restore_selection(state, true);
        }
        _on_device_changed();
        log_current("after_verify");
    }
}

void ChannelStrip::log_current(const char* what) const {
    const std::optional<DeviceMeta> meta = _current_device_meta();
    const auto field = [&](QString DeviceMeta::*f) {
        return meta ? repr(Value((*meta).*f)) : repr(Value());
    };
    log(QLatin1String(what) + QStringLiteral(" current_key=") + field(&DeviceMeta::device_key) +
        QStringLiteral(" current_name=") + field(&DeviceMeta::device_name) +
        QStringLiteral(" current_text=") + field(&DeviceMeta::display_name) +
        QStringLiteral(" current_row=") + QString::number(device_combo->currentIndex()));
}

void ChannelStrip::refresh_audio_devices() {
    // Empty fields of the captured state are filled from what the strip remembered, so an entry
    // without data, such as 'Kein WASAPI', does not lose the last real device's key and name.
    SelectionState state = capture_selection_state();
    const auto fill = [](std::optional<QString>& field, const std::optional<QString>& remembered) {
        if (is_empty(field) && !is_empty(remembered)) field = remembered;
    };
    fill(state.key, preferred_device_key);
    fill(state.name, preferred_device_name);
    fill(state.text, preferred_device_label);
    fill(state.prefix, preferred_device_prefix);
    log(QStringLiteral("refresh_clicked state_before=") + repr(to_value(state)));

    // The sampler and endpoint volume are released before the list is rebuilt; _on_device_changed
    // creates new ones.
    if (sampler) {
        sampler->stop();
        sampler.reset();
    }
    hw_volume.reset();
    update_device_list({.prefer_current = false,
                        .preferred_name = state.name,
                        .preferred_text = state.text,
                        .preferred_prefix = state.prefix,
                        .preferred_row = state.row,
                        .preferred_key = state.key});
}

// ---------------------------------------------------------------------------
// Device switch and endpoint binding

void ChannelStrip::_on_device_changed() {
    const std::optional<DeviceMeta> meta = _current_device_meta();
    const QString box_text = device_combo->currentText();
    // Without data and without text there is no current entry: the strip drops its sampler and
    // endpoint volume and zeroes the meter, which then stays at zero since _update only feeds it
    // from a sampler.
    if (!meta && box_text.isEmpty()) {
        if (sampler) sampler->stop();
        sampler.reset();
        hw_volume.reset();
        meter->set_value(0.0);
        return;
    }

    const QString exact_name = meta ? meta->device_name : QString();
    const bool is_loop = meta && meta->is_loopback;
    // Only non-empty values overwrite, so switching to an entry without data keeps the last key
    // and exact name for later searches.
    const auto remember = [](std::optional<QString>& member, const QString& value) {
        if (!value.isEmpty()) member = value;
    };
    remember(preferred_device_key, meta ? meta->device_key : QString());
    remember(preferred_device_name, exact_name);
    remember(preferred_device_label,
             meta && !meta->display_name.isEmpty() ? meta->display_name : box_text);
    remember(preferred_device_prefix, device_prefix(!exact_name.isEmpty() ? exact_name : box_text));
    log(QStringLiteral("on_device_changed key=") + repr(Value(preferred_device_key)) +
        QStringLiteral(" name=") + repr(Value(preferred_device_name)) + QStringLiteral(" text=") +
        repr(Value(preferred_device_label)) + QStringLiteral(" row=") +
        QString::number(device_combo->currentIndex()));

    if (sampler) sampler->stop();
    sampler = std::make_unique<AudioSampler>(meta);
    sampler->start();

    // Released before the search, so if none is found the strip stays unbound and _update applies
    // the slider's gain to the meter.
    hw_volume.reset();
    bind_endpoint_volume(exact_name, is_loop);
}

void ChannelStrip::bind_endpoint_volume(const QString& exact_name, bool is_loop) {
    // Failures of the enumerator, of a count or of taking an endpoint end the
    // whole search.
    const auto outer_error = [](const Failure& e) {
        debug_log(QStringLiteral("[hw_volume] lookup outer error: ") + repr(Value(e)));
    };
    // A failing enumerator ends the binding at once, without the fallback or the NOT FOUND line.
    Result<std::unique_ptr<DeviceEnumerator>> enumerator = core_audio_backend().create_enumerator();
    if (!enumerator) return outer_error(enumerator.failure());

    // A loopback source records a playback endpoint: look there first.
    const QString search = endpoint_search_text(exact_name);
    const DataFlow first = is_loop ? DataFlow::Render : DataFlow::Capture;
    const DataFlow second = is_loop ? DataFlow::Capture : DataFlow::Render;
    // An exact match anywhere wins; containment matches wait, in search
    // order, until both flows have shown none.
    struct Candidate {
        DataFlow flow;
        std::unique_ptr<Endpoint> endpoint;
        QString friendly;
    };
    std::vector<Candidate> contained;
    // Activates the endpoint's volume and binds it; a failure is logged and returns false, so the
    // search moves on to the next match.
    const auto bind = [this](Candidate& c) {
        Result<std::unique_ptr<EndpointVolume>> volume = c.endpoint->activate_volume();
        if (!volume) {
            debug_log(QStringLiteral("[hw_volume] Activate failed for ") + repr_text(c.friendly) +
                      QStringLiteral(": ") + repr(Value(volume.failure())));
            return false;
        }
        hw_volume = std::move(volume).value();
        debug_log(QStringLiteral("[hw_volume] matched: direction=") +
                  QString::number(static_cast<int>(c.flow)) + QStringLiteral(" friendly=") +
                  repr_text(c.friendly));
        return true;
    };
    for (const DataFlow flow : {first, second}) {
        Result<std::unique_ptr<EndpointCollection>> collection =
            enumerator.value()->enum_audio_endpoints(flow, kAllDeviceStates);
        // A flow that cannot be listed is skipped, but a failing count or item ends the whole
        // binding, fallback included.
        if (!collection) continue;
        const Result<int> count = collection.value()->count();
        if (!count) return outer_error(count.failure());
        for (int i = 0; i < count.value(); ++i) {
            Result<std::unique_ptr<Endpoint>> endpoint = collection.value()->item(i);
            if (!endpoint) return outer_error(endpoint.failure());
            const Result<QString> name = endpoint.value()->friendly_name();
            // An endpoint without a friendly name is passed over; names are lowercased before
            // comparing.
            if (!name) continue;
            Candidate c{flow, std::move(endpoint).value(), unicode_lower(name.value())};
            const EndpointMatch match = match_endpoint_name(c.friendly, search);
            if (match == EndpointMatch::Contains) contained.push_back(std::move(c));
            // An exact match is bound as soon as it is met; if activation fails the scan goes on.
            // An exact match in the second flow still beats a containment match in the first: for
            // a loopback source, a render endpoint containing the search text loses to a capture
            // endpoint named exactly so.
            if (match == EndpointMatch::Exact && bind(c)) break;
        }
        if (hw_volume) break;
    }
    // Containment matches are tried in the order met, first flow first, until one activates.
    for (auto it = contained.begin(); !hw_volume && it != contained.end(); ++it) bind(*it);

    if (!hw_volume) {
        const auto fallback_failed = [](const Failure& e) {
            debug_log(QStringLiteral("[hw_volume] default endpoint fallback failed: ") +
                      repr(Value(e)));
        };
        // The fallback is the first flow's default console endpoint. A call that succeeds without
        // an endpoint logs no failure here; the NOT FOUND line follows.
        Result<std::unique_ptr<Endpoint>> def =
            enumerator.value()->default_audio_endpoint(first, DeviceRole::Console);
        if (!def) {
            fallback_failed(def.failure());
        } else if (def.value()) {
            Result<std::unique_ptr<EndpointVolume>> volume = def.value()->activate_volume();
            if (!volume) {
                fallback_failed(volume.failure());
            } else {
                hw_volume = std::move(volume).value();
                debug_log(QStringLiteral("[hw_volume] fallback to default endpoint: is_loop=") +
                          bool_text(is_loop));
            }
        }
    }

    if (hw_volume) {
        // Binding reads the endpoint's volume and mute into the strip at once rather than waiting
        // for the first pull.
        sync_from_endpoint();
    } else {
        debug_log(QStringLiteral("[hw_volume] NOT FOUND for exact_name=") + repr_text(exact_name) +
                  QStringLiteral(" is_loop=") + bool_text(is_loop));
    }
}

void ChannelStrip::sync_from_endpoint() {
    const auto sync_failed = [](const Failure& e) {
        debug_log(QStringLiteral("[hw_volume] sync failed: ") + repr(Value(e)));
    };
    const Result<float> vol = hw_volume->get_master_volume_level_scalar();
    if (!vol) return sync_failed(vol.failure());
    const int percent = percent_of(vol.value());
    {
        // Blocked, so _on_slider_change neither writes the value back nor updates gain; while
        // bound, _update does not use gain.
        const QSignalBlocker block(slider);
        slider->setValue(percent);
        show_value_label(percent);
    }
    const Result<bool> m = hw_volume->get_mute();
    if (!m) return sync_failed(m.failure());
    // Not blocked: a change of the button runs _toggle_mute, which writes the
    // state just read back to the endpoint.
    btn_mute->setChecked(m.value());
    // Set here as well, for when setChecked emits nothing because the button already showed this
    // state.
    muted = m.value();
    meter->set_muted(muted);
    debug_log(QStringLiteral("[hw_volume] sync ok: vol=") +
              QString::number(static_cast<double>(vol.value()), 'f', 2) + QStringLiteral(" mute=") +
              bool_text(muted));
}

// ---------------------------------------------------------------------------
// Menu

void ChannelStrip::_open_menu() {
    QMenu menu(this);
    const auto entry = [&](const QString& text, auto&& action) {
        connect(menu.addAction(text), &QAction::triggered, this, action);
    };
    // The presets go through the slider, so _on_slider_change writes them to a bound endpoint.
    entry(QStringLiteral("100%"), [this] { slider->setValue(100); });
    entry(QStringLiteral("50%"), [this] { slider->setValue(50); });
    menu.addSeparator();
    // Both add entries pass a mode to request_add; the window's hook adds an Extra strip whichever
    // it is.
    entry(QStringLiteral("➕ Ausgang hinzufügen"),
          [this] { request_add(QStringLiteral("output")); });
    entry(QStringLiteral("➕ Eingang hinzufügen"), [this] { request_add(QStringLiteral("input")); });
    menu.addSeparator();
    if (channel_type == QLatin1String("extra")) {
        entry(QStringLiteral("❌ Kanal entfernen"), [this] { request_delete_wrapper(); });
        menu.addSeparator();
    }
    // Keeps the current source where the new list still has it, as the
    // refresh after a resume does.
    entry(QStringLiteral("Geräteliste aktualisieren"), [this] { update_device_list(); });
    menu.exec(btn_menu->mapToGlobal(btn_menu->rect().bottomLeft()));
}

}  // namespace sonvara
