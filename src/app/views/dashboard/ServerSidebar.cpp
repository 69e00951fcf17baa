/*
 * Builds the detailed layout's left column: a header with the mark and titles, a list view over
 * ServerListModel painted by ServerRowDelegate, and a footer. refresh() pairs each configured
 * server with its runtime from the store's monitoring state and hands the rows to the model. The
 * model either resets or signals only the rows that changed. refresh() then restores the store's
 * selected server in the view. Clicking a row sends the selection back to the store, so the store
 * stays the one source of the selection.
 */
#include "ServerSidebar.h"

#include "DashboardRules.h"
#include "DashboardStore.h"
#include "DashboardWidgets.h"
#include "design/AppPalette.h"
#include "design/HalvorinMark.h"
#include "design/StatusDot.h"
#include "design/TextLine.h"
#include "design/TextStyles.h"

#include <QHBoxLayout>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace halvorin::dashboard {

void ServerListModel::setRows(std::vector<Row> rows) {
    // Ids are compared in order, so a different size, an added or removed server, or a reordering
    // (old [A,B], new [B,A]) resets the whole model instead of patching rows.
    bool sameServers = rows.size() == m_rows.size();
    for (std::size_t i = 0; sameServers && i < rows.size(); ++i) {
        sameServers = rows[i].server.id == m_rows[i].server.id;
    }
    if (!sameServers) {
        beginResetModel();
        m_rows = std::move(rows);
        endResetModel();
        return;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Runtimes are shared_ptr values, so this compares pointer identity. A new snapshot object
        // counts as a change even if its contents are equal.
        if (rows[i].server == m_rows[i].server && rows[i].runtime == m_rows[i].runtime) {
            continue;
        }
        m_rows[i] = std::move(rows[i]);
        // Each changed row is announced alone, so the view repaints just that row and keeps its
        // selection and scroll position.
        emit dataChanged(index(int(i)), index(int(i)));
    }
}

int ServerListModel::rowOf(const UUID& id) const {
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].server.id == id) {
            return int(i);
        }
    }
    // -1 is the not-found value that refresh uses to clear the selection.
    return -1;
}

int ServerListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: only the invalid root has children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ServerListModel::data(const QModelIndex& index, int role) const {
    // Guards against stale indexes held by a view after the rows shrank.
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const Row& row = m_rows[std::size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return QString::fromStdString(row.server.displayName);
    case secondLineRole:
        return sidebarSecondLine(row.server, row.runtime.get());
    case phaseRole: {
        // A server that monitoring has not seen yet, or one that is disabled, reports idle
        // regardless of any runtime it still has.
        const ConnectionPhase phase = row.runtime ? row.runtime->phase : ConnectionPhase::idle;
        // The phase travels as an int inside the QVariant; paint casts it back to ConnectionPhase.
        return int(row.server.isEnabled ? phase : ConnectionPhase::idle);
    }
    case idRole:
        return QString::fromStdString(row.server.id.uuidString());
    default:
        return {};
    }
}

void ServerRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Each row is inset 8 px left and right and 1 px top and bottom, so adjacent selected
    // highlights draw as separate rounded shapes.
    const QRectF r = QRectF(option.rect).adjusted(8, 1, -8, -1);
    if (option.state & QStyle::State_Selected) {
        QColor fill = option.palette.color(QPalette::Highlight);
        fill.setAlphaF(0.22f);
        painter->setPen(Qt::NoPen);
        painter->setBrush(fill);
        painter->drawRoundedRect(r, 6, 6);
    }
    const auto phase = ConnectionPhase(index.data(ServerListModel::phaseRole).toInt());
    StatusDot::paint(*painter, QPointF(r.left() + 10, r.center().y()), StatusDot::color(phase, option.palette),
                     StatusDot::glowRadius(phase));
    // The dot is centred 10 px inside the inset rect; text starts half a diameter plus a 10 px gap
    // beyond that centre.
    const double textLeft = r.left() + 10 + StatusDot::kDiameter / 2 + 10;
    // 5 px top + 17 px name + 3 px gap + 14 px line = 39 px, inside the 44 px left of the 46 px
    // row after the 1 px insets.
    const QRectF nameRect(textLeft, r.top() + 5, r.right() - textLeft - 2, 17);
    const QRectF lineRect(textLeft, nameRect.bottom() + 3, nameRect.width(), 14);
    painter->setFont(TextStyles::font(TextStyle::subheadline, QFont::DemiBold));
    painter->setPen(TextStyles::primary(option.palette));
    painter->drawText(
        nameRect, Qt::AlignLeft | Qt::AlignVCenter,
        painter->fontMetrics().elidedText(index.data().toString(), Qt::ElideRight, int(nameRect.width())));
    painter->setFont(TextStyles::font(TextStyle::caption));
    painter->setPen(TextStyles::secondary(option.palette));
    painter->drawText(lineRect, Qt::AlignLeft | Qt::AlignVCenter,
                      index.data(ServerListModel::secondLineRole).toString());
    painter->restore();
}

QSize ServerRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    // Every row has this fixed height whatever its text; the width is only a hint to the view.
    return {200, 46};
}

ServerSidebar::ServerSidebar(DashboardStore& store, QWidget* parent)
    : QWidget(parent)
    , m_store(store)
    , m_list(new QListView(this))
    , m_footerCount(new TextLine(TextStyles::monospaced(TextStyle::caption2), TextTone::tertiary, this))
    , m_footerInterval(new TextLine(TextStyles::monospaced(TextStyle::caption2), TextTone::tertiary, this)) {
    setObjectName("sidebar");
    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 18, 16, 14);
    header->setSpacing(11);
    header->addWidget(new HalvorinMark(36, this));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(1);
    auto* title = new TextLine(TextStyles::sized(17, QFont::Bold), TextTone::primary, this);
    title->setText(QStringLiteral("Halvorin"));
    auto* subtitle = new TextLine(TextStyles::font(TextStyle::caption), TextTone::secondary, this);
    subtitle->setText(QStringLiteral("Compute monitor"));
    titles->addWidget(title);
    titles->addWidget(subtitle);
    header->addLayout(titles);
    header->addStretch(1);

    auto* section = new TextLine(TextStyles::font(TextStyle::caption2, QFont::DemiBold), TextTone::tertiary, this);
    section->setText(QStringLiteral("SERVERS"));
    section->setContentsMargins(0, 0, 0, 0);
    auto* sectionRow = new QHBoxLayout;
    sectionRow->setContentsMargins(18, 4, 16, 4);
    sectionRow->addWidget(section);

    m_list->setObjectName("serverList");
    m_list->setModel(&m_model);
    m_list->setItemDelegate(new ServerRowDelegate(m_list));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setAutoFillBackground(false);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    // Only the store is updated here. The view's highlight is set again from the store on the next
    // refresh.
    connect(m_list, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (index.isValid()) {
            m_store.setSelectedServerID(m_model.idAt(index.row()));
        }
    });

    // The footer dot is always green, whatever the count beside it shows.
    auto* dot = new Dot(6, this);
    dot->setColor(AppPalette::green.qColor());
    m_footerCount->setObjectName("sidebarFooterCount");
    m_footerInterval->setObjectName("sidebarFooterInterval");
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(14, 14, 14, 14);
    footer->setSpacing(6);
    footer->addWidget(dot);
    footer->addWidget(m_footerCount);
    footer->addStretch(1);
    footer->addWidget(m_footerInterval);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(header);
    layout->addLayout(sectionRow);
    layout->addWidget(m_list, 1);
    layout->addLayout(footer);
}

void ServerSidebar::refresh() {
    const auto state = m_store.monitoring().state();
    std::vector<ServerListModel::Row> rows;
    int enabled = 0;
    for (const auto& server : m_store.servers()) {
        const auto found = state->runtimes.find(server.id);
        // A null runtime marks a server that monitoring has no entry for yet.
        rows.push_back({server, found != state->runtimes.end() ? found->second : nullptr});
        enabled += server.isEnabled ? 1 : 0;
    }
    int online = 0;
    // Online counts runtime entries in the online phase; enabled counts configured servers with
    // isEnabled set.
    for (const auto& [id, runtime] : state->runtimes) {
        online += runtime->phase == ConnectionPhase::online ? 1 : 0;
    }
    // Rows are set before the selection is restored, because a model reset clears the view's
    // selection.
    m_model.setRows(std::move(rows));
    // While the selection is rewritten from the store, the selection model emits no change
    // signals.
    const QSignalBlocker blocker(m_list->selectionModel());
    const int selected = m_store.selectedServerID() ? m_model.rowOf(*m_store.selectedServerID()) : -1;
    if (selected >= 0) {
        m_list->selectionModel()->select(m_model.index(selected), QItemSelectionModel::ClearAndSelect);
    } else {
        m_list->selectionModel()->clearSelection();
    }
    m_footerCount->setText(QStringLiteral("%1/%2 연결됨").arg(online).arg(enabled));
    m_footerInterval->setText(pollIntervalText(m_store.pollInterval(), "s"));
}

void ServerSidebar::paintEvent(QPaintEvent*) {
    // A translucent fill stands in for the material behind the sidebar.
    QPainter painter(this);
    QColor fill = palette().color(QPalette::Window);
    // A light window colour is darkened slightly (darker(104)) and a dark one is lightened
    // (lighter(115)), so the sidebar stands apart from the window in either theme.
    fill = fill.lightness() > 128 ? fill.darker(104) : fill.lighter(115);
    painter.fillRect(rect(), fill);
}

} // namespace halvorin::dashboard
