// Drives the Windows Core Audio layer (audio/mmdevice.h) through every call
// the program makes and prints what it saw, one tab-separated UTF-8 line per
// fact (<flow> is "render" or "capture"):
//
//   no-apartment  <hresult>  <message>   (enumerator before the apartment)
//   apartment   ok
//   endpoints   <flow>  <count>
//   endpoint    <flow>  <index>  <friendly name>  <level>  <mute>
//   bad-item    <flow>  <hresult>  <message>        (item one past the end)
//   default     <flow>  <friendly name> | (none)
//   set-volume  <flow>  <level set>  <level read back> | error <hresult> <message>
//   set-mute    <flow>  <mute set>  <mute read back>
//   fresh-mute  <flow>  <mute read through a second activation>
//   FAIL        <what>  <hresult>  <message>
//
// Exit status 0 when every check held, 1 otherwise. By default it checks what
// Windows does: every call succeeds, a set level and mute read back, and a
// second activation of the endpoint sees the mute. With --wine it checks
// only what Wine's Core Audio supports: setting the level may fail with
// E_NOTIMPL, and a second activation need not see the mute (Wine keeps
// level and mute in each activated object). The device names are judged by
// the test that runs it (tests/audio/mmdevice_wine_test.cpp), which knows
// the devices it made.

#include "mmdevice.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace sonvara::mmdevice;

namespace {

int failures = 0;
bool under_wine = false;

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
    return s;
}

void line(const std::vector<std::string>& fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += '\t';
        out += fields[i];
    }
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

std::string hex(std::int32_t hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

std::string number(double d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", d);
    return buf;
}

void fail(const std::string& what, std::int32_t hr, const std::string& message) {
    ++failures;
    line({"FAIL", what, hex(hr), message});
}

template <class T>
bool check(const Outcome<T>& o, const std::string& what) {
    if (o.ok()) return true;
    fail(what, o.error().hresult, utf8(o.error().message));
    return false;
}

const char* name_of(Flow flow) { return flow == Flow::Render ? "render" : "capture"; }

constexpr std::int32_t kNotImplemented = static_cast<std::int32_t>(0x80004001);

// Sets level and mute of the default endpoint, reads them back, looks at the
// mute through a second activation, and puts back what it found.
void exercise_default_volume(Device& device, Flow flow) {
    const std::string f = name_of(flow);
    auto volume = device.activate_volume();
    if (!check(volume, "activate_volume default " + f)) return;
    Volume& v = volume.value();
    auto level = v.get_master_volume_level_scalar();
    auto mute = v.get_mute();
    if (!check(level, "get_master_volume_level_scalar default " + f) ||
        !check(mute, "get_mute default " + f))
        return;

    const float wanted = level.value() > 0.5f ? 0.25f : 0.75f;
    auto set = v.set_master_volume_level_scalar(wanted);
    if (set.ok()) {
        auto back = v.get_master_volume_level_scalar();
        if (check(back, "get_master_volume_level_scalar after set " + f)) {
            line({"set-volume", f, number(wanted), number(back.value())});
            if (std::fabs(back.value() - wanted) > 0.001f)
                fail("set level does not read back " + f, 0, number(back.value()));
        }
        check(v.set_master_volume_level_scalar(level.value()), "restore level " + f);
    } else {
        line({"set-volume", f, number(wanted), "error", hex(set.error().hresult),
              utf8(set.error().message)});
        if (!under_wine || set.error().hresult != kNotImplemented)
            check(set, "set_master_volume_level_scalar " + f);
    }

    const bool wanted_mute = !mute.value();
    if (check(v.set_mute(wanted_mute), "set_mute " + f)) {
        auto back = v.get_mute();
        if (check(back, "get_mute after set " + f)) {
            line({"set-mute", f, wanted_mute ? "1" : "0", back.value() ? "1" : "0"});
            if (back.value() != wanted_mute) fail("set mute does not read back " + f, 0, "");
        }
        auto second = device.activate_volume();
        if (check(second, "second activate_volume " + f)) {
            auto seen = second.value().get_mute();
            if (check(seen, "get_mute through second activation " + f)) {
                line({"fresh-mute", f, seen.value() ? "1" : "0"});
                if (!under_wine && seen.value() != wanted_mute)
                    fail("second activation does not see the mute " + f, 0, "");
            }
        }
        check(v.set_mute(mute.value()), "restore mute " + f);
    }
}

void exercise_flow(DeviceEnumerator& enumerator, Flow flow) {
    const std::string f = name_of(flow);
    auto collection = enumerator.enum_audio_endpoints(flow, 15);
    if (!check(collection, "enum_audio_endpoints " + f)) return;
    auto count = collection.value().count();
    if (!check(count, "count " + f)) return;
    line({"endpoints", f, std::to_string(count.value())});
    for (int i = 0; i < count.value(); ++i) {
        const std::string at = f + " " + std::to_string(i);
        auto device = collection.value().item(i);
        if (!check(device, "item " + at)) continue;
        auto name = device.value().friendly_name();
        auto volume = device.value().activate_volume();
        if (!check(name, "friendly_name " + at) || !check(volume, "activate_volume " + at))
            continue;
        auto level = volume.value().get_master_volume_level_scalar();
        auto mute = volume.value().get_mute();
        if (check(level, "get_master_volume_level_scalar " + at) && check(mute, "get_mute " + at))
            line({"endpoint", f, std::to_string(i), utf8(name.value()), number(level.value()),
                  mute.value() ? "1" : "0"});
    }
    // One past the end fails, and the failure carries the HRESULT and a text.
    auto past = collection.value().item(count.value());
    if (past.ok())
        fail("item past the end succeeded " + f, 0, "");
    else
        line({"bad-item", f, hex(past.error().hresult), utf8(past.error().message)});

    auto def = enumerator.default_audio_endpoint(flow, Role::Console);
    if (!check(def, "default_audio_endpoint " + f)) return;
    if (!def.value()) {
        line({"default", f, "(none)"});
        return;
    }
    auto name = def.value()->friendly_name();
    if (check(name, "friendly_name default " + f)) line({"default", f, utf8(name.value())});
    exercise_default_volume(*def.value(), flow);
}

}  // namespace

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--wine") == 0) under_wine = true;

    // Before the apartment, COM refuses: CO_E_NOTINITIALIZED.
    {
        auto early = DeviceEnumerator::create();
        if (early.ok())
            fail("enumerator created without an apartment", 0, "");
        else
            line({"no-apartment", hex(early.error().hresult), utf8(early.error().message)});
    }
    if (!check(enter_apartment(), "enter_apartment")) return 1;
    if (!check(enter_apartment(), "enter_apartment again")) return 1;
    line({"apartment", "ok"});

    auto enumerator = DeviceEnumerator::create();
    if (!check(enumerator, "create enumerator")) return 1;
    exercise_flow(enumerator.value(), Flow::Render);
    exercise_flow(enumerator.value(), Flow::Capture);
    return failures == 0 ? 0 : 1;
}
