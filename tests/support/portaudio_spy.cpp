/*
 * Wraps another PortAudio so that each stream's blocks pass through the static watch() before
 * reaching the application's callback. initialize() wraps the inner initialisation in Init.
 * Init::open_input_stream creates a Watch, hands the inner stream watch() as its callback with the
 * Watch as user data, and wraps the result in Stream. Stream and Init::terminate mark the Watch
 * stopped once a stop, close or terminate succeeds. The spy owns every Watch in watches_, so they
 * outlive streams and inits, and its totals sum their atomic counters.
 */
#include "portaudio_spy.h"

#include <chrono>

namespace sonvara::testing {

class PortAudioSpy::Stream final : public PortAudioStream {
public:
    Stream(std::unique_ptr<PortAudioStream> inner, Watch& w) : inner_(std::move(inner)), w_(w) {}
    Result<void> start() override {
        // Cleared before starting, so blocks of a restarted stream are not counted as arriving
        // after a stop.
        w_.stopped = false;
        return inner_->start();
    }
    Result<void> stop() override { return stopping(inner_->stop()); }
    Result<void> close() override { return stopping(inner_->close()); }
    void deliver_pending() override { inner_->deliver_pending(); }
    std::optional<double> block_peak_rate() const override { return inner_->block_peak_rate(); }

private:
    // Only a successful stop or close marks the stream stopped; after a failed one, later blocks
    // still count as normal.
    Result<void> stopping(Result<void> r) {
        if (r) w_.stopped = true;
        return r;
    }
    std::unique_ptr<PortAudioStream> inner_;
    Watch& w_;
};

class PortAudioSpy::Init final : public PortAudioInit {
public:
    Init(PortAudioSpy& spy, std::unique_ptr<PortAudioInit> inner)
        : spy_(spy), inner_(std::move(inner)) {}
    Result<int> wasapi_host_api_index() override { return inner_->wasapi_host_api_index(); }
    Result<PortAudioHostApiInfo> host_api_info(int h) override { return inner_->host_api_info(h); }
    Result<int> host_api_device_index_to_device_index(int h, int n) override {
        return inner_->host_api_device_index_to_device_index(h, n);
    }
    Result<int> device_count() override { return inner_->device_count(); }
    Result<PortAudioDeviceInfo> device_info(int d) override { return inner_->device_info(d); }

    Result<void> terminate() override {
        Result<void> r = inner_->terminate();
        // Ending the initialisation closes its streams.
        if (r)
            for (Watch* w : mine_) w->stopped = true;
        return r;
    }

    Result<std::unique_ptr<PortAudioStream>> open_input_stream(
        const PortAudioInputStreamParams& params) override {
        auto w = std::make_unique<Watch>();
        w->callback = params.callback;
        w->user_data = params.user_data;
        w->frames_per_buffer = params.frames_per_buffer;
        w->sample_rate = params.sample_rate;
        w->opening_thread = std::this_thread::get_id();
        // The application's callback and user data stay in the Watch for watch() to forward; the
        // inner stream only ever sees watch() and the Watch.
        PortAudioInputStreamParams watched = params;
        watched.callback = &PortAudioSpy::watch;
        watched.user_data = w.get();
        Watch& watch = *w;
        auto stream = inner_->open_input_stream(watched);
        // On failure w is dropped here, so watches_ holds only streams that actually opened.
        if (!stream) return stream.failure();
        watch.block_maxima = stream.value()->block_peak_rate().has_value();
        // mine_ lists only the watches of streams opened through this Init, which terminate()
        // marks stopped.
        mine_.push_back(&watch);
        spy_.watches_.push_back(std::move(w));
        return std::unique_ptr<PortAudioStream>(
            std::make_unique<Stream>(std::move(stream).value(), watch));
    }

private:
    PortAudioSpy& spy_;
    std::unique_ptr<PortAudioInit> inner_;
    std::vector<Watch*> mine_;
};

Result<std::unique_ptr<PortAudioInit>> PortAudioSpy::initialize() {
    auto init = inner_.initialize();
    if (!init) return init.failure();
    return std::unique_ptr<PortAudioInit>(std::make_unique<Init>(*this, std::move(init).value()));
}

int PortAudioSpy::watch(const void* input, unsigned long frames, const PortAudioTimeInfo* time_info,
                        PortAudioCallbackFlags status, void* user_data) {
    auto* w = static_cast<Watch*>(user_data);
    if (w->stopped) ++w->calls_after_stop;
    ++w->calls;
    if (std::this_thread::get_id() == w->opening_thread) ++w->calls_on_opening_thread;
    const bool maxima = w->block_maxima.load();
    // An ordinary stream must deliver exactly frames_per_buffer frames. A maxima stream may
    // deliver any nonzero count, so only zero is odd. For example, with frames_per_buffer 480, a
    // call with 479 frames counts as odd.
    if (maxima ? frames == 0 : frames != w->frames_per_buffer) ++w->odd_blocks;
    // For maxima each frame stands for one block, so a call carrying 3 frames adds 3.
    w->blocks += maxima ? static_cast<long>(frames) : 1;
    w->count_gap(Watch::now_us());
    return w->callback(input, frames, time_info, status, w->user_data);
}

long long PortAudioSpy::Watch::now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void PortAudioSpy::Watch::count_gap(long long end_us) {
    // The exchange pairs each block's time with the one before it. A previous value of zero means
    // no block since the start or since forget_gaps(), so no gap is counted.
    const long long last = last_call_us.exchange(end_us);
    if (last == 0) return;
    const long long gap = end_us - last;
    if (gap > longest_gap_us) longest_gap_us = gap;
    // For example, gaps of 150 ms and 250 ms raise longest_gap_us to 250000, but only the second
    // adds to long_gaps_us, since kLongGapUs is 200000.
    if (gap >= kLongGapUs) long_gaps_us += gap;
}

namespace {
// Sums one atomic counter over all watches through a pointer to member. Each load is separate, so
// while blocks arrive the total is not a single snapshot.
template <class Member>
long total(const std::vector<std::unique_ptr<PortAudioSpy::Watch>>& watches, Member member) {
    long n = 0;
    for (const auto& w : watches) n += ((*w).*member).load();
    return n;
}
}  // namespace

long PortAudioSpy::calls() const { return total(watches_, &Watch::calls); }
long PortAudioSpy::calls_on_opening_thread() const {
    return total(watches_, &Watch::calls_on_opening_thread);
}
long PortAudioSpy::odd_blocks() const { return total(watches_, &Watch::odd_blocks); }
long PortAudioSpy::calls_after_stop() const { return total(watches_, &Watch::calls_after_stop); }

}  // namespace sonvara::testing
