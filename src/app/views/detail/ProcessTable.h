#pragma once

#include "core/Model.h"

#include <QAbstractTableModel>
#include <QTableView>

#include <vector>

namespace halvorin::detail {

// GPU, PID, USER, VRAM, TIME and COMMAND (the concise command over the working folder) of processes in the order
// given; the full command, or the process name, as the COMMAND cell's tooltip.
class ProcessTableModel final : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { gpuColumn, pidColumn, userColumn, vramColumn, timeColumn, commandColumn, kColumnCount };
    // The COMMAND cell's second line, the working folder.
    static constexpr int kWorkingDirectoryRole = Qt::UserRole + 1;

    using QAbstractTableModel::QAbstractTableModel;

    void setProcesses(std::vector<GPUProcessRecord> processes);
    const std::vector<GPUProcessRecord>& processes() const { return m_processes; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::vector<GPUProcessRecord> m_processes;
};

// The table: no sorting, no selection, alternating rows, fixed column widths with COMMAND taking the rest.
class ProcessTable final : public QTableView {
    Q_OBJECT

public:
    explicit ProcessTable(QWidget* parent = nullptr);
    void setProcesses(std::vector<GPUProcessRecord> processes);
    ProcessTableModel& tableModel() { return m_model; }

private:
    ProcessTableModel m_model;
};

} // namespace halvorin::detail
