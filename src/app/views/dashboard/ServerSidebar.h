#pragma once

#include "core/Model.h"
#include "core/ServerRuntime.h"
#include "core/UUID.h"

#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QListView;

namespace halvorin {
class DashboardStore;
class TextLine;
} // namespace halvorin

namespace halvorin::dashboard {

class Dot;

// The sidebar's rows: every server of the list, enabled or not, with its runtime.
class ServerListModel final : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { secondLineRole = Qt::UserRole + 1, phaseRole, idRole };
    struct Row {
        ServerConfiguration server;
        std::shared_ptr<const ServerRuntime> runtime; // null: not seen yet
    };

    using QAbstractListModel::QAbstractListModel;
    // Changes only the rows that differ, or resets when the servers or their order changed.
    void setRows(std::vector<Row> rows);
    int rowOf(const UUID& id) const;
    UUID idAt(int row) const { return m_rows[std::size_t(row)].server.id; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<Row> m_rows;
};

// Paints a row: the status dot, the name and the GPU summary or the state.
class ServerRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The detailed layout's left column: the mark, the server list bound to the store's selection and a footer with
// the online count and the poll interval.
class ServerSidebar final : public QWidget {
    Q_OBJECT

public:
    explicit ServerSidebar(DashboardStore& store, QWidget* parent = nullptr);

    void refresh();
    QListView* list() const { return m_list; }
    ServerListModel& model() { return m_model; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DashboardStore& m_store;
    ServerListModel m_model;
    QListView* m_list;
    TextLine* m_footerCount;
    TextLine* m_footerInterval;
};

} // namespace halvorin::dashboard
