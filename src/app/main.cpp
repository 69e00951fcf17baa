// The halvorin executable: composes the services in a fixed order and runs the event loop until the user quits.

#include "ApplicationStart.h"
#include "BundleInfo.h"
#include "DashboardStore.h"
#include "EngineSeam.h"
#include "GuiExecutor.h"
#include "QuitOnSignals.h"
#include "SettingsDomain.h"
#include "TrayMenu.h"
#include "core/SSHSnapshotCollector.h"
#include "platform/MallocArenas.h"
#include "updates/UpdateCommand.h"
#include "updates/UpdateService.h"
#include "views/dashboard/AppearanceFollower.h"
#include "views/dashboard/DashboardWindow.h"
#include "views/settings/SettingsWindow.h"
#include "views/settings/UpdatesTab.h"

#include <QApplication>
#include <QMenu>
#include <QPointer>

#include <iostream>
#include <memory>

namespace {

std::shared_ptr<halvorin::SettingsDomain> openSettings() {
    const auto location = halvorin::FileSettingsDomain::defaultLocation();
    if (!location) {
        std::cerr << "halvorin: neither XDG_CONFIG_HOME nor HOME is set; settings last until the program ends\n";
        return std::make_shared<halvorin::InMemorySettingsDomain>();
    }
    return std::make_shared<halvorin::FileSettingsDomain>(*location);
}

void reportSettingsProblem(halvorin::SettingsDomain& settings) {
    if (auto* file = dynamic_cast<halvorin::FileSettingsDomain*>(&settings)) {
        if (const auto problem = file->takeProblem()) {
            std::cerr << "halvorin: " << *problem << '\n';
        }
    }
}

} // namespace

int main(int argc, char* argv[]) {
    // Before Qt starts its threads: by the coordinator's own call they would hold arenas of their own.
    halvorin::limitMallocArenas();
    QApplication application(argc, argv);
    QApplication::setApplicationName("Halvorin");
    halvorin::prepareApplication(application);
    const QPalette systemPalette = QApplication::palette();
    QApplication::setApplicationVersion(QString::fromStdString(
        halvorin::BundleInfo::main().string(halvorin::BundleInfo::kShortVersionKey).value_or("")));
    halvorin::QuitOnSignals quitOnSignals;
    halvorin::GuiExecutor executor;

    const auto settings = openSettings();
    reportSettingsProblem(*settings);
    auto store = std::make_unique<halvorin::DashboardStore>(
        settings, std::make_shared<halvorin::SSHSnapshotCollector>(), nullptr, halvorin::makeMonitoringCoordinator,
        halvorin::makeLoginItemManager(), executor);
    reportSettingsProblem(*settings);
    store->startMonitoring();

    halvorin::dashboard::AppearanceFollower appearance(*store, systemPalette);
    halvorin::UpdateServiceHolder updates([&] { return halvorin::makeUpdateService(settings, executor); });
    // The settings window is made on demand and raised while it exists; its updates tab needs the update service.
    auto settingsWindow = std::make_unique<halvorin::SettingsWindowOpener>(*store, [&]() -> QWidget* {
        return new halvorin::UpdatesTab(updates.service(), halvorin::BundleInfo::main().lookup());
    });
    const auto openSettingsWindow = [&] {
        settingsWindow->open();
    };
    // The one dashboard window; "대시보드 열기" shows and raises it, making it again if it was destroyed.
    QPointer<halvorin::dashboard::DashboardWindow> dashboard;
    std::unique_ptr<halvorin::UpdateCommand> updateCommand;
    const auto openDashboard = [&] {
        halvorin::dashboard::DashboardWindow* window = dashboard.data();
        if (window == nullptr) {
            window = new halvorin::dashboard::DashboardWindow(*store);
            dashboard = window;
            QMenu& menu = *window->applicationMenu();
            updateCommand = std::make_unique<halvorin::UpdateCommand>(updates);
            updateCommand->addTo(&menu);
            QAction& settingsAction = *menu.addAction("설정…");
            settingsAction.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
            window->addAction(&settingsAction);
            QObject::connect(&settingsAction, &QAction::triggered, openSettingsWindow);
            QObject::connect(window, &halvorin::dashboard::DashboardWindow::settingsRequested, openSettingsWindow);
            menu.addSeparator();
            QAction& quit = *menu.addAction("종료");
            quit.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
            window->addAction(&quit);
            QObject::connect(&quit, &QAction::triggered, [] { QApplication::quit(); });
        }
        window->showAndRaise();
    };
    openDashboard();
    // The tray's panel reads the store, so it goes before the store does.
    auto tray = std::make_unique<halvorin::TrayMenu>(store.get(), openDashboard, openSettingsWindow);
    const int status = QApplication::exec();
    tray.reset();
    delete dashboard;
    settingsWindow.reset();
    updateCommand.reset();
    store.reset();
    reportSettingsProblem(*settings);
    return status;
}
