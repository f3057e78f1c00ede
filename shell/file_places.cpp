/*
 * Decides where settings.ini and the debug log go by probing the program folder with real opens.
 * When the probe fails it falls back to the user's folders, creating them when needed.
 */
#include "file_places.h"

#include "debug_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

namespace sonvara {

namespace {

const QString kSettingsName = QStringLiteral("settings.ini");

// Asked by trying, as permissions, attributes, read-only mounts and
// administrator rights all have a say.
bool writable_in_place(const QString& file) {
    QFile f(file);
    // Opening for read-write does not create the file, so a missing file counts as not writable
    // here.
    return f.exists() && f.open(QIODevice::ReadWrite);
}

bool takes_new_files(const QString& folder) {
    // The XXXXXX becomes a unique suffix, and the probe file is removed again when probe goes out
    // of scope.
    QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".sonvara-probe-XXXXXX")));
    return probe.open();
}

QString settings_place(const QString& program_folder, const QString& user_config) {
    const QString beside = QDir(program_folder).filePath(kSettingsName);
    if (user_config.isEmpty()) return beside;
    const QString own = QDir(user_config).filePath(kSettingsName);
    if (QFileInfo::exists(own)) return own;
    // A settings.ini beside the program wins when it opens for writing, or when it is absent and
    // the folder accepts new files.
    if (writable_in_place(beside) || (!QFileInfo::exists(beside) && takes_new_files(program_folder))) return beside;
    // If the user folder cannot be made, the file beside the program is kept, writable or not.
    if (!QDir().mkpath(user_config)) return beside;
    // The values stored so far come along.
    if (QFileInfo::exists(beside) && QFile::copy(beside, own))
        QFile::setPermissions(own, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    return own;
}

QString log_place(const QString& program_folder, const QString& user_data) {
    if (user_data.isEmpty()) return program_folder;
    // The log needs only one of the two: a folder that takes new files, or an existing log that
    // opens for writing.
    if (takes_new_files(program_folder) ||
        writable_in_place(QDir(program_folder).filePath(QString::fromLatin1(kDebugLogFileName))))
        return program_folder;
    // As with settings, a user folder that cannot be created leaves the log in the program folder.
    if (!QDir().mkpath(user_data)) return program_folder;
    return user_data;
}

}  // namespace

FilePlaces choose_file_places(const QString& program_folder, const QString& user_config,
                              const QString& user_data) {
    return {settings_place(program_folder, user_config), log_place(program_folder, user_data)};
}

}  // namespace sonvara
