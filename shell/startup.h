#pragma once

#include <functional>

namespace sonvara {

class MixerWindow;

// The resume callback bound to `window`: every call arms a 900 ms single
// shot of its own whose timeout refreshes every strip's device list.
[[nodiscard]] std::function<void()> resume_refresh_for(MixerWindow& window);

// The whole program from the process title to the end of the event loop;
// returns the process exit status.
int run_sonvara(int argc, char** argv);

}  // namespace sonvara
