/*
 * Lays out a centred placeholder column between two stretches: a title, wrapped text and a button
 * that starts hidden. The widget paints its symbol icon itself, in blank room the layout reserves
 * above the title. The text label's colour is derived from the widget's palette and applied again
 * on each palette change. Button clicks are forwarded as actionTriggered.
 */
#include "design/EmptyStateWidget.h"

#include "design/Icons.h"
#include "design/TextStyles.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvorin {
namespace {

constexpr int kSymbolSize = 34;

} // namespace

EmptyStateWidget::EmptyStateWidget(const char* symbol, const QColor& symbolColor, QWidget* parent)
    : QWidget(parent)
    , m_symbol(symbol)
    , m_symbolColor(symbolColor)
    , m_title(new QLabel(this))
    , m_text(new QLabel(this))
    , m_action(new QPushButton(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(8);
    layout->addStretch(1);
    // Blank room of 34 + 6 px for the symbol, which paintEvent draws 8 px above the title's top
    // instead of through a child widget.
    layout->addSpacing(kSymbolSize + 6);
    m_title->setObjectName("emptyStateTitle");
    m_title->setFont(TextStyles::font(TextStyle::title3, QFont::Bold));
    m_title->setAlignment(Qt::AlignCenter);
    // Plain text, so markup characters in a title are shown literally.
    m_title->setTextFormat(Qt::PlainText);
    m_text->setObjectName("emptyStateText");
    m_text->setFont(TextStyles::font(TextStyle::callout));
    m_text->setAlignment(Qt::AlignCenter);
    m_text->setWordWrap(true);
    m_text->setTextFormat(Qt::PlainText);
    // Applied now and again on each PaletteChange, so the secondary colour follows a change of
    // appearance.
    applyTextColor();
    m_action->setObjectName("emptyStateAction");
    // Stays hidden until setActionTitle gives it a non-empty title.
    m_action->hide();
    layout->addWidget(m_title);
    layout->addWidget(m_text);
    layout->addWidget(m_action, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    connect(m_action, &QPushButton::clicked, this, &EmptyStateWidget::actionTriggered);
}

void EmptyStateWidget::setTitle(const QString& title) {
    m_title->setText(title);
}
void EmptyStateWidget::setText(const QString& text) {
    m_text->setText(text);
}

void EmptyStateWidget::setActionTitle(const QString& title) {
    m_action->setText(title);
    m_action->setVisible(!title.isEmpty());
}

void EmptyStateWidget::setMinimumContentHeight(int height) {
    setMinimumHeight(height);
}

void EmptyStateWidget::applyTextColor() {
    QPalette textPalette = palette();
    // A copy of the widget's palette with only WindowText replaced, so the label's other roles
    // still match the widget.
    textPalette.setColor(QPalette::WindowText, TextStyles::secondary(palette()));
    m_text->setPalette(textPalette);
}

void EmptyStateWidget::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        applyTextColor();
    }
}

void EmptyStateWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect titleRect = m_title->geometry();
    // Centred horizontally; the top is 8 px plus the 34 px side above the title. A title at y =
    // 100 puts the symbol from 58 to 92.
    const QRectF symbolRect(width() / 2.0 - kSymbolSize / 2.0, titleRect.top() - 8 - kSymbolSize, kSymbolSize,
                            kSymbolSize);
    Icons::paint(painter, symbolRect, m_symbol, m_symbolColor);
}

} // namespace halvorin
