// Text that comes from the user or a server is shown exactly as it is, never read as markup: a server named like
// markup is walked through every screen that shows it.

#include "DashboardFixture.h"
#include "design/TextLine.h"
#include "views/dashboard/MicroDashboard.h"
#include "views/dashboard/MiniDashboard.h"
#include "views/detail/GPUJobsPopover.h"
#include "views/menubar/MenuBarPanel.h"
#include "views/settings/AlertsTab.h"
#include "views/settings/GeneralTab.h"
#include "views/settings/ServerEditorRow.h"
#include "views/settings/ServersTab.h"
#include "views/settings/SettingsWindow.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTextDocument>

#include <string>
#include <vector>

namespace halvorin::testsupport::dashboard {
namespace {

const std::string kMarkup = "<b>x</b> &amp; y";
const QString kShown = QString::fromStdString(kMarkup);

// A text as the user reads it: as it is, or as rich text renders it.
QString rendered(const QString& text, bool asPlainText) {
    if (asPlainText) {
        return text;
    }
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

bool labelShowsPlainText(const QLabel& label) {
    return label.textFormat() == Qt::PlainText ||
           (label.textFormat() == Qt::AutoText && !Qt::mightBeRichText(label.text()));
}

struct ShownText {
    QString widget;
    QString text;
};

// What the user reads under `root`: labels as their format renders them, painted lines, fields, the items of combo
// boxes, the rows of item views, and tooltips as they render.
std::vector<ShownText> shownTexts(const QWidget& root) {
    std::vector<ShownText> shown;
    auto name = [](const QObject& object) {
        return QString::fromLatin1(object.metaObject()->className()) + " " + object.objectName();
    };
    for (const QLabel* label : root.findChildren<QLabel*>()) {
        shown.push_back({name(*label), rendered(label->text(), labelShowsPlainText(*label))});
    }
    // Painted with QPainter::drawText, which takes its string as it is.
    for (const TextLine* line : root.findChildren<TextLine*>()) {
        shown.push_back({name(*line), line->text()});
    }
    for (const QLineEdit* field : root.findChildren<QLineEdit*>()) {
        shown.push_back({name(*field), field->text()});
    }
    for (const QComboBox* box : root.findChildren<QComboBox*>()) {
        for (int i = 0; i < box->count(); ++i) {
            shown.push_back({name(*box), box->itemText(i)});
        }
    }
    // The delegates paint the display text of each row.
    for (const QAbstractItemView* view : root.findChildren<QAbstractItemView*>()) {
        const QAbstractItemModel* model = view->model();
        for (int row = 0; model != nullptr && row < model->rowCount(); ++row) {
            for (int column = 0; column < model->columnCount(); ++column) {
                const QModelIndex index = model->index(row, column);
                shown.push_back({name(*view), model->data(index).toString()});
                const QString tip = model->data(index, Qt::ToolTipRole).toString();
                shown.push_back({name(*view) + " tooltip", rendered(tip, !Qt::mightBeRichText(tip))});
            }
        }
    }
    QList<QWidget*> widgets = root.findChildren<QWidget*>();
    widgets.append(const_cast<QWidget*>(&root));
    for (const QWidget* widget : widgets) {
        const QString tip = widget->toolTip();
        shown.push_back({name(*widget) + " tooltip", rendered(tip, !Qt::mightBeRichText(tip))});
    }
    return shown;
}

// Every text of `root` that shows the name in some form shows it exactly, and at least `atLeast` do.
void expectShownExactly(const QWidget& root, const std::string& where, int atLeast = 1) {
    SCOPED_TRACE(where);
    int exact = 0;
    for (const auto& [widget, text] : shownTexts(root)) {
        // The name rendered as markup reads "x & y"; escaped twice it reads "&lt;b&gt;".
        const bool mentions = text.contains(kShown) || text.contains(QLatin1String("x & y")) ||
                              text.contains(QLatin1String("&lt;")) || text.contains(QLatin1String("x</b>"));
        if (!mentions) {
            continue;
        }
        EXPECT_TRUE(text.contains(kShown)) << widget.toStdString() << " shows \"" << text.toStdString() << '"';
        exact += text.contains(kShown) ? 1 : 0;
    }
    EXPECT_GE(exact, atLeast);
}

class ServerText : public DashboardFixture {
protected:
    // Every text of the fleet comes from the user or a server and reads like markup: the names and hosts of an
    // online and an offline server, the offline one's message, GPU and process texts, a failed run, the storage
    // and cloud messages.
    void SetUp() override {
        DashboardFixture::SetUp();
        clock.setWallSeconds(detail::kNow);
        servers = makeServers(2);
        for (auto& server : servers) {
            server.displayName = kMarkup;
            server.sshHost = kMarkup;
        }
        store->setServers(servers);
        store->setSelectedServerID(servers[0].id);

        std::vector<GPUDevice> gpus{detail::sampleGPU(0, 80), detail::sampleGPU(1, 60)};
        for (auto& gpu : gpus) {
            gpu.name = kMarkup;
        }
        std::vector<GPUProcessRecord> processes;
        for (const auto pid : {100, 101, 102}) {
            auto process = detail::sampleProcess(0, pid, kMarkup, "task", 0, 1024);
            process.processName = kMarkup;
            process.command = kMarkup + (pid == 102 ? " --single" : "");
            process.workingDirectory = kMarkup;
            processes.push_back(process);
        }
        snapshot = HostSnapshot(servers[0].id, kMarkup, Date{detail::kNow - 2}, 40, gpus, processes);
        state.runtimes[servers[0].id] = detail::sampleRuntime(*snapshot, 10, 60);
        auto offline = detail::sampleRuntime(*snapshot, 10, 60);
        offline->phase = ConnectionPhase::offline;
        offline->errorMessage = kMarkup;
        state.runtimes[servers[1].id] = offline;
        auto run = detail::sampleRun(1, ExperimentRunStatus::failed, servers[0].id);
        run.name = kMarkup;
        run.project = kMarkup;
        run.errorMessage = kMarkup;
        state.experimentRuns = {run};
        state.storageErrorMessage = kMarkup;
        state.cloudDiagnosticMessage = kMarkup;
        ExperimentAlertRule rule;
        rule.id = "rule-1";
        rule.serverID = servers[0].id;
        state.experimentAlertRules = {rule};
    }

    std::vector<ServerConfiguration> servers;
    std::optional<HostSnapshot> snapshot;
    MonitoringState state;
};

TEST_F(ServerText, everyDashboardLayoutShowsItExactly) {
    makeWindow().show();
    publish(state);
    QCoreApplication::processEvents(); // the detail screen's own refresh
    expectShownExactly(*window->findChild<QWidget*>("detailedSplit"), "sidebar and detail", 6);
    for (const auto mode : {DashboardLayoutMode::mini, DashboardLayoutMode::micro}) {
        store->setLayoutMode(mode);
        window->refreshNow();
        QWidget* board = mode == DashboardLayoutMode::mini ? static_cast<QWidget*>(window->miniDashboard())
                                                           : static_cast<QWidget*>(window->microDashboard());
        expectShownExactly(*board, std::string(rawValue(mode)), 2);
    }
}

TEST_F(ServerText, theTrayPanelShowsItExactly) {
    menubar::MenuBarPanel panel(*store, clock,
                                {[] {}, [] {},
                                 [] {
                                 }});
    panel.show();
    coordinator->publish(state);
    ASSERT_TRUE(processEventsUntil([&] { return panel.findChild<QLabel*>("serverName") != nullptr; }));
    panel.refreshNow();
    expectShownExactly(panel, "tray panel", 2);
}

TEST_F(ServerText, theJobsPopoverShowsItExactly) {
    for (const bool compact : {false, true}) {
        halvorin::detail::GPUJobsPopover popover(compact);
        popover.setInputs(snapshot->gpus()[0], snapshot->processes());
        expectShownExactly(popover, compact ? "compact popover" : "popover", 3);
    }
}

TEST_F(ServerText, theSettingsWindowShowsItExactly) {
    coordinator->publish(state);
    ASSERT_TRUE(processEventsUntil([&] { return !store->monitoring().state()->experimentAlertRules.empty(); }));
    SettingsWindow settings(
        *store, [](QWidget*) { return false; }, clock);
    settings.show();
    for (auto* row : settings.findChildren<ServerEditorRow*>()) {
        row->setExpanded(true);
    }
    for (int tab = 0; tab < settings.tabs()->count(); ++tab) {
        settings.tabs()->setCurrentIndex(tab);
        QCoreApplication::processEvents();
    }
    expectShownExactly(*settings.serversTab(), "servers tab", 4);
    expectShownExactly(*settings.alertsTab(), "alerts tab", 1);
    expectShownExactly(*settings.generalTab(), "general tab", 1);
}

} // namespace
} // namespace halvorin::testsupport::dashboard
