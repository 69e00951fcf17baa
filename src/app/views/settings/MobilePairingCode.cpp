#include "views/settings/MobilePairingCode.h"

#include <QStringList>
#include <QTextBoundaryFinder>

namespace halvorin {

QString normalizedMobilePairingCode(const QString& text) {
    const QString alphabet = QString::fromLatin1(kMobilePairingAlphabet);
    // QString::toUpper uses the Unicode default mapping, whatever the user's locale; "ß" becomes "SS".
    const QString upper = text.toUpper();
    QString code;
    // A character is a grapheme cluster: a letter with combining marks on it is one character, and not one of the
    // alphabet's, so it is dropped whole.
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, upper);
    qsizetype start = 0;
    for (qsizetype end = clusters.toNextBoundary(); end != -1 && code.size() < kMobilePairingCodeLength;
         start = end, end = clusters.toNextBoundary()) {
        if (end - start == 1 && alphabet.contains(upper.at(start))) {
            code.append(upper.at(start));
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
