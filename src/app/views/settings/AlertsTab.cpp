/*
 * Builds and keeps current the Alerts settings page: a scroll area with the notification switch, a
 * list of experiment rules, a list of GPU and server rules, and a note on alert behaviour. Store
 * changes and application focus changes both ask m_refresh for a refresh. A refresh first drops
 * pending copies that are settled, then splits the published rules by kind, deletes editors whose
 * rule is gone, and orders and updates each list's rows. An editor's onSave goes through saveEdit,
 * which keeps a stamped pending copy by rule id and saves it, so the row shows the edit until the
 * published rule supersedes it.
 */
#include "views/settings/AlertsTab.h"

#include "DashboardStore.h"
#include "design/CheckBoxFrame.h"
#include "views/settings/AlertRuleEditor.h"
#include "views/settings/FocusChain.h"
#include "views/settings/SettingsGlyphs.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <unordered_set>

namespace halvorin {
namespace {

// A grouped-form panel: a softly filled rounded rectangle behind its rows.
class FormGroup final : public QWidget {
public:
    explicit FormGroup(QWidget* parent = nullptr)
        : QWidget(parent) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(12, 8, 12, 8);
        layout->setSpacing(8);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = palette().color(QPalette::WindowText);
        fill.setAlphaF(0.05f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        // The half-pixel inset puts the antialiased edge on pixel centres, so the rounded border
        // is not clipped at the widget's edges.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
    }
};

ToneLabel* caption(const QString& text, Tone tone, QWidget* parent) {
    auto* label = new ToneLabel(text, tone, parent);
    label->setFont(settingsFont(SettingsTextStyle::caption));
    label->setWordWrap(true);
    return label;
}

// A titled section of the tab and the panel its rows go into.
QVBoxLayout* addSection(QVBoxLayout* tab, const QString& title, QWidget* parent) {
    auto* heading = new ToneLabel(title, Tone::secondary, parent);
    heading->setFont(settingsFont(SettingsTextStyle::sectionTitle));
    auto* group = new FormGroup(parent);
    tab->addWidget(heading);
    tab->addWidget(group);
    tab->addSpacing(10);
    // The cast holds because FormGroup's constructor always installs a QVBoxLayout on the group.
    return static_cast<QVBoxLayout*>(group->layout());
}

} // namespace

AlertsTab::AlertsTab(DashboardStore& store, const Clock& clock, QWidget* parent)
    : QScrollArea(parent)
    , m_store(store)
    , m_clock(clock)
    , m_refresh(this, [this] { refresh(); }) {
    setObjectName("alertsTab");
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(this);
    content->setObjectName("alertsTabContent");
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(4, 4, 12, 4);
    layout->setSpacing(6);
    buildStatusSection(layout, content);
    // true builds the experiment list and false the GPU and server list, and the call order is the
    // order of the sections on the page.
    buildRuleSection(layout, content, true);
    buildRuleSection(layout, content, false);
    buildBehaviourSection(layout, content);
    layout->addStretch(1);
    setWidget(content);
    viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    // The page is no stop of its own: Tab goes to its controls, and the page scrolls to the one that takes the focus.
    setFocusPolicy(Qt::NoFocus);
    keepFocusInView(*this);
    keepWheelOnPage(*this);
    connect(&store, &DashboardStore::changed, this, [this] { m_refresh.request(); });
    // A list that kept its order for an edit takes the published order once the focus has left it.
    connect(qApp, &QApplication::focusChanged, this, [this] { m_refresh.request(); });
    // The first refresh fills both lists before any store change arrives; it relies on the
    // sections above having set each list's rows layout and empty text.
    refresh();
}

void AlertsTab::buildStatusSection(QVBoxLayout* tab, QWidget* content) {
    QVBoxLayout* group = addSection(tab, QStringLiteral("상태 알림"), content);
    m_notifications = new QCheckBox(content);
    m_notifications->setObjectName("notificationsToggle");
    useClearCheckBoxFrame(*m_notifications);
    // clicked fires only on a user's click, so the store is written only by the user and never by
    // refresh setting the box.
    connect(m_notifications, &QCheckBox::clicked, this, [this](bool on) { m_store.setNotificationsEnabled(on); });
    group->addWidget(new MinimalSettingsRow(QStringLiteral("이 Mac에서 알림 배너 표시"), m_notifications, content));
    group->addWidget(caption(QStringLiteral("규칙 판정과 iPhone용 AlertEvent 기록은 이 설정과 무관하게 계속됩니다."),
                             Tone::secondary, content));
}

void AlertsTab::buildRuleSection(QVBoxLayout* tab, QWidget* content, bool experimentRules) {
    QVBoxLayout* group =
        addSection(tab, experimentRules ? QStringLiteral("실험 알림") : QStringLiteral("GPU 및 서버 알림"), content);
    auto* header = new QHBoxLayout();
    header->addWidget(caption(experimentRules
                                  ? QStringLiteral("SDK가 기록한 상태 변화와 metric을 기준으로 판정합니다.")
                                  : QStringLiteral("규칙은 같은 계정의 Mac, iPhone과 Android에 동기화됩니다."),
                              Tone::secondary, content),
                      1);
    auto* add = new ToneButton(QStringLiteral("규칙 추가"), Tone::primary, content);
    add->setObjectName(experimentRules ? "addExperimentRuleButton" : "addInfrastructureRuleButton");
    add->setIcon(settingsIcon(SettingsGlyph::plus, Tone::primary));
    add->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    add->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(add);
    for (const ExperimentAlertRuleKind kind : experimentRules ? experimentRuleKinds() : infrastructureRuleKinds()) {
        QAction* action = menu->addAction(QString::fromUtf8(displayName(kind)));
        // Each kind gets one menu action that saves a new rule; its row appears once the store
        // publishes the rule and a refresh runs.
        connect(action, &QAction::triggered, this,
                [this, kind] { m_store.saveExperimentAlertRule(newAlertRule(kind, m_clock)); });
    }
    add->setMenu(menu);
    header->addWidget(add);
    group->addLayout(header);

    // Selects which RuleList keeps this section's rows layout and empty text, so refreshList can
    // fill the right panel.
    RuleList& list = experimentRules ? m_experimentList : m_infrastructureList;
    auto* rows = new QWidget(content);
    rows->setObjectName(experimentRules ? "experimentRules" : "infrastructureRules");
    list.rows = new QVBoxLayout(rows);
    list.rows->setContentsMargins(0, 0, 0, 0);
    list.rows->setSpacing(0);
    group->addWidget(rows);
    list.emptyText =
        caption(experimentRules ? QStringLiteral("완료·실패·metric·진행 멈춤·ETA 알림 규칙을 추가할 수 있습니다.")
                                : QStringLiteral("온도·VRAM·유휴·연결 끊김과 복구 알림을 추가할 수 있습니다."),
                Tone::tertiary, content);
    list.emptyText->setObjectName(experimentRules ? "experimentRulesEmpty" : "infrastructureRulesEmpty");
    group->addWidget(list.emptyText);
}

void AlertsTab::buildBehaviourSection(QVBoxLayout* tab, QWidget* content) {
    QVBoxLayout* group = addSection(tab, QStringLiteral("알림 동작"), content);
    group->addWidget(
        caption(QStringLiteral("조건이 처음 충족될 때만 알리고, 정상 범위로 돌아오면 다시 준비됩니다. 규칙별 "
                               "재알림 대기 시간도 재시작 뒤 유지됩니다."),
                Tone::secondary, content));
}

void AlertsTab::saveEdit(const ExperimentAlertRule& edited) {
    PendingAlertRule pending{edited};
    // The stamp goes on the copy that is both kept and saved, so the pending copy and the stored
    // rule carry the same updatedAt.
    pending.rule.updatedAt = Date{m_clock.wallSeconds()};
    // A later edit of the same rule replaces its earlier pending copy.
    m_pending.insert_or_assign(edited.id, pending);
    m_store.saveExperimentAlertRule(pending.rule);
    m_refresh.request(); // the row shows its pending copy at once
}

void AlertsTab::dropSettledPendingCopies() {
    const auto state = m_store.monitoring().state();
    // A save that failed is never reloaded: its failure message ends the pending copies, so no row goes on
    // showing an edit that was not stored.
    if (state->storageErrorMessage && state->storageErrorMessage != m_lastStorageError) {
        m_pending.clear();
    }
    m_lastStorageError = state->storageErrorMessage;
    for (const auto& rule : state->experimentAlertRules) {
        const auto pending = m_pending.find(rule.id);
        // A copy stays while the published rule does not supersede it, so the row keeps showing
        // the edit rather than an older stored value.
        if (pending != m_pending.end() && publishedRuleSupersedes(rule, pending->second)) {
            m_pending.erase(pending);
        }
    }
}

void AlertsTab::refresh() {
    {
        // Blocks the box's signals while refresh sets it from the store.
        const QSignalBlocker blocker(m_notifications);
        m_notifications->setChecked(m_store.notificationsEnabled());
    }
    // Runs before the rows are updated, so a row whose save has settled shows the published rule
    // in this same refresh.
    dropSettledPendingCopies();
    const auto state = m_store.monitoring().state();
    std::vector<const ExperimentAlertRule*> experiment;
    std::vector<const ExperimentAlertRule*> infrastructure;
    std::unordered_set<std::string> listed;
    for (const auto& rule : state->experimentAlertRules) {
        if (!listed.insert(rule.id).second) {
            // With two published rules of id "a", only the first gets a row and the second is
            // skipped.
            continue; // the first rule with an id is the one a row shows
        }
        (isExperimentRule(rule.kind) ? experiment : infrastructure).push_back(&rule);
    }
    for (auto entry = m_editors.begin(); entry != m_editors.end();) {
        if (listed.count(entry->first) == 0) {
            // The row's parent is the list's rows widget, since insertWidget put it there, so this
            // takes it out of that list's layout.
            entry->second->parentWidget()->layout()->removeWidget(entry->second);
            entry->second->hide();
            // Deletion is deferred to the event loop, so an editor whose own delete action led
            // here is not destroyed while that call is still running.
            entry->second->deleteLater();
            // A pending copy of a rule that is gone is dropped with its row.
            m_pending.erase(entry->first);
            entry = m_editors.erase(entry);
        } else {
            ++entry;
        }
    }
    const bool placedExperiment = refreshList(m_experimentList, experiment);
    const bool placedInfrastructure = refreshList(m_infrastructureList, infrastructure);
    // A new row joins the window's focus chain at its end, and a moved row keeps its old place in it.
    if (placedExperiment || placedInfrastructure) {
        // chainFocusAsLaidOut walks the tab's layouts in the order shown and links each focusable
        // control to the next.
        chainFocusAsLaidOut(*this);
    }
}

bool AlertsTab::refreshList(RuleList& list, const std::vector<const ExperimentAlertRule*>& published) {
    std::vector<std::string> publishedOrder;
    for (const auto* rule : published) {
        publishedOrder.push_back(rule->id);
    }
    // The list counts as edited while any of its shown rows holds the keyboard focus.
    const bool editing = std::any_of(list.order.begin(), list.order.end(), [&](const std::string& id) {
        const auto* shown = editor(id);
        return shown && shown->hasFocusWithin();
    });
    std::vector<std::string> order;
    if (editing) {
        // New rules go on top as usual; the rows already shown keep their places.
        for (const auto& id : publishedOrder) {
            if (std::find(list.order.begin(), list.order.end(), id) == list.order.end()) {
                order.push_back(id);
            }
        }
        for (const auto& id : list.order) {
            if (std::find(publishedOrder.begin(), publishedOrder.end(), id) != publishedOrder.end()) {
                order.push_back(id);
            }
        }
    } else {
        order = publishedOrder;
    }

    const auto& servers = m_store.servers();
    const auto& runs = m_store.monitoring().state()->experimentRuns;
    bool placed = false;
    for (std::size_t position = 0; position < order.size(); ++position) {
        const std::string& id = order[position];
        const auto* rule =
            *std::find_if(published.begin(), published.end(), [&](const auto* r) { return r->id == id; });
        // operator[] adds a null entry for an id not seen before; it is filled just below.
        auto& row = m_editors[id];
        if (!row) {
            ExperimentAlertRuleEditor::Actions actions;
            actions.onSave = [this](const ExperimentAlertRule& edited) {
                saveEdit(edited);
            };
            // The id is captured by value so the action keeps it after the loop moves on.
            actions.onDelete = [this, id] {
                m_store.deleteExperimentAlertRule(id);
            };
            // The editor starts without a parent; insertWidget below places it in the rows widget.
            row = new ExperimentAlertRuleEditor(*rule, std::move(actions));
        }
        // Only rows not already at their position are moved, so an unchanged list places nothing
        // and the focus chain is left alone.
        if (list.rows->indexOf(row) != int(position)) {
            list.rows->removeWidget(row);
            list.rows->insertWidget(int(position), row);
            placed = true;
        }
        const auto pending = m_pending.find(id);
        // The pending copy wins over the published rule while it exists.
        row->showRule(pending != m_pending.end() ? pending->second.rule : *rule, servers, runs);
    }
    list.order = std::move(order);
    // The empty-list caption shows only when the list has no rows.
    list.emptyText->setVisible(list.order.empty());
    return placed;
}

ExperimentAlertRuleEditor* AlertsTab::editor(const std::string& ruleID) const {
    const auto found = m_editors.find(ruleID);
    return found == m_editors.end() ? nullptr : found->second;
}

std::vector<std::string> AlertsTab::shownOrder(bool experimentRules) const {
    return experimentRules ? m_experimentList.order : m_infrastructureList.order;
}

} // namespace halvorin
