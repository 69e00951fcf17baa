/*
 * Builds the process section of the detail view: a header with a count, a grouped/raw picker and a
 * search field, above four content widgets of which refresh shows exactly one. setInputs stores
 * the processes and the mode, then calls refresh, which also reruns on each search edit. refresh
 * filters the processes by the search text and either merges them into groups for ProcessGroupList
 * or hands them as they are to a ProcessTable. ProcessGroupList caches one ProcessGroupRow per
 * group id and remembers which ids are expanded. Each row builds its own table only on first
 * expansion.
 */
#include "views/detail/ProcessSection.h"

#include "design/AppPalette.h"
#include "design/DisclosureButton.h"
#include "design/DisplayFormat.h"
#include "design/EmptyStateWidget.h"
#include "design/SegmentedPicker.h"
#include "design/TextLine.h"
#include "design/TextStyles.h"
#include "views/detail/DetailRules.h"
#include "views/detail/DetailWidgets.h"
#include "views/detail/ProcessTable.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace halvorin::detail {
namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// The search field: a magnifying glass and a borderless field, underlined.
class SearchField final : public QWidget {
public:
    // Takes a line edit made elsewhere and reparents it here, so the section keeps its pointer
    // while this widget owns it.
    SearchField(QLineEdit* edit, QWidget* parent)
        : QWidget(parent) {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(10, 5, 10, 5);
        layout->setSpacing(7);
        layout->addWidget(new SymbolView("magnifyingglass", 13, Tint::secondary, this));
        edit->setParent(this);
        edit->setFrame(false);
        edit->setFixedWidth(210);
        edit->setPlaceholderText(QStringLiteral("PID, 사용자, 명령 검색"));
        // Turns off the macOS focus ring; the painted underline marks the field instead.
        edit->setAttribute(Qt::WA_MacShowFocusRect, false);
        QPalette palette = edit->palette();
        // A transparent Base removes the field's own background, so only the underline outlines
        // it.
        palette.setColor(QPalette::Base, Qt::transparent);
        edit->setPalette(palette);
        layout->addWidget(edit);
    }

protected:
    // Paints only a 1 px line along the bottom edge, in the secondary text colour at 30% opacity;
    // the magnifier and the field are child widgets that draw themselves.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRectF(0, height() - 1, width(), 1), withOpacity(TextStyles::secondary(palette()), 0.3));
    }
};

} // namespace

ProcessGroupRow::ProcessGroupRow(QWidget* parent)
    : QWidget(parent)
    , m_header(new QWidget(this))
    , m_expandButton(new DisclosureButton(QString(), m_header))
    , m_title(new TextLine(TextStyles::font(TextStyle::subheadline, QFont::DemiBold), TextTone::secondary, m_header))
    , m_count(new TextLine(TextStyles::font(TextStyle::caption), TextTone::secondary, m_header))
    , m_meta(new TextLine(TextStyles::font(TextStyle::caption), TextTone::secondary, m_header))
    , m_command(new TextLine(TextStyles::monospaced(TextStyle::caption), TextTone::tertiary, m_header))
    , m_content(new QWidget(this)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* header = new QHBoxLayout(m_header);
    header->setContentsMargins(0, 9, 0, 9);
    header->setSpacing(6);
    m_expandButton->setObjectName("expandButton");
    header->addWidget(m_expandButton, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(5);
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    m_title->setObjectName("groupTitle");
    m_count->setObjectName("groupCount");
    m_meta->setObjectName("groupMeta");
    m_command->setObjectName("groupCommand");
    line->addWidget(m_title);
    line->addWidget(m_count);
    line->addStretch(1);
    line->addWidget(m_meta);
    column->addLayout(line);
    column->addWidget(m_command);
    header->addLayout(column, 1);
    outer->addWidget(m_header);
    auto* content = new QVBoxLayout(m_content);
    // The content is indented 16 px and starts 8 px below the header; it stays hidden until
    // setExpanded opens it.
    content->setContentsMargins(16, 8, 0, 0);
    m_content->hide();
    outer->addWidget(m_content);
    // Every row, the last included, ends with its own divider, so the list adds none between rows.
    outer->addWidget(new Divider(0.45, Qt::Horizontal, this));
    // The disclosure only requests the opposite state. The row changes when setExpanded is called,
    // which ProcessGroupList does after recording the id.
    connect(m_expandButton, &QAbstractButton::clicked, this, [this] { emit expansionRequested(!m_expanded); });
}

void ProcessGroupRow::setGroup(const GPUProcessGroup& group) {
    setObjectName(qs("processGroup:" + group.id()));
    m_title->setText(qs(group.title()));
    m_count->setText(QString::number(group.processCount()) + QStringLiteral("개"));
    // The meta line joins GPU indices, total memory and the longest elapsed time with middle dots.
    m_meta->setText(qs(gpuIndexList(group) + " · " + DisplayFormat::memory(group.totalMemoryMiB()) + " · " +
                       DisplayFormat::duration(group.longestElapsedSeconds())));
    const GPUProcessRecord* representative = group.representative();
    m_command->setVisible(representative != nullptr);
    m_command->setText(representative ? qs(conciseCommand(*representative)) : QString());
    m_command->setToolTip(representative ? plainToolTip(qs(commandTooltip(*representative))) : QString());
    // The processes are kept so a table built later can be filled from them; a table that already
    // exists is refilled now.
    m_processes = group.processes();
    if (m_table) {
        fillTable();
    }
}

void ProcessGroupRow::setExpanded(bool expanded) {
    m_expanded = expanded;
    m_expandButton->setChecked(expanded);
    if (expanded && !m_table) {
        // Built on first expansion: a list of many jobs holds tables only for the open ones.
        m_table = new ProcessTable(m_content);
        m_content->layout()->addWidget(m_table);
        fillTable();
    }
    // Collapsing hides the table but keeps it, so reopening shows it without building it again.
    m_content->setVisible(expanded);
}

void ProcessGroupRow::fillTable() {
    // The height is fixed from the process count through groupTableHeight, so an expanded group
    // takes a height matched to its rows.
    m_table->setFixedHeight(int(groupTableHeight(std::int64_t(m_processes.size()))));
    m_table->setProcesses(m_processes);
}

void ProcessGroupRow::mouseReleaseEvent(QMouseEvent* event) {
    // A left-button release inside the header also toggles. m_header is a direct child, so its
    // geometry is in this row's coordinates, and releases over the content are ignored.
    if (event->button() == Qt::LeftButton && m_header->geometry().contains(event->position().toPoint())) {
        emit expansionRequested(!m_expanded);
    }
}

ProcessGroupList::ProcessGroupList(QWidget* parent)
    : QWidget(parent)
    , m_layout(new QVBoxLayout(this)) {
    setObjectName("processGroupList");
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
}

void ProcessGroupList::setExpanded(const std::string& groupID, bool expanded) {
    // The id is remembered even when no row exists for it, so a group that returns, for example
    // after a search hides it and then shows it again, opens again.
    if (expanded) {
        m_expandedGroups.insert(groupID);
    } else {
        m_expandedGroups.erase(groupID);
    }
    if (const auto found = m_rows.find(groupID); found != m_rows.end()) {
        found->second->setExpanded(expanded);
    }
}

void ProcessGroupList::setGroups(const std::vector<GPUProcessGroup>& groups) {
    // Items are detached, not deleted, so the rows can be re-added in the new order.
    while (QLayoutItem* item = m_layout->takeAt(0)) {
        delete item;
    }
    std::map<std::string, ProcessGroupRow*> kept;
    for (const GPUProcessGroup& group : groups) {
        // Reused rows are moved out of m_rows, so whatever remains there after the loop belongs to
        // groups that are gone.
        auto found = m_rows.find(group.id());
        ProcessGroupRow* row = nullptr;
        if (found != m_rows.end()) {
            row = found->second;
            m_rows.erase(found);
        } else {
            row = new ProcessGroupRow(this);
            const std::string id = group.id();
            // The id is captured by value, so the connection keeps naming this group after the
            // loop variable is gone.
            connect(row, &ProcessGroupRow::expansionRequested, this,
                    [this, id](bool expanded) { setExpanded(id, expanded); });
        }
        row->setGroup(group);
        // Expansion comes from the remembered ids, so a new row for a known id opens at once and
        // builds its table.
        row->setExpanded(isExpanded(group.id()));
        m_layout->addWidget(row);
        kept.emplace(group.id(), row);
    }
    // The leftover rows are deleted, but their ids stay in m_expandedGroups.
    for (auto& [id, row] : m_rows) {
        delete row;
    }
    m_rows = std::move(kept);
}

ProcessSection::ProcessSection(QWidget* parent)
    : QWidget(parent)
    , m_title(new SectionTitle(QStringLiteral("GPU 작업"), this))
    , m_processCount(new TextLine(TextStyles::font(TextStyle::caption), TextTone::tertiary, this))
    , m_modePicker(new SegmentedPicker({QStringLiteral("그룹"), QStringLiteral("원본")}, 112, this))
    , m_search(new QLineEdit)
    , m_noProcesses(new EmptyStateWidget("checkmark.circle", AppPalette::green.qColor(), this))
    , m_noResults(new EmptyStateWidget("magnifyingglass", QColor(128, 128, 128), this))
    , m_groups(new ProcessGroupList(this))
    , m_table(new ProcessTable(this)) {
    setObjectName("processSection");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* header = new QHBoxLayout;
    m_title->setObjectName("processTitle");
    m_processCount->setObjectName("processCount");
    m_modePicker->setObjectName("processModePicker");
    m_search->setObjectName("processSearch");
    header->addWidget(m_title);
    header->addWidget(m_processCount);
    header->addStretch(1);
    header->addWidget(m_modePicker);
    // The search edit was created without a parent and becomes a child of this SearchField.
    header->addWidget(new SearchField(m_search, this));
    column->addLayout(header);
    m_noProcesses->setObjectName("noProcesses");
    m_noProcesses->setTitle(QStringLiteral("실행 중인 GPU 작업이 없습니다"));
    m_noProcesses->setText(QStringLiteral("compute-apps가 감지되면 여기에 표시됩니다."));
    m_noProcesses->setMinimumHeight(190);
    m_noResults->setObjectName("noSearchResults");
    m_noResults->setText(QStringLiteral("철자를 확인하거나 새로운 검색을 시도하세요."));
    m_noResults->setMinimumHeight(170);
    m_table->setObjectName("processTable");
    m_table->setMinimumHeight(280);
    m_table->setFixedHeight(360);
    // All four content widgets sit in the column, and refresh shows exactly one.
    for (QWidget* content : std::initializer_list<QWidget*>{m_noProcesses, m_noResults, m_groups, m_table}) {
        column->addWidget(content);
    }
    connect(m_modePicker, &SegmentedPicker::activated, this, [this](int index) {
        // Segment 1 stands for raw and 0 for grouped. The section only emits the choice; m_mode
        // changes only through setInputs.
        emit displayModeActivated(index == 1 ? ProcessDisplayMode::raw : ProcessDisplayMode::grouped);
    });
    // textEdited fires only on user edits, so refresh runs on each keystroke but not when the text
    // is set in code.
    connect(m_search, &QLineEdit::textEdited, this, [this] { refresh(); });
}

QString ProcessSection::searchText() const {
    return m_search->text();
}

void ProcessSection::setInputs(const std::vector<GPUProcessRecord>& processes, ProcessDisplayMode mode) {
    m_processes = processes;
    m_mode = mode;
    // The picker is set to match the given mode: segment 1 for raw, 0 for grouped.
    m_modePicker->setCurrentIndex(mode == ProcessDisplayMode::raw ? 1 : 0);
    refresh();
}

void ProcessSection::refresh() {
    const QString search = m_search->text();
    const QLocale locale;
    // The search text is read fresh on every call, and filtering uses the default QLocale.
    const auto filtered = filteredProcesses(m_processes, search, locale);
    const bool grouped = m_mode == ProcessDisplayMode::grouped;
    const auto groups = grouped ? GPUProcessGrouping::groups(filtered) : std::vector<GPUProcessGroup>{};
    // The title counts what is listed. Five processes in 2 jobs show 2 in grouped mode and 5 in
    // raw mode, while the side count, shown only in grouped mode, gives all 5 before filtering.
    m_title->setCount(grouped ? std::int64_t(groups.size()) : std::int64_t(filtered.size()));
    m_processCount->setVisible(grouped && !m_processes.empty());
    m_processCount->setText(QString::number(m_processes.size()) + QStringLiteral(" 프로세스"));
    const bool none = m_processes.empty();
    // none and noMatch exclude each other, and the last two visibilities split on the mode, so
    // exactly one content widget shows.
    const bool noMatch = !none && filtered.empty();
    m_noProcesses->setVisible(none);
    m_noResults->setVisible(noMatch);
    // The no-results title quotes the search text as typed.
    m_noResults->setTitle(QStringLiteral("‘%1’에 대한 결과 없음").arg(search));
    m_groups->setVisible(!none && !noMatch && grouped);
    m_table->setVisible(!none && !noMatch && !grouped);
    if (grouped) {
        // With no processes or no matches the group list is empty, so setGroups deletes every row
        // while the expanded ids are kept.
        m_groups->setGroups(groups);
    } else {
        m_table->setProcesses(filtered);
    }
}

} // namespace halvorin::detail
