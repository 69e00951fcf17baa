#pragma once

#include <QColor>
#include <QWidget>

#include <optional>

namespace halvorin {

enum class TextTone { primary, secondary, tertiary };

// One line of plain text, cut with an ellipsis when narrower than its text; its colour is a tone of the palette at
// paint time or a fixed colour.
class TextLine final : public QWidget {
    Q_OBJECT

public:
    explicit TextLine(QWidget* parent = nullptr);
    TextLine(const QFont& font, TextTone tone, QWidget* parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString& text);
    void setTone(TextTone tone);
    void setColor(std::optional<QColor> color);
    void setTextFont(const QFont& font);
    void setAlignment(Qt::Alignment alignment);
    // Whether the text is drawn whole (false when it is cut with an ellipsis).
    bool isShownWhole() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    TextTone m_tone = TextTone::primary;
    std::optional<QColor> m_color;
    Qt::Alignment m_alignment = Qt::AlignLeft | Qt::AlignVCenter;
};

} // namespace halvorin
