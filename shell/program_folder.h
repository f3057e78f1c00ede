#pragma once

#include <QString>

namespace sonvara {

// The folder of the program's own files: settings.ini and icons/. By
// default the folder of the running executable; set_program_folder points
// it elsewhere (each test uses a folder of its own). An empty folder
// restores the default.
[[nodiscard]] QString program_folder();
void set_program_folder(const QString& folder);

}  // namespace sonvara
