#pragma once

#include <QButtonGroup>
#include <QFrame>
#include <QStringList>

namespace halvorin {

// A row of exclusive segments in a fixed width. activated() follows only the user's clicks; setCurrentIndex never
// emits it.
class SegmentedPicker final : public QFrame {
    Q_OBJECT

public:
    SegmentedPicker(const QStringList& titles, int width, QWidget* parent = nullptr);

    int currentIndex() const { return m_group.checkedId(); }
    void setCurrentIndex(int index);
    // The segment's button: for tests that click it, and to give a segment an icon (Off unchecked, On checked) that
    // is shown instead of its title.
    QAbstractButton* segment(int index) const { return m_group.button(index); }

signals:
    void activated(int index);

private:
    QButtonGroup m_group;
};

} // namespace halvorin
