#pragma once

#include "DisplayPreferences.h"
#include "core/Model.h"
#include "core/ProcessGrouping.h"

#include <QLocale>
#include <QWidget>

#include <map>
#include <set>
#include <string>
#include <vector>

class QLineEdit;
class QVBoxLayout;

namespace halvorin {
class DisclosureButton;
class EmptyStateWidget;
class SegmentedPicker;
class TextLine;
} // namespace halvorin

namespace halvorin::detail {

class ProcessTable;
class SectionTitle;
class Divider;

// One job of the process list: its title line and representative command; expanded, a table of its processes.
class ProcessGroupRow final : public QWidget {
    Q_OBJECT

public:
    explicit ProcessGroupRow(QWidget* parent = nullptr);
    void setGroup(const GPUProcessGroup& group);
    void setExpanded(bool expanded);
    bool isExpanded() const { return m_expanded; }
    // Null until the row is first expanded.
    ProcessTable* table() const { return m_table; }

signals:
    void expansionRequested(bool expanded);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void fillTable();

    std::vector<GPUProcessRecord> m_processes;
    bool m_expanded = false;
    QWidget* m_header;
    DisclosureButton* m_expandButton;
    TextLine* m_title;
    TextLine* m_count;
    TextLine* m_meta;
    TextLine* m_command;
    QWidget* m_content;
    ProcessTable* m_table = nullptr;
};

// The jobs as expandable rows. The expanded ids are kept by the list, also for jobs that have ended, so a job
// whose key returns is shown expanded again.
class ProcessGroupList final : public QWidget {
    Q_OBJECT

public:
    explicit ProcessGroupList(QWidget* parent = nullptr);
    void setGroups(const std::vector<GPUProcessGroup>& groups);
    bool isExpanded(const std::string& groupID) const { return m_expandedGroups.count(groupID) > 0; }
    void setExpanded(const std::string& groupID, bool expanded);

private:
    QVBoxLayout* m_layout;
    std::set<std::string> m_expandedGroups;
    std::map<std::string, ProcessGroupRow*> m_rows;
};

// "GPU 작업": the snapshot's processes, grouped into jobs or as one table, narrowed by the search text. The search
// text belongs to this section and survives every new snapshot.
class ProcessSection final : public QWidget {
    Q_OBJECT

public:
    explicit ProcessSection(QWidget* parent = nullptr);

    void setInputs(const std::vector<GPUProcessRecord>& processes, ProcessDisplayMode mode);
    QString searchText() const;

signals:
    // The user picked a display mode.
    void displayModeActivated(ProcessDisplayMode mode);

private:
    void refresh();

    std::vector<GPUProcessRecord> m_processes;
    ProcessDisplayMode m_mode = ProcessDisplayMode::grouped;
    SectionTitle* m_title;
    TextLine* m_processCount;
    SegmentedPicker* m_modePicker;
    QLineEdit* m_search;
    EmptyStateWidget* m_noProcesses;
    EmptyStateWidget* m_noResults;
    ProcessGroupList* m_groups;
    ProcessTable* m_table;
};

} // namespace halvorin::detail
