/*
 * Supplies a table of GPU processes. ProcessTableModel holds a vector of process records and turns
 * each one into six display columns, plus a tooltip and a working-folder role for the COMMAND
 * cell. ProcessTable is a view that owns the model as a member and fixes its look. New data enters
 * through ProcessTable::setProcesses, which forwards to the model, and the model resets only when
 * the new vector differs from the one it holds. A private delegate draws the COMMAND column,
 * reading both the display text and the folder role and stacking them in one cell.
 */
#include "views/detail/ProcessTable.h"

#include "core/ProcessGrouping.h"
#include "design/DisplayFormat.h"
#include "design/TextStyles.h"
#include "views/detail/DetailRules.h"

#include <QHeaderView>
#include <QPainter>
#include <QStyledItemDelegate>

namespace halvorin::detail {
namespace {

// QString::fromStdString reads the bytes as UTF-8, so non-ASCII user names and paths come through
// intact.
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// Draws the COMMAND cell: the concise command, and under it the working folder in the small tertiary style.
class CommandDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The base item is drawn first with its text cleared, so the style still paints the
    // background, alternating colour and state, and the text is then painted here in two fonts.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem background = option;
        initStyleOption(&background, index);
        background.text.clear();
        option.widget->style()->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);
        const QString folder = index.data(ProcessTableModel::kWorkingDirectoryRole).toString();
        // Four pixels of padding on the left and on the right.
        const QRect area = option.rect.adjusted(4, 0, -4, 0);
        const QFont main = TextStyles::font(TextStyle::body);
        const QFont small = TextStyles::font(TextStyle::caption2);
        const QFontMetrics mainMetrics(main);
        const QFontMetrics smallMetrics(small);
        const int mainLine = int(TextStyles::lineHeight(main));
        const int smallLine = int(TextStyles::lineHeight(small));
        // The two lines and a 2 pixel gap are centred as one block, and without a folder only the
        // command line counts. Example: with line heights of 20 and 14 in a 34 pixel row, total is
        // 36 and y is top + (34 - 36) / 2, that is top - 1.
        const int total = mainLine + (folder.isEmpty() ? 0 : 2 + smallLine);
        int y = area.top() + (area.height() - total) / 2;
        // Saving and restoring keeps the font and pen changes below from reaching other cells
        // painted with the same painter.
        painter->save();
        painter->setFont(main);
        painter->setPen(TextStyles::primary(option.palette));
        // Each line is elided on the right to the padded width, so a long command ends in an
        // ellipsis instead of running past the cell.
        painter->drawText(QRect(area.left(), y, area.width(), mainLine), Qt::AlignLeft | Qt::AlignVCenter,
                          mainMetrics.elidedText(index.data().toString(), Qt::ElideRight, area.width()));
        if (!folder.isEmpty()) {
            y += mainLine + 2;
            painter->setFont(small);
            painter->setPen(TextStyles::tertiary(option.palette));
            painter->drawText(QRect(area.left(), y, area.width(), smallLine), Qt::AlignLeft | Qt::AlignVCenter,
                              smallMetrics.elidedText(folder, Qt::ElideRight, area.width()));
        }
        painter->restore();
    }
};

} // namespace

// Equal vectors skip the reset, so an unchanged process list causes no model reset in the view.
void ProcessTableModel::setProcesses(std::vector<GPUProcessRecord> processes) {
    if (processes == m_processes) {
        return;
    }
    beginResetModel();
    m_processes = std::move(processes);
    endResetModel();
}

// The table is flat: only the invisible root has rows, and any valid parent has none.
int ProcessTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_processes.size());
}

int ProcessTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(kColumnCount);
}

QVariant ProcessTableModel::data(const QModelIndex& index, int role) const {
    // Rows past the end of the vector yield an empty value instead of reading out of range.
    if (!index.isValid() || index.row() >= int(m_processes.size())) {
        return {};
    }
    const GPUProcessRecord& process = m_processes[std::size_t(index.row())];
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case gpuColumn:
            return QString::number(process.gpuIndex);
        case pidColumn:
            return QString::number(process.pid);
        case userColumn:
            // A process without a known user shows an em dash.
            return process.user ? qs(*process.user) : QStringLiteral("—");
        case vramColumn:
            return qs(DisplayFormat::memory(process.usedMemoryMiB));
        case timeColumn:
            return qs(DisplayFormat::duration(process.elapsedSeconds));
        case commandColumn:
            return qs(conciseCommand(process));
        default:
            return {};
        }
    }
    // The tooltip and working-folder roles answer only for the COMMAND column; other columns get
    // an empty value.
    if (role == Qt::ToolTipRole && index.column() == commandColumn) {
        return plainToolTip(qs(commandTooltip(process)));
    }
    if (role == kWorkingDirectoryRole && index.column() == commandColumn) {
        return process.workingDirectory ? qs(*process.workingDirectory) : QString();
    }
    // Every cell in every column uses the body font.
    if (role == Qt::FontRole) {
        return TextStyles::font(TextStyle::body);
    }
    return {};
}

QVariant ProcessTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return {};
    }
    // The names follow the Column enum's order, so the section indexes them directly, and the
    // range check keeps other sections from reading past the six entries.
    static const char* const kHeaders[] = {"GPU", "PID", "USER", "VRAM", "TIME", "COMMAND"};
    return section >= 0 && section < int(kColumnCount) ? QString::fromLatin1(kHeaders[section]) : QVariant();
}

ProcessTable::ProcessTable(QWidget* parent)
    : QTableView(parent) {
    // m_model is a member, so it lives exactly as long as the view.
    setModel(&m_model);
    setSortingEnabled(false);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    setAlternatingRowColors(true);
    setShowGrid(false);
    setWordWrap(false);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalHeader()->hide();
    // Rows have a fixed 34 pixel height, which is the room the delegate centres its two lines in.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(34);
    QHeaderView* header = horizontalHeader();
    header->setSectionsClickable(false);
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setFont(TextStyles::font(TextStyle::caption, QFont::DemiBold));
    header->setMinimumSectionSize(42);
    // Widths of GPU, PID, USER, VRAM and TIME in enum order; these five stay fixed, and COMMAND
    // then stretches over the rest.
    const int widths[] = {42, 78, 90, 90, 80};
    for (int column = 0; column < 5; ++column) {
        header->setSectionResizeMode(column, QHeaderView::Fixed);
        header->resizeSection(column, widths[column]);
    }
    header->setSectionResizeMode(ProcessTableModel::commandColumn, QHeaderView::Stretch);
    // The delegate is parented to the view and replaces the default painting for the COMMAND
    // column only.
    setItemDelegateForColumn(ProcessTableModel::commandColumn, new CommandDelegate(this));
}

// The model's equality check decides whether anything changes.
void ProcessTable::setProcesses(std::vector<GPUProcessRecord> processes) {
    m_model.setProcesses(std::move(processes));
}

} // namespace halvorin::detail
