/*
 * Implements the scripted Core Audio backend as an enumerator, collections, endpoints and volume
 * objects. Each holds a plain reference to the FakeCoreAudio, so that object must outlive all of
 * them. Every operation first calls enter(), which counts the call and may return an injected
 * failure that is passed back instead of doing the work. Endpoint and volume objects share a
 * FakeEndpointState record with the test, so values a test writes show on the next read, and
 * writes the program makes are visible to the test.
 */
#include "fake_endpoints.h"

namespace sonvara::testing {

class FakeVolume final : public EndpointVolume {
public:
    FakeVolume(FakeCoreAudio& fake, std::shared_ptr<FakeEndpointState> ep)
        : fake_(fake), ep_(std::move(ep)) {}

    Result<float> get_master_volume_level_scalar() override {
        // The endpoint pointer lets a failure aimed at one endpoint match here; the call is
        // counted even when a failure comes back.
        if (auto f = fake_.enter(EpCall::GetVolume, std::nullopt, std::nullopt, ep_.get())) return *f;
        return ep_->volume;
    }
    Result<void> set_master_volume_level_scalar(float level) override {
        if (auto f = fake_.enter(EpCall::SetVolume, std::nullopt, std::nullopt, ep_.get())) return *f;
        // Only a successful set bumps this counter and changes the value, while calls() counts
        // failed sets as well.
        ++ep_->set_volume_calls;
        ep_->volume = level;
        return {};
    }
    Result<bool> get_mute() override {
        if (auto f = fake_.enter(EpCall::GetMute, std::nullopt, std::nullopt, ep_.get())) return *f;
        return ep_->mute;
    }
    Result<void> set_mute(bool mute) override {
        if (auto f = fake_.enter(EpCall::SetMute, std::nullopt, std::nullopt, ep_.get())) return *f;
        ++ep_->set_mute_calls;
        ep_->mute = mute;
        return {};
    }

private:
    FakeCoreAudio& fake_;
    std::shared_ptr<FakeEndpointState> ep_;
};

class FakeEndpoint final : public Endpoint {
public:
    FakeEndpoint(FakeCoreAudio& fake, std::shared_ptr<FakeEndpointState> ep)
        : fake_(fake), ep_(std::move(ep)) {}

    Result<QString> friendly_name() override {
        if (auto f = fake_.enter(EpCall::FriendlyName, std::nullopt, std::nullopt, ep_.get()))
            return *f;
        return ep_->name;
    }
    Result<std::unique_ptr<EndpointVolume>> activate_volume() override {
        if (auto f = fake_.enter(EpCall::Activate, std::nullopt, std::nullopt, ep_.get())) return *f;
        // Each activation makes a new volume object over the same record, so two volume objects of
        // one endpoint see each other's writes.
        return std::unique_ptr<EndpointVolume>(std::make_unique<FakeVolume>(fake_, ep_));
    }

private:
    FakeCoreAudio& fake_;
    std::shared_ptr<FakeEndpointState> ep_;
};

class FakeCollection final : public EndpointCollection {
public:
    FakeCollection(FakeCoreAudio& fake, DataFlow flow,
                   std::vector<std::shared_ptr<FakeEndpointState>> items)
        : fake_(fake), flow_(flow), items_(std::move(items)) {}

    Result<int> count() override {
        // Count and Item failures can be aimed at this collection's flow, and Item failures also
        // at an index.
        if (auto f = fake_.enter(EpCall::Count, flow_)) return *f;
        return static_cast<int>(items_.size());
    }
    Result<std::unique_ptr<Endpoint>> item(int index) override {
        if (auto f = fake_.enter(EpCall::Item, flow_, index)) return *f;
        // The range check runs after enter(), so an injected failure wins and the call is counted
        // either way; with two items, item(2) and item(-1) both fail instead of returning null.
        if (index < 0 || index >= static_cast<int>(items_.size()))
            return Failure(QStringLiteral("OSError"),
                           {Value(-2147024809), Value("Falscher Parameter.")});
        return std::unique_ptr<Endpoint>(
            std::make_unique<FakeEndpoint>(fake_, items_[static_cast<std::size_t>(index)]));
    }

private:
    FakeCoreAudio& fake_;
    DataFlow flow_;
    std::vector<std::shared_ptr<FakeEndpointState>> items_;
};

class FakeEnumerator final : public DeviceEnumerator {
public:
    explicit FakeEnumerator(FakeCoreAudio& fake) : fake_(fake) {}

    Result<std::unique_ptr<EndpointCollection>> enum_audio_endpoints(DataFlow flow,
                                                                     unsigned state_mask) override {
        // The mask is recorded before enter(), so state_masks() also lists calls that were made to
        // fail.
        fake_.state_masks_.push_back(state_mask);
        if (auto f = fake_.enter(EpCall::EnumEndpoints, flow)) return *f;
        // A collection is a snapshot of the endpoints at this moment.
        std::vector<std::shared_ptr<FakeEndpointState>> items;
        // With mask 1 an endpoint added with kStateUnplugged (8) is skipped because 8 & 1 is 0;
        // endpoints added later are missing, but listed records still reflect later value changes.
        for (const auto& ep : fake_.endpoints_)
            if (ep->flow == flow && (ep->state & state_mask) != 0) items.push_back(ep);
        return std::unique_ptr<EndpointCollection>(
            std::make_unique<FakeCollection>(fake_, flow, std::move(items)));
    }

    Result<std::unique_ptr<Endpoint>> default_audio_endpoint(DataFlow flow,
                                                             DeviceRole /*role*/) override {
        if (auto f = fake_.enter(EpCall::DefaultEndpoint, flow)) return *f;
        const auto it = fake_.defaults_.find(flow);
        // A flow with no default set, or one set to null, yields success with a null endpoint
        // rather than a failure.
        if (it == fake_.defaults_.end() || !it->second) return std::unique_ptr<Endpoint>();
        return std::unique_ptr<Endpoint>(std::make_unique<FakeEndpoint>(fake_, it->second));
    }

private:
    FakeCoreAudio& fake_;
};

// The failure enter() reports when the matching EpFailure gives none of its own.
Failure FakeCoreAudio::not_found() {
    return Failure(QStringLiteral("OSError"),
                   {Value(-2147023728), Value("Element nicht gefunden.")});
}

std::shared_ptr<FakeEndpointState> FakeCoreAudio::add_endpoint(DataFlow flow, QString name,
                                                               unsigned state) {
    auto ep = std::make_shared<FakeEndpointState>();
    ep->flow = flow;
    ep->name = std::move(name);
    ep->state = state;
    // Endpoints keep the order they were added in, which is the order collections list them.
    endpoints_.push_back(ep);
    return ep;
}

void FakeCoreAudio::set_default(DataFlow flow, std::shared_ptr<FakeEndpointState> endpoint) {
    // Replaces any earlier default of that flow.
    defaults_[flow] = std::move(endpoint);
}

// Failures are matched in the order they were added, and the first match that still has calls left
// wins.
void FakeCoreAudio::fail(EpFailure failure) { failures_.push_back(std::move(failure)); }

Result<std::unique_ptr<DeviceEnumerator>> FakeCoreAudio::create_enumerator() {
    if (auto f = enter(EpCall::CreateEnumerator)) return *f;
    return std::unique_ptr<DeviceEnumerator>(std::make_unique<FakeEnumerator>(*this));
}

int FakeCoreAudio::calls(EpCall call) const {
    const auto it = call_counts_.find(call);
    return it == call_counts_.end() ? 0 : it->second;
}

std::optional<Failure> FakeCoreAudio::enter(EpCall call, std::optional<DataFlow> flow,
                                            std::optional<int> index,
                                            const FakeEndpointState* endpoint) {
    // Counted before any failure check, so calls() includes failed calls.
    ++call_counts_[call];
    for (EpFailure& f : failures_) {
        // A failure whose times reached 0 is spent and skipped, letting a later one for the same
        // call match.
        if (f.call != call || f.times == 0) continue;
        // A set filter does not match a call made without that argument, since an empty optional
        // compares unequal to a set one.
        if (f.flow && f.flow != flow) continue;
        if (f.index && f.index != index) continue;
        if (f.endpoint && f.endpoint.get() != endpoint) continue;
        // A negative count never decreases and fires on every match; times 1 fires once and then
        // reaches 0.
        if (f.times > 0) --f.times;
        return f.failure ? *f.failure : not_found();
    }
    return std::nullopt;
}

}  // namespace sonvara::testing
