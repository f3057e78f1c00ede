/*
 * Returns the program icon from the icons folder beside the program, trying logo.ico before
 * logo.png, and an empty icon when neither exists.
 */
#include "app_icon.h"

#include "program_folder.h"

#include <QDir>
#include <QFileInfo>

namespace sonvara {

QIcon app_icon() {
    const QDir icons(QDir(program_folder()).filePath(QStringLiteral("icons")));
    for (const QString& name : {QStringLiteral("logo.ico"), QStringLiteral("logo.png")}) {
        const QString path = icons.filePath(name);
        if (QFileInfo::exists(path)) return QIcon(path);
    }
    return QIcon();
}

}  // namespace sonvara
