#include "views/settings/MobilePairingCode.h"

#include <QStringList>

namespace halvorin {

QString normalizedMobilePairingCode(const QString& text) {
    const QString alphabet = QString::fromLatin1(kMobilePairingAlphabet);
    QString code;
    // QString::toUpper uses the Unicode default mapping, whatever the user's locale; "ß" becomes "SS".
    for (const QChar character : text.toUpper()) {
        if (code.size() == kMobilePairingCodeLength) {
            break;
        }
        if (alphabet.contains(character)) {
            code.append(character);
        }
    }
    return code;
}

QString formattedMobilePairingCode(const QString& text) {
    const QString code = normalizedMobilePairingCode(text);
    QStringList groups;
    for (qsizetype start = 0; start < code.size(); start += 4) {
        groups.append(code.mid(start, 4));
    }
    return groups.join(QLatin1Char('-'));
}

} // namespace halvorin
