/*
 * Builds a fixed-width row of custom-painted checkable segments in one exclusive QButtonGroup,
 * with each button's id equal to its title's index. The group's idClicked signal becomes
 * activated(), so only real clicks report a choice; setCurrentIndex checks a button with the
 * group's signals blocked. Segment colours come from the palette and the text tones at paint time.
 */
#include "design/SegmentedPicker.h"

#include "design/TextStyles.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QSignalBlocker>
#include <QToolButton>

namespace halvorin {
namespace {

// One segment: a rounded frame, filled with the highlight colour while checked, around its text or, when it has
// one, its icon (the icon's On image while checked); colours from the palette at paint time.
class Segment final : public QToolButton {
public:
    using QToolButton::QToolButton;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset puts the 1-pixel border on pixel centres, so the antialiased edge
        // stays sharp and inside the widget.
        const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const QPalette& colors = palette();
        painter.setPen(QPen(TextStyles::quaternary(colors), 1));
        painter.setBrush(isChecked() ? colors.color(QPalette::Highlight) : colors.color(QPalette::Button));
        painter.drawRoundedRect(frame, 5, 5);
        if (!icon().isNull()) {
            const QPixmap image =
                icon().pixmap(iconSize(), devicePixelRatioF(), QIcon::Normal, isChecked() ? QIcon::On : QIcon::Off);
            // The pixmap is in device pixels, so dividing by its ratio gives its logical size for
            // centring; at ratio 2 a 32×32 image takes 16×16.
            const QSizeF size = QSizeF(image.size()) / image.devicePixelRatio();
            painter.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), image);
            // With an icon the title is never drawn.
            return;
        }
        painter.setPen(isChecked() ? colors.color(QPalette::HighlightedText) : TextStyles::primary(colors));
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
};

} // namespace

SegmentedPicker::SegmentedPicker(const QStringList& titles, int width, QWidget* parent)
    : QFrame(parent) {
    // The width is fixed and each segment expands horizontally, so the layout shares the width
    // equally among the segments, less 2 pixels between neighbours.
    setFixedWidth(width);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    // No segment is checked at first, so currentIndex() is -1 until a click or setCurrentIndex.
    m_group.setExclusive(true);
    for (int i = 0; i < titles.size(); ++i) {
        auto* button = new Segment(this);
        button->setObjectName(QStringLiteral("segment%1").arg(i));
        button->setText(titles[i]);
        button->setCheckable(true);
        button->setFont(TextStyles::font(TextStyle::caption, QFont::Medium));
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setMinimumHeight(22);
        // The id is the title's index, which currentIndex, setCurrentIndex, segment and activated
        // all use.
        m_group.addButton(button, i);
        layout->addWidget(button);
    }
    connect(&m_group, &QButtonGroup::idClicked, this, &SegmentedPicker::activated);
}

void SegmentedPicker::setCurrentIndex(int index) {
    // The blocker keeps the group from emitting anything while the button is checked from code; an
    // index with no button changes nothing.
    const QSignalBlocker blocker(m_group);
    if (QAbstractButton* button = m_group.button(index)) {
        button->setChecked(true);
    }
}

} // namespace halvorin
