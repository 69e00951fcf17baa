#pragma once

#include "core/Model.h"
#include "core/UUID.h"
#include "views/settings/SettingsForm.h"

#include <unordered_map>
#include <vector>

class QVBoxLayout;

namespace halvorin {

class DashboardStore;
class ServerEditorRow;

// The server list: one editor row per server, kept by id so that open rows, focus and typed text survive every
// refresh; a header that adds a server and a footer that restores the defaults.
class ServersTab final : public QWidget {
    Q_OBJECT

public:
    explicit ServersTab(DashboardStore& store, QWidget* parent = nullptr);

    void refresh();
    ServerEditorRow* row(const UUID& id) const;
    // The row ids in the order shown.
    std::vector<UUID> shownOrder() const;

private:
    ServerEditorRow* makeRow(const ServerConfiguration& server);
    void replaceServer(const ServerConfiguration& edited);

    DashboardStore& m_store;
    RefreshCoalescer m_refresh;
    QVBoxLayout* m_rows = nullptr;
    std::unordered_map<UUID, ServerEditorRow*> m_rowsByID;
};

} // namespace halvorin
