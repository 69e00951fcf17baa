#pragma once

#include "core/Model.h"
#include "core/ProcessGrouping.h"

#include <QWidget>

#include <map>
#include <string>
#include <vector>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace halvorin {
class DisclosureButton;
class SelectableLine;
class TextLine;
} // namespace halvorin

namespace halvorin::detail {

class Divider;

// One process: task name and memory, the concise command, the full command behind a disclosure (regular size only),
// pid, user and age, and the working folder. The three command and folder texts can be selected and copied.
class GPUJobRow final : public QWidget {
    Q_OBJECT

public:
    GPUJobRow(bool compact, QWidget* parent = nullptr);
    void setProcess(const GPUProcessRecord& process);
    bool isShowingFullCommand() const { return m_showingFullCommand; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyFullCommandColor();
    void setShowingFullCommand(bool showing);

    bool m_compact;
    bool m_showingFullCommand = false;
    TextLine* m_title;
    TextLine* m_memory;
    SelectableLine* m_command;
    DisclosureButton* m_fullCommandButton;
    QLabel* m_fullCommand;
    TextLine* m_pid;
    TextLine* m_user;
    TextLine* m_age;
    QWidget* m_folderRow;
    SelectableLine* m_folder;
};

// One job of several processes: title, count and total memory, the representative's command, its GPUs and longest
// age; expanding shows a compact row per process.
class GPUJobGroupRow final : public QWidget {
    Q_OBJECT

public:
    explicit GPUJobGroupRow(QWidget* parent = nullptr);
    void setGroup(const GPUProcessGroup& group);
    bool isExpanded() const { return m_expanded; }
    void setExpanded(bool expanded);

private:
    void rebuildContent();

    GPUProcessGroup m_group{"", "", {}};
    bool m_expanded = false;
    DisclosureButton* m_expandButton;
    TextLine* m_title;
    TextLine* m_count;
    TextLine* m_memory;
    TextLine* m_command;
    TextLine* m_meta;
    QWidget* m_content;
    QVBoxLayout* m_contentLayout;
    std::map<std::string, GPUJobRow*> m_rows; // by process id
};

// What runs on one GPU: its processes merged into jobs, in a list of fixed height. Rows are kept by job id (and
// nested rows by process id) across updates, so their disclosures stay as they were.
class GPUJobsPopover final : public QWidget {
    Q_OBJECT

public:
    GPUJobsPopover(bool compact, QWidget* parent = nullptr);

    void setInputs(const GPUDevice& gpu, const std::vector<GPUProcessRecord>& processes);
    const std::string& gpuUUID() const { return m_gpuUUID; }
    // The list's height; 0 while the empty state shows.
    int listHeight() const;

private:
    struct Entry {
        QWidget* row = nullptr;
        bool grouped = false;
    };

    bool m_compact;
    std::string m_gpuUUID;
    TextLine* m_index;
    TextLine* m_count;
    QWidget* m_empty;
    QScrollArea* m_scroll;
    QVBoxLayout* m_listLayout;
    std::map<std::string, Entry> m_entries; // by job id
    std::vector<Divider*> m_dividers;
};

} // namespace halvorin::detail
