#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace halvorin {

// A centred placeholder: a symbol, a title, a text and an optional action button.
class EmptyStateWidget final : public QWidget {
    Q_OBJECT

public:
    EmptyStateWidget(const char* symbol, const QColor& symbolColor, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setText(const QString& text);
    // An empty title hides the button.
    void setActionTitle(const QString& title);
    void setMinimumContentHeight(int height);

signals:
    void actionTriggered();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyTextColor();

    const char* m_symbol;
    QColor m_symbolColor;
    QLabel* m_title;
    QLabel* m_text;
    QPushButton* m_action;
};

} // namespace halvorin
