// The offer answers exactly once, whichever way it is closed: an offer left unanswered would keep the updater from
// ever checking again.

#include "updates/UpdateOfferDialog.h"
#include "support/CaseName.h"
#include "updates/UpdatePrompts.h"

#include <QPushButton>
#include <gtest/gtest.h>

namespace halvorin {
namespace {

using testsupport::CaseName;

// The object name of the button to click; null means the window is rejected instead.
struct AnswerCase {
    const char* name;
    const char* button; // none: the window is closed
    UpdateChoice choice;
};

class OfferAnswer : public ::testing::TestWithParam<AnswerCase> {};

// close() runs after every answer, so a second way of closing must not add another entry: the list
// has to hold exactly one choice.
TEST_P(OfferAnswer, isGivenOnce) {
    const AnswerCase& c = GetParam();
    const UpdateItem item{"1.5.0", "28", "not a date", "https://u.example.org/p", 1, "", "<i>notes</i>"};
    UpdateOfferDialog dialog(item, "1.4.0 (27)");
    std::vector<UpdateChoice> answers;
    QObject::connect(&dialog, &UpdateOfferDialog::chosen, [&](UpdateChoice choice) { answers.push_back(choice); });
    dialog.show();
    if (c.button != nullptr) {
        dialog.findChild<QPushButton*>(c.button)->click();
    } else {
        dialog.reject();
    }
    dialog.close();
    EXPECT_EQ(answers, std::vector<UpdateChoice>{c.choice});
    EXPECT_FALSE(dialog.isVisible());
}

// Rejecting the window counts as later, so a dismissed offer still answers.
INSTANTIATE_TEST_SUITE_P(Buttons, OfferAnswer,
                         ::testing::Values(AnswerCase{"download", "downloadButton", UpdateChoice::download},
                                           AnswerCase{"later", "laterButton", UpdateChoice::later},
                                           AnswerCase{"skip", "skipButton", UpdateChoice::skip},
                                           AnswerCase{"closedWindow", nullptr, UpdateChoice::later}),
                         CaseName());

// The published text "not a date" is left out of the summary, which keeps the offered version and
// build and the running label.
TEST(OfferSummary, leavesOutADateItCannotRead) {
    const UpdateItem item{"1.5.0", "28", "not a date", "https://u.example.org/p", 1, "", ""};
    EXPECT_EQ(UpdateOfferDialog::summaryText(item, "1.4.0 (27)").toStdString(),
              "Halvorin 1.5.0 (28)을(를) 받을 수 있습니다. 현재 버전은 1.4.0 (27)입니다.");
}

} // namespace
} // namespace halvorin
