// Cost of one level-meter paint, as a share of the strip's 33 ms update tick:
// the counter paint_per_tick is the time of one paint divided by 33 ms, so
// 0.01 means a paint takes one hundredth of a tick.

#include "level_meter.h"

#include <QImage>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

namespace {

constexpr double kTickSeconds = 0.033;

// Arguments: the look, the meter's height (300 is about what a strip of the
// default 420-pixel window gives it, 900 a window on a tall screen), and
// what is painted: 0 the whole meter (an exposure), 1 the bar's columns only
// (what a new level repaints on every tick).
void BM_LevelMeterPaint(benchmark::State& state) {
    const int saved_theme = sonvara::LevelMeter::THEME_MODE;
    sonvara::LevelMeter::THEME_MODE = static_cast<int>(state.range(0));
    sonvara::LevelMeter meter;
    meter.resize(38, static_cast<int>(state.range(1)));
    meter.set_value(0.3);
    meter.set_value(0.2);
    QImage image(meter.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    const QRegion region = state.range(2) ? QRegion(0, 0, 20, meter.height()) : QRegion();

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        meter.render(&image, QPoint(), region, QWidget::DrawChildren);
        benchmark::ClobberMemory();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    const double ratio = elapsed.count() / static_cast<double>(state.iterations()) / kTickSeconds;
    state.counters["paint_per_tick"] = ratio;
    char label[64];
    std::snprintf(label, sizeof label, "one paint = %.3f %% of the 33 ms tick", ratio * 100.0);
    state.SetLabel(label);
    sonvara::LevelMeter::THEME_MODE = saved_theme;
}
BENCHMARK(BM_LevelMeterPaint)
    ->ArgNames({"look", "height", "tick"})
    ->ArgsProduct({{0, 1, 2}, {300, 900}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
