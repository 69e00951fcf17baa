// Keyboard focus in the settings window: Tab walks each tab's controls in the order they are shown and reaches every
// one, rows that arrive after the window opened included, and a scrolled page shows the control the keyboard focuses.
// The wheel over a value control scrolls the page unless the control has the focus, and gives it none.

#include "SettingsWidgetFixture.h"
#include "support/CaseName.h"
#include "updates/UpdateService.h"
#include "views/settings/ServerEditorRow.h"
#include "views/settings/ServersTab.h"
#include "views/settings/SettingsWindow.h"
#include "views/settings/UpdatesTab.h"

#include "core/Json.h"

#include <QAbstractScrollArea>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QWheelEvent>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <tuple>

namespace halvorin::testsupport {
namespace {

// An updater that can always check, so that every control of the updates tab is enabled.
class ReadyUpdater final : public Updater {
public:
    void start() override {}
    bool automaticallyChecksForUpdates() const override { return true; }
    void setAutomaticallyChecksForUpdates(bool) override {}
    bool automaticallyDownloadsUpdates() const override { return false; }
    void setAutomaticallyDownloadsUpdates(bool) override {}
    bool canCheckForUpdates() const override { return true; }
    void observeCanCheckForUpdates(std::function<void(bool)> observer) override {
        QMetaObject::invokeMethod(
            qApp, [observer = std::move(observer)] { observer(true); }, Qt::QueuedConnection);
    }
    void checkForUpdates() override {}
};

std::string describe(const QWidget* widget) {
    if (widget == nullptr) {
        return "nothing";
    }
    const QString name = widget->objectName().isEmpty() ? widget->accessibleName() : widget->objectName();
    return (name.isEmpty() ? QString::fromLatin1(widget->metaObject()->className()) : name).toStdString();
}

std::string describe(const std::vector<QWidget*>& widgets) {
    std::ostringstream text;
    for (const QWidget* widget : widgets) {
        text << describe(widget) << ' ';
    }
    return text.str();
}

// Where `widget` shows inside its ancestor `within`: its own rectangle, or, for a widget that scrolls, that of the
// outermost scroll area it scrolls in below `within`, since the area's content is read where the area is.
QRect placeWithin(QWidget* widget, QWidget* within) {
    QWidget* shown = widget;
    for (QWidget* up = widget->parentWidget(); up != within; up = up->parentWidget()) {
        if (qobject_cast<QAbstractScrollArea*>(up)) {
            shown = up;
        }
    }
    return QRect(shown->mapTo(within, QPoint(0, 0)), shown->size());
}

// Whether `a` is read before `b`, as laid out: it ends above b's top, or the two share a line and a starts further
// left. Compared inside the innermost widget that holds both, so scrolling changes nothing.
bool readBefore(QWidget* a, QWidget* b) {
    QWidget* common = b->parentWidget();
    while (!common->isAncestorOf(a)) {
        common = common->parentWidget();
    }
    const QRect first = placeWithin(a, common);
    const QRect second = placeWithin(b, common);
    if (first.bottom() < second.top() || second.bottom() < first.top()) {
        return first.top() < second.top();
    }
    return first.left() < second.left();
}

// Turns the wheel one notch over the middle of `widget` as the window system does: a spontaneous event to the window,
// so that QApplication picks the widget under the pointer, focuses it as its policy says and hands an ignored wheel on
// to its parents. A negative `angle` scrolls down.
void turnWheel(QWidget* widget, int angle) {
    QWidget* top = widget->window();
    const QPointF local = widget->mapTo(top, QPointF(widget->rect().center()));
    QWheelEvent wheel(local, top->mapToGlobal(local), QPoint(), QPoint(0, angle), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    QApplication::instance()->notify(top->windowHandle(), &wheel);
}

class SettingsFocusTest : public SettingsWidgetFixture {
protected:
    void SetUp() override {
        servers = {server("A100 학습 서버", "gpu@a100.lab"), server("RTX 4090 워크스테이션", "rtx4090"),
                   server("예비 서버", "spare@10.0.0.7")};
        setUsersServers(servers);
        // Away from 100 %, so the card size's reset button is enabled.
        defaults->setDouble(SettingsKey::gpuCardScale, 1.1);
        makeStore();
        state.isPreventingSleep = true;
        state.experimentAlertRules = {
            rule(ExperimentAlertRuleKind::metricAbove, 10), rule(ExperimentAlertRuleKind::failed, 20),
            rule(ExperimentAlertRuleKind::temperatureAbove, 30), rule(ExperimentAlertRuleKind::serverIdle, 40)};
        publish(state);
        const Json bundle = {{BundleInfo::kUpdateFeedURLKey, "https://updates.example.org/feed.json"},
                             {BundleInfo::kUpdatePublicKeyKey, "a2V5"}};
        bundleInfo = BundleInfo::fromJsonText(dumpJson(bundle));
        updates = std::make_unique<UpdateService>(
            bundleInfo, [](const UpdaterConfiguration&) { return std::make_unique<ReadyUpdater>(); });
        window = std::make_unique<SettingsWindow>(
            *store, [](QWidget*) { return false; }, clock);
        window->setUpdatesTab(new UpdatesTab(*updates, bundleInfo.lookup()));
        showActive(window.get());
        settle();
    }

    ExperimentAlertRule rule(ExperimentAlertRuleKind kind, double age) {
        ExperimentAlertRule made;
        made.id = UUID::random().uuidString();
        made.kind = kind;
        made.durationSeconds = 900;
        made.cooldownSeconds = 600;
        made.updatedAt = Date{clock.wallSeconds() - age};
        return made;
    }

    // Every control of the page that Tab may stop at now.
    static std::set<QWidget*> tabStops(QWidget* page) {
        std::set<QWidget*> stops;
        QList<QWidget*> widgets = page->findChildren<QWidget*>();
        widgets.prepend(page);
        for (QWidget* widget : widgets) {
            if ((widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && widget->isVisible() && widget->isEnabled() &&
                !widget->focusProxy()) {
                stops.insert(widget);
            }
        }
        return stops;
    }

    // The controls Tab visits after the tab bar until the focus leaves the page.
    std::vector<QWidget*> walkFromTabBar(QWidget* page) const {
        QTabBar* bar = window->tabs()->tabBar();
        bar->setFocus(Qt::TabFocusReason);
        std::vector<QWidget*> walked;
        for (int step = 0; step < 200; ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget* focused = QApplication::focusWidget();
            if (focused == nullptr || !page->isAncestorOf(focused) ||
                std::find(walked.begin(), walked.end(), focused) != walked.end()) {
                break;
            }
            walked.push_back(focused);
        }
        return walked;
    }

    std::vector<ServerConfiguration> servers;
    MonitoringState state;
    BundleInfo bundleInfo;
    std::unique_ptr<UpdateService> updates;
    std::unique_ptr<SettingsWindow> window;
};

TEST_F(SettingsFocusTest, TabWalksEveryControlOfEachTabInTheOrderShown) {
    struct Case {
        const char* name;
        int tab;
        // What the user does in the open window before tabbing through the tab.
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"general", 0, {}},
        {"servers, with a row opened and one added while the window is open", 1,
         [this] {
             window->serversTab()->row(servers[1].id)->setExpanded(true);
             store->addServer();
         }},
        {"alerts, with rules added while the window is open", 2,
         [this] {
             // Newest first, as the coordinator publishes them: each goes on top of its list.
             std::vector<ExperimentAlertRule> rules = {rule(ExperimentAlertRuleKind::stalled, 0),
                                                       rule(ExperimentAlertRuleKind::vramAbove, 0)};
             rules.insert(rules.end(), state.experimentAlertRules.begin(), state.experimentAlertRules.end());
             state.experimentAlertRules = rules;
             publish(state);
         }},
        {"updates", 3, {}},
    };
    for (const auto& c : cases) {
        window->tabs()->setCurrentIndex(c.tab);
        if (c.arrange) {
            c.arrange();
        }
        settle();
        QWidget* page = window->tabs()->widget(c.tab);
        const std::set<QWidget*> stops = tabStops(page);
        const std::vector<QWidget*> walked = walkFromTabBar(page);

        ASSERT_GT(stops.size(), 1u) << c.name;
        std::vector<QWidget*> missed;
        for (QWidget* widget : stops) {
            if (std::find(walked.begin(), walked.end(), widget) == walked.end()) {
                missed.push_back(widget);
            }
        }
        EXPECT_TRUE(missed.empty()) << c.name << ": never reached " << describe(missed) << "; walked "
                                    << describe(walked);
        EXPECT_EQ(QApplication::focusWidget(), window->tabs()->tabBar())
            << c.name << ": Tab after the last control went to " << describe(QApplication::focusWidget());
        for (QWidget* widget : walked) {
            ASSERT_TRUE(stops.count(widget)) << c.name << ": stopped at " << describe(widget);
        }
        for (std::size_t later = 1; later < walked.size(); ++later) {
            const auto shownLater = std::find_if(walked.begin(), walked.begin() + std::ptrdiff_t(later),
                                                 [&](auto* w) { return readBefore(walked[later], w); });
            if (shownLater != walked.begin() + std::ptrdiff_t(later)) {
                ADD_FAILURE() << c.name << ": " << describe(walked[later]) << " is shown before "
                              << describe(*shownLater) << " but reached after it; walked " << describe(walked);
                break;
            }
        }
    }
}

TEST_F(SettingsFocusTest, ScrolledPageShowsTheControlTheKeyboardFocuses) {
    struct Page {
        const char* name;
        int tab;
        const char* area;
        // The stops just before and just after the area's content in the window's chain; none is the tab bar.
        const char* before;
        const char* after;
        std::function<void()> arrange;
    };
    const Page pages[] = {
        {"general", 0, "generalTab", nullptr, nullptr, {}},
        {"servers, every row opened", 1, "serverScroll", "addServerButton", "resetServersButton",
         [this] {
             for (const auto& shown : servers) {
                 window->serversTab()->row(shown.id)->setExpanded(true);
             }
         }},
        {"alerts", 2, "alertsTab", nullptr, nullptr, {}},
    };
    // How the focus reaches a control of the page: `prepare` runs before the page is scrolled to its middle, `focus`
    // after. `last` is the control lowest on the page, the rightmost of a row.
    struct Way {
        const char* name;
        bool scrolls;
        std::function<void(QWidget* last)> prepare;
        std::function<void(QWidget* before, QWidget* after, QWidget* last)> focus;
    };
    const Way ways[] = {
        {"Tab from the stop before the page",
         true,
         {},
         [](QWidget* before, QWidget*, QWidget*) {
             before->setFocus(Qt::TabFocusReason);
             QTest::keyClick(before, Qt::Key_Tab);
         }},
        {"Shift+Tab from the stop after the page",
         true,
         {},
         [](QWidget*, QWidget* after, QWidget*) {
             after->setFocus(Qt::TabFocusReason);
             QTest::keyClick(after, Qt::Key_Backtab);
         }},
        {"the program",
         true,
         {},
         [](QWidget*, QWidget*, QWidget* last) {
             last->setFocus(Qt::OtherFocusReason);
         }},
        // As QApplication focuses a pressed control.
        {"a mouse press",
         false,
         {},
         [](QWidget*, QWidget*, QWidget* last) {
             last->setFocus(Qt::MouseFocusReason);
         }},
        {"the window activated again, after the user scrolled away from the focused control", false,
         [](QWidget* last) { last->setFocus(Qt::TabFocusReason); },
         [this](QWidget*, QWidget*, QWidget*) {
             QWidget other;
             showActive(&other);
             showActive(window.get());
         }},
    };
    for (const auto& page : pages) {
        window->tabs()->setCurrentIndex(page.tab);
        if (page.arrange) {
            page.arrange();
        }
        settle();
        auto* area = child<QScrollArea>(window.get(), page.area);
        QWidget* content = area->widget();
        QScrollBar* bar = area->verticalScrollBar();
        ASSERT_GT(bar->maximum(), 0) << page.name << ": the page does not scroll";
        QWidget* before = page.before ? child<QWidget>(window.get(), page.before) : window->tabs()->tabBar();
        QWidget* after = page.after ? child<QWidget>(window.get(), page.after) : window->tabs()->tabBar();
        const auto inContent = [content](QWidget* widget) {
            return QRect(widget->mapTo(content, QPoint(0, 0)), widget->size());
        };
        const std::set<QWidget*> stops = tabStops(content);
        QWidget* last = *std::max_element(stops.begin(), stops.end(), [&](QWidget* a, QWidget* b) {
            return std::tuple(inContent(a).bottom(), inContent(a).right()) <
                   std::tuple(inContent(b).bottom(), inContent(b).right());
        });

        for (const auto& way : ways) {
            const std::string name = std::string(page.name) + ", focused by " + way.name;
            // Away from the page, so that the control focused next gains the focus.
            window->tabs()->tabBar()->setFocus(Qt::TabFocusReason);
            if (way.prepare) {
                way.prepare(last);
            }
            const int middle = bar->maximum() / 2;
            bar->setValue(middle);
            way.focus(before, after, last);

            QWidget* focused = QApplication::focusWidget();
            ASSERT_TRUE(focused && content->isAncestorOf(focused))
                << name << ": the focus went to " << describe(focused);
            // Out of view where the page was, so that showing it takes a scroll.
            EXPECT_FALSE(QRect(QPoint(0, middle), area->viewport()->size()).intersects(inContent(focused)))
                << name << ": " << describe(focused) << " was in view already";
            if (way.scrolls) {
                const QRect shown(focused->mapTo(area->viewport(), QPoint(0, 0)), focused->size());
                EXPECT_TRUE(area->viewport()->rect().contains(shown))
                    << name << ": " << describe(focused) << " lies at y " << shown.top() << "–" << shown.bottom()
                    << ", out of the view's 0–" << area->viewport()->height() - 1;
            } else {
                EXPECT_EQ(bar->value(), middle) << name << ": the page scrolled";
            }
        }
    }
}

enum class WheelSetting { pollInterval, cardScale, miniMetrics, alertRules };

struct WheelCase {
    const char* name;
    int tab;
    const char* area;
    const char* control; // the first control of this name on the page
    WheelSetting setting;
};

class SettingsWheelTest : public SettingsFocusTest, public ::testing::WithParamInterface<WheelCase> {
protected:
    void SetUp() override {
        SettingsFocusTest::SetUp();
        // Values away from both ends of their controls, so that a notch either way would change them.
        store->setMiniPrimaryMetric(MiniMetricKind::power);
        std::vector<ExperimentAlertRule> rules = state.experimentAlertRules;
        for (auto& shown : rules) {
            shown.serverID = servers[1].id;
        }
        state.experimentAlertRules = rules;
        publish(state);
    }

    std::string stored(WheelSetting setting) const {
        switch (setting) {
        case WheelSetting::pollInterval:
            return std::to_string(store->pollInterval());
        case WheelSetting::cardScale:
            return std::to_string(store->gpuCardScale());
        case WheelSetting::miniMetrics:
            return std::string(rawValue(store->miniPrimaryMetric())) + ", " + rawValue(store->miniSecondaryMetric());
        case WheelSetting::alertRules:
            return std::to_string(coordinator->savedRules.size()) + " rules saved";
        }
        return {};
    }

    // Shows the case's page scrolled so that its control is in view, and returns the control.
    QWidget* showControl() {
        const WheelCase& c = GetParam();
        window->tabs()->setCurrentIndex(c.tab);
        settle();
        area = child<QScrollArea>(window.get(), c.area);
        EXPECT_GT(area->verticalScrollBar()->maximum(), 0) << "the page does not scroll";
        QWidget* control = child<QWidget>(area, c.control);
        area->ensureWidgetVisible(control);
        QWidget* pointed = window->childAt(control->mapTo(window.get(), control->rect().center()));
        EXPECT_TRUE(pointed && (pointed == control || control->isAncestorOf(pointed)))
            << "the pointer is over " << describe(pointed);
        return control;
    }
    // Down while the page can scroll down, else up.
    int pageScrollingAngle() const {
        const QScrollBar* bar = area->verticalScrollBar();
        return bar->value() < bar->maximum() ? -120 : 120;
    }

    QScrollArea* area = nullptr;
};

TEST_P(SettingsWheelTest, WheelOverAControlWithoutTheFocusScrollsThePageAndChangesNothing) {
    QWidget* control = showControl();
    QWidget* away = window->tabs()->tabBar();
    away->setFocus(Qt::TabFocusReason);
    const int scrolled = area->verticalScrollBar()->value();
    const std::string before = stored(GetParam().setting);

    turnWheel(control, pageScrollingAngle());
    settle();

    EXPECT_EQ(stored(GetParam().setting), before) << "the wheel changed the setting";
    EXPECT_NE(area->verticalScrollBar()->value(), scrolled) << "the page did not scroll";
    EXPECT_EQ(QApplication::focusWidget(), away)
        << "the wheel moved the focus to " << describe(QApplication::focusWidget());
}

TEST_P(SettingsWheelTest, WheelOverTheFocusedControlChangesTheSetting) {
    QWidget* control = showControl();
    control->setFocus(Qt::TabFocusReason);
    const std::string before = stored(GetParam().setting);

    turnWheel(control, pageScrollingAngle());
    settle();

    EXPECT_NE(stored(GetParam().setting), before) << "the wheel changed nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Pages, SettingsWheelTest,
    ::testing::Values(
        WheelCase{"generalPollIntervalSlider", 0, "generalTab", "pollIntervalSlider", WheelSetting::pollInterval},
        WheelCase{"generalCardSizeSlider", 0, "generalTab", "cardScaleSlider", WheelSetting::cardScale},
        WheelCase{"generalFirstMetricPicker", 0, "generalTab", "primaryMetricPicker", WheelSetting::miniMetrics},
        WheelCase{"alertsRuleServerPicker", 2, "alertsTab", "serverPicker", WheelSetting::alertRules}),
    CaseName{});

} // namespace
} // namespace halvorin::testsupport
