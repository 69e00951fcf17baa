/*
 * Builds the jobs popover for one GPU and the two kinds of row it lists. setInputs merges the
 * GPU's processes into jobs with GPUProcessGrouping. A job of one process shows as a GPUJobRow; a
 * job of several shows as a GPUJobGroupRow, whose expansion holds compact GPUJobRows. Both levels
 * cache rows in maps keyed by job or process id and only detach them from their layouts on each
 * update, so a reused row keeps its disclosure state, while dividers are rebuilt every time. Rows
 * whose id is gone from an update are deleted at the end of that pass.
 */
#include "views/detail/GPUJobsPopover.h"

#include "design/AppPalette.h"
#include "design/DisclosureButton.h"
#include "design/DisplayFormat.h"
#include "design/SelectableLine.h"
#include "design/TextLine.h"
#include "design/TextStyles.h"
#include "views/detail/DetailRules.h"
#include "views/detail/DetailWidgets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include <set>

namespace halvorin::detail {
namespace {

// QString::fromStdString reads the bytes as UTF-8.
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// A bare horizontal row with no margins, so nesting it adds only the given spacing between items.
QHBoxLayout* row(int spacing) {
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// Removes every item from a layout without deleting its widgets.
void takeAll(QVBoxLayout* layout) {
    // takeAt(0) returns null once nothing is left, which ends the loop. Spacers and stretches go
    // with their wrappers, while the widgets stay children of their parent so callers can re-add
    // them or delete them separately.
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item;
    }
}

} // namespace

// m_compact is fixed here and later decides, through showsFullCommand, whether the full-command
// disclosure is offered; GPUJobGroupRow builds its nested rows with compact set to true.
GPUJobRow::GPUJobRow(bool compact, QWidget* parent)
    : QWidget(parent)
    , m_compact(compact)
    , m_title(new TextLine(TextStyles::font(TextStyle::subheadline, QFont::DemiBold), TextTone::primary, this))
    , m_memory(new TextLine(TextStyles::font(TextStyle::caption), TextTone::secondary, this))
    , m_command(new SelectableLine(TextStyles::monospaced(TextStyle::caption), TextTone::secondary, this))
    , m_fullCommandButton(new DisclosureButton(QStringLiteral("전체 명령"), this))
    , m_fullCommand(new QLabel(this))
    , m_pid(new TextLine(TextStyles::font(TextStyle::caption2), TextTone::tertiary, this))
    , m_user(new TextLine(TextStyles::font(TextStyle::caption2), TextTone::tertiary, this))
    , m_age(new TextLine(TextStyles::font(TextStyle::caption2), TextTone::tertiary, this))
    , m_folderRow(new QWidget(this))
    , m_folder(new SelectableLine(TextStyles::monospaced(TextStyle::caption2), TextTone::tertiary, m_folderRow)) {
    auto* column = new QVBoxLayout(this);
    // The 10 px above and below separate rows, because the list layouts that hold them use zero
    // spacing and put dividers in between.
    column->setContentsMargins(0, 10, 0, 10);
    column->setSpacing(6);

    auto* title = row(8);
    title->addWidget(new SymbolView("terminal", TextStyles::pixelSize(TextStyle::caption), Tint::teal, this));
    m_title->setObjectName("jobTitle");
    // Stretch factor 1 lets the title take the spare width, so the memory text stays pinned to the
    // right edge.
    title->addWidget(m_title, 1);
    title->addSpacing(10);
    m_memory->setObjectName("jobMemory");
    title->addWidget(m_memory);
    column->addLayout(title);

    m_command->setObjectName("jobCommand");
    column->addWidget(m_command);

    m_fullCommandButton->setObjectName("fullCommandButton");
    m_fullCommandButton->setFont(TextStyles::font(TextStyle::caption2));
    column->addWidget(m_fullCommandButton, 0, Qt::AlignLeft);
    m_fullCommand->setObjectName("fullCommand");
    m_fullCommand->setFont(TextStyles::monospaced(TextStyle::caption2));
    // Plain text keeps characters such as < or & in a command from being read as rich-text markup.
    m_fullCommand->setTextFormat(Qt::PlainText);
    m_fullCommand->setWordWrap(true);
    m_fullCommand->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_fullCommand->setContentsMargins(0, 3, 0, 0);
    // Hidden until the disclosure is opened; after that, setProcess and setShowingFullCommand
    // decide its visibility.
    m_fullCommand->hide();
    // The label gets its own palette in the secondary tone; changeEvent recomputes it when the
    // palette changes.
    applyFullCommandColor();
    column->addWidget(m_fullCommand);
    // clicked(bool) carries the button's checked state, which becomes the new disclosure state.
    connect(m_fullCommandButton, &QAbstractButton::clicked, this, &GPUJobRow::setShowingFullCommand);

    auto* meta = row(6);
    m_pid->setObjectName("jobPID");
    m_user->setObjectName("jobUser");
    m_age->setObjectName("jobAge");
    // A middle dot goes before every part except the pid, giving pid · user · age.
    for (TextLine* part : {m_pid, m_user, m_age}) {
        if (part != m_pid) {
            auto* dot = new TextLine(TextStyles::font(TextStyle::caption2), TextTone::tertiary, this);
            dot->setText(QStringLiteral("·"));
            meta->addWidget(dot);
        }
        meta->addWidget(part);
    }
    // The trailing stretch keeps the three parts packed to the left.
    meta->addStretch(1);
    column->addLayout(meta);

    auto* folder = row(4);
    m_folderRow->setLayout(folder);
    folder->addWidget(
        new SymbolView("folder", TextStyles::pixelSize(TextStyle::caption2), Tint::secondary, m_folderRow));
    m_folder->setObjectName("jobFolder");
    folder->addWidget(m_folder, 1);
    column->addWidget(m_folderRow);
}

void GPUJobRow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Only a palette change matters: the label's colour was computed from the old palette and
    // would otherwise keep it.
    if (event->type() == QEvent::PaletteChange) {
        applyFullCommandColor();
    }
}

void GPUJobRow::applyFullCommandColor() {
    // Copies the row's current palette and replaces only WindowText, the role a QLabel draws its
    // text with, with the secondary tone taken from that same palette.
    QPalette colors = palette();
    colors.setColor(QPalette::WindowText, TextStyles::secondary(palette()));
    m_fullCommand->setPalette(colors);
}

void GPUJobRow::setProcess(const GPUProcessRecord& process) {
    // Embedding the process id in the object name makes each row findable by name, as "jobRow:"
    // followed by the id.
    setObjectName(qs("jobRow:" + process.id()));
    m_title->setText(qs(displayTaskName(process)));
    m_memory->setText(qs(DisplayFormat::memory(process.usedMemoryMiB)));
    m_command->setText(qs(conciseCommand(process)));
    m_command->setToolTip(plainToolTip(qs(commandTooltip(process))));
    // The offer depends on the process and the compact flag. m_showingFullCommand is left
    // untouched, so a reused row keeps an open disclosure open across updates, and the text shows
    // only while the disclosure is offered.
    const bool offersFullCommand = showsFullCommand(process, m_compact);
    m_fullCommandButton->setVisible(offersFullCommand);
    // The text is refreshed even while hidden, so opening the disclosure shows the current
    // command; with no command the label is cleared.
    m_fullCommand->setText(process.command ? qs(*process.command) : QString());
    m_fullCommand->setVisible(offersFullCommand && m_showingFullCommand);
    // processMetaTexts yields the pid, user and age texts in that order.
    const auto meta = processMetaTexts(process);
    m_pid->setText(qs(meta[0]));
    m_user->setText(qs(meta[1]));
    m_age->setText(qs(meta[2]));
    // Without a working directory, the whole folder row, icon included, is hidden.
    m_folderRow->setVisible(process.workingDirectory.has_value());
    m_folder->setText(process.workingDirectory ? qs(*process.workingDirectory) : QString());
    m_folder->setToolTip(plainToolTip(m_folder->text()));
}

void GPUJobRow::setShowingFullCommand(bool showing) {
    m_showingFullCommand = showing;
    m_fullCommandButton->setChecked(showing);
    // The text appears only while the button itself is visible, so a row that does not offer the
    // full command shows nothing when toggled.
    m_fullCommand->setVisible(showing && m_fullCommandButton->isVisible());
}

GPUJobGroupRow::GPUJobGroupRow(QWidget* parent)
    : QWidget(parent)
    , m_expandButton(new DisclosureButton(QString(), this))
    , m_title(new TextLine(TextStyles::font(TextStyle::subheadline, QFont::DemiBold), TextTone::primary, this))
    , m_count(new TextLine(TextStyles::font(TextStyle::caption), TextTone::secondary, this))
    , m_memory(new TextLine(TextStyles::font(TextStyle::caption), TextTone::secondary, this))
    , m_command(new TextLine(TextStyles::monospaced(TextStyle::caption), TextTone::secondary, this))
    , m_meta(new TextLine(TextStyles::font(TextStyle::caption2), TextTone::tertiary, this))
    , m_content(new QWidget(this))
    , m_contentLayout(new QVBoxLayout(m_content)) {
    // A header line on top and the content widget beneath it; m_contentLayout was already
    // installed on m_content in the initialiser list, so rebuildContent fills it directly.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* label = row(4);
    m_expandButton->setObjectName("expandButton");
    // Top alignment keeps the disclosure level with the title line while the column beside it
    // grows to three lines.
    label->addWidget(m_expandButton, 0, Qt::AlignTop);
    label->setContentsMargins(0, 10, 0, 10);
    auto* column = new QVBoxLayout;
    column->setSpacing(6);
    auto* title = row(8);
    m_title->setObjectName("groupTitle");
    m_count->setObjectName("groupCount");
    m_memory->setObjectName("groupMemory");
    title->addWidget(m_title);
    title->addWidget(m_count);
    title->addStretch(1);
    title->addWidget(m_memory);
    column->addLayout(title);
    m_command->setObjectName("groupCommand");
    m_meta->setObjectName("groupMeta");
    column->addWidget(m_command);
    column->addWidget(m_meta);
    label->addLayout(column, 1);
    outer->addLayout(label);
    // Nested rows are indented 12 px, so they read as children of the group header.
    m_contentLayout->setContentsMargins(12, 0, 0, 0);
    m_contentLayout->setSpacing(0);
    m_content->hide();
    outer->addWidget(m_content);
    // The button's checked state drives expansion directly; this row keeps its own expansion
    // state.
    connect(m_expandButton, &QAbstractButton::clicked, this, &GPUJobGroupRow::setExpanded);
}

void GPUJobGroupRow::setGroup(const GPUProcessGroup& group) {
    // Kept as a copy, because rebuildContent works from m_group rather than from the argument.
    m_group = group;
    setObjectName(qs("jobGroupRow:" + group.id()));
    m_title->setText(qs(group.title()));
    // The number is followed by a counter suffix, so 3 processes give "3개".
    m_count->setText(QString::number(group.processCount()) + QStringLiteral("개"));
    m_memory->setText(qs(DisplayFormat::memory(group.totalMemoryMiB())));
    // representative() may return null; the command line is then hidden and cleared instead of
    // dereferenced.
    const GPUProcessRecord* representative = group.representative();
    m_command->setVisible(representative != nullptr);
    m_command->setText(representative ? qs(conciseCommand(*representative)) : QString());
    // The meta line joins the group's GPU indices and its longest elapsed time with a middle dot.
    m_meta->setText(qs(gpuIndexList(group) + " · " + DisplayFormat::duration(group.longestElapsedSeconds())));
    rebuildContent();
}

void GPUJobGroupRow::setExpanded(bool expanded) {
    m_expanded = expanded;
    m_expandButton->setChecked(expanded);
    m_content->setVisible(expanded);
}

void GPUJobGroupRow::rebuildContent() {
    // Detaching first lets the loop re-add rows in the group's current order. Reused rows and old
    // dividers stay alive as children of m_content until they are sorted out below.
    takeAll(m_contentLayout);
    std::set<std::string> present;
    const auto& processes = m_group.processes();
    for (std::size_t i = 0; i < processes.size(); ++i) {
        const std::string id = processes[i].id();
        present.insert(id);
        // operator[] inserts a null pointer for a new id, and the reference is then filled with a
        // fresh compact row. A known id reuses its row, which keeps its full-command disclosure.
        GPUJobRow*& made = m_rows[id];
        if (!made) {
            made = new GPUJobRow(true, m_content);
        }
        made->setProcess(processes[i]);
        m_contentLayout->addWidget(made);
        // Dividers go only between rows: 3 processes give 3 rows and 2 dividers.
        if (i + 1 < processes.size()) {
            // Dividers carry no state; they are made afresh with the order.
            auto* divider = new Divider(0.35, Qt::Horizontal, m_content);
            divider->setObjectName("processDivider");
            m_contentLayout->addWidget(divider);
        }
    }
    // Rows whose process id no longer appears in the group are deleted and dropped from the map.
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        if (present.count(it->first) == 0) {
            delete it->second;
            it = m_rows.erase(it);
        } else {
            ++it;
        }
    }
    // Dividers made in this pass are in the layout, so any direct-child divider missing from it is
    // left over from an earlier pass and is deleted.
    for (Divider* stale : m_content->findChildren<Divider*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (m_contentLayout->indexOf(stale) < 0) {
            delete stale;
        }
    }
}

GPUJobsPopover::GPUJobsPopover(bool compact, QWidget* parent)
    : QWidget(parent)
    , m_compact(compact)
    , m_index(new TextLine(TextStyles::font(TextStyle::headline), TextTone::primary, this))
    , m_count(new TextLine(TextStyles::font(TextStyle::caption), TextTone::secondary, this))
    , m_empty(new QWidget(this))
    , m_scroll(new QScrollArea(this))
    , m_listLayout(nullptr) {
    setObjectName("gpuJobsPopover");
    // The width is fixed by jobsPopoverWidth for the chosen size; m_listLayout stays null until
    // the list widget is made below.
    setFixedWidth(int(jobsPopoverWidth(compact)));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(14);
    auto* header = row(8);
    m_index->setObjectName("popoverGPU");
    m_count->setObjectName("popoverCount");
    auto* title = new TextLine(TextStyles::font(TextStyle::headline), TextTone::primary, this);
    title->setText(QStringLiteral("실행 중인 작업"));
    header->addWidget(m_index);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(m_count);
    column->addLayout(header);
    // The divider under the header separates it from either the empty state or the list.
    column->addWidget(new Divider(0.55, Qt::Horizontal, this));

    m_empty->setObjectName("jobsEmpty");
    // The minimum height keeps the empty state from collapsing, and the stretches above and below
    // centre the icon and texts vertically.
    m_empty->setMinimumHeight(110);
    auto* empty = new QVBoxLayout(m_empty);
    empty->setSpacing(8);
    empty->addStretch(1);
    empty->addWidget(new SymbolView("moon.stars", TextStyles::pixelSize(TextStyle::title2), Tint::blue, m_empty), 0,
                     Qt::AlignHCenter);
    auto* emptyTitle = new TextLine(TextStyles::font(TextStyle::subheadline, QFont::Medium), TextTone::primary, this);
    emptyTitle->setText(QStringLiteral("현재 실행 중인 작업이 없습니다"));
    auto* emptyText = new TextLine(TextStyles::font(TextStyle::caption), TextTone::secondary, this);
    emptyText->setText(QStringLiteral("새 compute process가 감지되면 여기에 표시됩니다."));
    empty->addWidget(emptyTitle, 0, Qt::AlignHCenter);
    empty->addWidget(emptyText, 0, Qt::AlignHCenter);
    empty->addStretch(1);
    column->addWidget(m_empty);

    m_scroll->setObjectName("jobsList");
    m_scroll->setFrameShape(QFrame::NoFrame);
    // Resizable content is laid out to the viewport's width, and with the horizontal bar off, rows
    // never scroll sideways.
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Created without a parent; setWidget hands it to the scroll area, which owns it from then on.
    auto* list = new QWidget;
    m_listLayout = new QVBoxLayout(list);
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    m_listLayout->setSpacing(0);
    m_scroll->setWidget(list);
    // The scroll area fills its widget's background; the popover's own surface shows through instead.
    list->setAutoFillBackground(false);
    m_scroll->viewport()->setAutoFillBackground(false);
    column->addWidget(m_scroll);
}

int GPUJobsPopover::listHeight() const {
    // isVisibleTo(this) judges visibility relative to the popover, so the answer holds even before
    // the popover itself is shown.
    return m_scroll->isVisibleTo(this) ? m_scroll->height() : 0;
}

void GPUJobsPopover::setInputs(const GPUDevice& gpu, const std::vector<GPUProcessRecord>& processes) {
    // The uuid is kept so callers can tell, through gpuUUID(), which GPU this popover describes.
    m_gpuUUID = gpu.uuid;
    m_index->setText(QStringLiteral("GPU %1").arg(gpu.index));
    // The count is of processes, not jobs: two processes merged into one job still read "2개".
    m_count->setText(QString::number(processes.size()) + QStringLiteral("개"));
    // Exactly one of the empty state and the list is visible.
    m_empty->setVisible(processes.empty());
    m_scroll->setVisible(!processes.empty());
    const auto jobs = GPUProcessGrouping::groups(processes);
    // The height comes from the job count, not from the rows' real heights, and it is set even for
    // zero jobs while the list is hidden.
    m_scroll->setFixedHeight(int(jobListHeight(jobs.size(), m_compact)));

    QWidget* list = m_scroll->widget();
    // Rows are detached but kept, while the dividers tracked in m_dividers are deleted outright
    // and recreated in the loop.
    takeAll(m_listLayout);
    for (Divider* divider : m_dividers) {
        delete divider;
    }
    m_dividers.clear();
    std::set<std::string> present;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const GPUProcessGroup& job = jobs[i];
        present.insert(job.id());
        // A job of exactly one process shows as a plain row; any other count gets a group row.
        const bool grouped = job.processCount() != 1;
        Entry& entry = m_entries[job.id()];
        // When a job changes kind, for example when a single process gains a sibling, the cached
        // row is of the wrong class and is replaced, losing its disclosure state. The static_casts
        // below rely on entry.grouped matching the row's class.
        if (entry.row && entry.grouped != grouped) {
            delete entry.row;
            entry.row = nullptr;
        }
        if (!entry.row) {
            entry.grouped = grouped;
            entry.row = grouped ? static_cast<QWidget*>(new GPUJobGroupRow(list))
                                : static_cast<QWidget*>(new GPUJobRow(m_compact, list));
        }
        if (grouped) {
            static_cast<GPUJobGroupRow*>(entry.row)->setGroup(job);
        } else {
            // This branch is taken only when processCount() is 1, and that one process is shown.
            static_cast<GPUJobRow*>(entry.row)->setProcess(job.processes().front());
        }
        m_listLayout->addWidget(entry.row);
        if (i + 1 < jobs.size()) {
            auto* divider = new Divider(0.45, Qt::Horizontal, list);
            divider->setObjectName("jobDivider");
            m_dividers.push_back(divider);
            m_listLayout->addWidget(divider);
        }
    }
    // The trailing stretch keeps rows at the top when together they are shorter than the fixed
    // list height.
    m_listLayout->addStretch(1);
    // Jobs absent from this update lose their rows; the ids still present were collected above.
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (present.count(it->first) == 0) {
            delete it->second.row;
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace halvorin::detail
