#pragma once

#include <QString>

class QApplication;
class QCoreApplication;

namespace halvorin {

// Readies the application object right after it is made, before any window exists: the Fusion style, and Qt's own
// texts (the context menu of every text field, the standard dialog buttons) in Korean, the program's language
// whatever the locale. The program and its widget tests start the same way.
void prepareApplication(QApplication& application);

// Installs Qt's Korean translation, `qtbase_ko.qm` in `folder`, for the life of `application`. False when the folder
// holds no readable translation; Qt's own texts then stay English and nothing else changes.
bool installQtKoreanTranslation(QCoreApplication& application, const QString& folder);

} // namespace halvorin
