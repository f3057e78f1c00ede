/*
 * Holds one function-local override; program_folder returns it, or executable_dir() while it is
 * empty, and set_program_folder replaces it.
 */
#include "program_folder.h"

#include "executable_dir.h"

namespace sonvara {

namespace {

QString& folder_override() {
    static QString folder;
    return folder;
}

}  // namespace

QString program_folder() {
    const QString& f = folder_override();
    return f.isEmpty() ? executable_dir() : f;
}

void set_program_folder(const QString& folder) { folder_override() = folder; }

}  // namespace sonvara
