#pragma once

#include <QAbstractButton>

namespace halvorin {

// A disclosure triangle with an optional title: a chevron pointing right when closed and down when open, drawn in
// the tertiary text colour with no button frame. Checkable; clicked(bool) carries the new state.
class DisclosureButton final : public QAbstractButton {
    Q_OBJECT

public:
    explicit DisclosureButton(const QString& title = {}, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace halvorin
