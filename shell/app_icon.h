#pragma once

#include <QIcon>

namespace sonvara {

// The program icon: icons/logo.ico beside the program, else icons/logo.png,
// else an empty icon. A new icon object on every call.
[[nodiscard]] QIcon app_icon();

}  // namespace sonvara
