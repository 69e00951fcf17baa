#include "design/SegmentedPicker.h"

#include "design/TextStyles.h"

#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QToolButton>

namespace halvorin {

SegmentedPicker::SegmentedPicker(const QStringList& titles, int width, QWidget* parent)
    : QFrame(parent) {
    setFixedWidth(width);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_group.setExclusive(true);
    for (int i = 0; i < titles.size(); ++i) {
        auto* button = new QToolButton(this);
        button->setObjectName(QStringLiteral("segment%1").arg(i));
        button->setText(titles[i]);
        button->setCheckable(true);
        button->setFont(TextStyles::font(TextStyle::caption, QFont::Medium));
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        m_group.addButton(button, i);
        layout->addWidget(button);
    }
    connect(&m_group, &QButtonGroup::idClicked, this, &SegmentedPicker::activated);
}

void SegmentedPicker::setCurrentIndex(int index) {
    const QSignalBlocker blocker(m_group);
    if (QAbstractButton* button = m_group.button(index)) {
        button->setChecked(true);
    }
}

} // namespace halvorin
