#pragma once

#include <QFrame>
#include <QPointer>

namespace halvorin {

// Where a popup of `size` goes for an anchor, all in global coordinates: below the anchor, horizontally centred on it
// and kept inside `available`; above it when there is no room below; when neither side has room, on the side with
// more of it, pushed inside `available`.
QPoint popupPlacement(const QRect& anchor, const QSize& size, const QRect& available, int gap = 6);

// A popup surface anchored to a widget (a GPU cell or card). A click outside closes it, except a click on the anchor
// itself, which keeps it open; it closes when the anchor is destroyed.
class PopupFrame final : public QFrame {
    Q_OBJECT

public:
    explicit PopupFrame(QWidget* anchor);

    QWidget* anchor() const { return m_anchor; }
    void setContent(QWidget* content);
    QWidget* content() const { return m_content; }
    // Sizes to the content and shows at the placement for the anchor's current global rectangle.
    void showAtAnchor();
    // Moves to the placement again, after the content changed size.
    void reposition();

signals:
    void closed();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QRect anchorGlobalRect() const;

    QPointer<QWidget> m_anchor;
    QWidget* m_content = nullptr;
};

} // namespace halvorin
