/*
 * Keeps a scrolling list of ServerEditorRow widgets in step with the store's server list. Store
 * change signals request a refresh through m_refresh. refresh deletes rows whose id is gone,
 * creates rows for new ids, moves a row only when its index is wrong, and pushes each server and
 * its test state into its row. Rows report edits back through replaceServer, which writes the
 * edited server into a copy of the store's list and sets it. The rows never change themselves;
 * they only show what the store holds.
 */
#include "views/settings/ServersTab.h"

#include "DashboardStore.h"
#include "views/settings/FocusChain.h"
#include "views/settings/ServerEditorRow.h"
#include "views/settings/SettingsGlyphs.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <unordered_set>

namespace halvorin {

ServersTab::ServersTab(DashboardStore& store, QWidget* parent)
    : QWidget(parent)
    , m_store(store)
    , m_refresh(this, [this] { refresh(); }) {
    setObjectName("serversTab");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    auto* header = new QHBoxLayout();
    auto* title = new ToneLabel(QStringLiteral("GPU 서버"), Tone::primary, this);
    title->setFont(settingsFont(SettingsTextStyle::headline));
    auto* add = new ToneButton(QStringLiteral("추가"), Tone::primary, this);
    add->setObjectName("addServerButton");
    add->setIcon(settingsIcon(SettingsGlyph::plus, Tone::primary));
    add->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    connect(add, &QToolButton::clicked, this, [this] { m_store.addServer(); });
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(add);
    layout->addLayout(header);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("serverScroll");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget(scroll);
    m_rows = new QVBoxLayout(list);
    m_rows->setContentsMargins(0, 2, 0, 2);
    m_rows->setSpacing(10);
    // The trailing stretch keeps rows packed at the top. Rows are inserted at indexes 0 to n-1, so
    // the stretch always stays last.
    m_rows->addStretch(1);
    scroll->setWidget(list);
    scroll->viewport()->setAutoFillBackground(false);
    list->setAutoFillBackground(false);
    // No stop of its own: Tab goes to the rows' controls, and the list scrolls to the one that takes the focus.
    scroll->setFocusPolicy(Qt::NoFocus);
    keepFocusInView(*scroll);
    keepWheelOnPage(*scroll);
    layout->addWidget(scroll, 1);

    auto* footer = new QHBoxLayout();
    auto* reset = new ToneButton(QStringLiteral("기본 서버 복원"), Tone::primary, this);
    reset->setObjectName("resetServersButton");
    connect(reset, &QToolButton::clicked, this, [this] { m_store.resetServers(); });
    auto* hint = new ToneLabel(QStringLiteral("SSH 별칭 또는 user@hostname을 입력하세요."), Tone::secondary, this);
    hint->setFont(settingsFont(SettingsTextStyle::caption));
    footer->addWidget(reset);
    footer->addStretch(1);
    footer->addWidget(hint);
    layout->addLayout(footer);

    connect(&store, &DashboardStore::changed, this, [this] { m_refresh.request(); });
    // Fills the list once right away instead of waiting for the first store change.
    refresh();
}

// Test and delete capture only the id, so they act on whatever server holds that id when clicked.
// Edits carry the whole server and are matched by id in replaceServer. The row is created without
// a parent; inserting it into m_rows gives it the list widget as parent.
ServerEditorRow* ServersTab::makeRow(const ServerConfiguration& server) {
    const UUID id = server.id;
    ServerEditorRow::Actions actions;
    actions.onEdit = [this](const ServerConfiguration& edited) {
        replaceServer(edited);
    };
    actions.onTest = [this, id] {
        m_store.testConnection(id);
    };
    actions.onDelete = [this, id] {
        m_store.removeServer(id);
    };
    return new ServerEditorRow(server, std::move(actions));
}

// An edit for an id that is no longer in the store is dropped. Otherwise the full list, with that
// one entry replaced, is handed back to the store.
void ServersTab::replaceServer(const ServerConfiguration& edited) {
    std::vector<ServerConfiguration> servers = m_store.servers();
    const auto found = std::find_if(servers.begin(), servers.end(),
                                    [&](const ServerConfiguration& server) { return server.id == edited.id; });
    if (found == servers.end()) {
        return;
    }
    *found = edited;
    m_store.setServers(std::move(servers));
}

void ServersTab::refresh() {
    const auto& servers = m_store.servers();
    std::unordered_set<UUID> listed;
    for (const auto& server : servers) {
        listed.insert(server.id);
    }
    // A row whose id has left the store is pulled from the layout and hidden at once, but
    // destroyed with deleteLater. A row still on the call stack, such as one handling its own
    // delete click, is therefore not freed under itself.
    for (auto entry = m_rowsByID.begin(); entry != m_rowsByID.end();) {
        if (listed.count(entry->first) == 0) {
            entry->second->deleteLater();
            m_rows->removeWidget(entry->second);
            entry->second->hide();
            entry = m_rowsByID.erase(entry);
        } else {
            ++entry;
        }
    }
    const auto& tests = m_store.connectionTests();
    bool placed = false;
    for (std::size_t position = 0; position < servers.size(); ++position) {
        const auto& server = servers[position];
        // operator[] inserts a null entry for an unseen id, which makeRow then fills.
        auto& row = m_rowsByID[server.id];
        if (!row) {
            row = makeRow(server);
        }
        // Only a row out of place moves, so a focused field stays where it is.
        if (m_rows->indexOf(row) != int(position)) {
            m_rows->removeWidget(row);
            m_rows->insertWidget(int(position), row);
            placed = true;
        }
        // A server with no recorded test is shown as idle.
        const auto test = tests.find(server.id);
        row->showServer(server, test == tests.end() ? ConnectionTestState::idle() : test->second);
    }
    // A new row joins the window's focus chain at its end, and a moved row keeps its old place in it.
    if (placed) {
        chainFocusAsLaidOut(*this);
    }
}

// Returns nullptr for an id that has no row.
ServerEditorRow* ServersTab::row(const UUID& id) const {
    const auto found = m_rowsByID.find(id);
    return found == m_rowsByID.end() ? nullptr : found->second;
}

// Walks the layout from top to bottom. The stretch item has no widget and is skipped. Each row is
// found in the map by pointer, a linear search per row. Rows removed by refresh have already left
// the layout, so they never appear.
std::vector<UUID> ServersTab::shownOrder() const {
    std::vector<UUID> order;
    for (int index = 0; index < m_rows->count(); ++index) {
        if (auto* row = qobject_cast<ServerEditorRow*>(m_rows->itemAt(index)->widget())) {
            for (const auto& [id, shown] : m_rowsByID) {
                if (shown == row) {
                    order.push_back(id);
                }
            }
        }
    }
    return order;
}

} // namespace halvorin
