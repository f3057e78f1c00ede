#pragma once

#include <QString>

namespace sonvara {

// The folder holding the running executable, known without a Qt application
// object (the log may be written before one exists).
[[nodiscard]] QString executable_dir();

}  // namespace sonvara
