/*
 * Sets the Fusion style and installs Qt's Korean translation on the application, and warns on
 * standard error when the translation file can't be loaded.
 */
#include "ApplicationStart.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QStyleFactory>
#include <QTranslator>

#include <iostream>

namespace halvorin {

void prepareApplication(QApplication& application) {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!installQtKoreanTranslation(application, folder)) {
        std::cerr << "halvorin: no qtbase_ko.qm in " << folder.toStdString()
                  << "; Qt's own menus and buttons stay in English\n";
    }
}

bool installQtKoreanTranslation(QCoreApplication& application, const QString& folder) {
    // The translator is parented to the application, so once installed it lives as long as the
    // application; a failed load deletes it at once.
    auto* translator = new QTranslator(&application);
    if (!translator->load(QStringLiteral("qtbase_ko"), folder)) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

} // namespace halvorin
