// The application object as the program readies it: Qt's own texts in Korean, and a start that goes on without them.

#include "ApplicationStart.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTranslator>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace halvorin {
namespace {

// The entries of a menu without separators and shortcut hints, mnemonics kept, one per line.
std::string entries(const QMenu& menu) {
    QStringList texts;
    for (const QAction* action : menu.actions()) {
        if (!action->isSeparator()) {
            texts << action->text().section(QLatin1Char('\t'), 0, 0);
        }
    }
    return texts.join(QLatin1Char('\n')).toStdString();
}

TEST(ApplicationStart, QtsOwnTextsAreKorean) {
    QLineEdit field;
    field.setText(QStringLiteral("ABCD-EFGH-JKLM"));
    const std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    EXPECT_EQ(entries(*menu), "실행 취소(&U)\n다시 실행(&R)\n잘라내기(&T)\n복사(&C)\n붙여넣기(&P)\n삭제\n모두 선택");

    const QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    EXPECT_EQ(buttons.button(QDialogButtonBox::Ok)->text().toStdString(), "확인");
    EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text().toStdString(), "취소");
}

TEST(ApplicationStart, AFolderWithoutTheTranslationIsReportedAndInstallsNothing) {
    const QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    const auto translatorsBefore = qApp->findChildren<QTranslator*>().size();
    EXPECT_FALSE(installQtKoreanTranslation(*qApp, empty.path()));
    EXPECT_EQ(qApp->findChildren<QTranslator*>().size(), translatorsBefore);
}

} // namespace
} // namespace halvorin
