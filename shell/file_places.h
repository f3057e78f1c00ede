#pragma once

// Where settings.ini and refresh_debug.log live: beside the program where
// that folder lets them be written, else in the user's own folders.

#include <QString>

namespace sonvara {

struct FilePlaces {
    QString settings_file;
    QString log_folder;
};

// Decided once at start-up. settings.ini: the one in `user_config` when
// there is one (an earlier start moved it there); else the one beside the
// program when it can be written in place or created there; else the one in
// `user_config`, which starts as a copy of the program's own when that
// exists. The log: beside the program when its log can be written in place
// or the folder takes new files, else in `user_data`. An empty user folder
// keeps the file beside the program.
[[nodiscard]] FilePlaces choose_file_places(const QString& program_folder, const QString& user_config,
                                            const QString& user_data);

}  // namespace sonvara
