#include "monitoring/SleepActivityController.h"
#include "platform/LogindIdleSleepInhibitor.h"

#include "DBusMocks.h"
#include "support/CaseName.h"
#include "support/TemporaryFolder.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace halvorin {
namespace {

namespace fs = std::filesystem;
using testsupport::HostBuses;
using testsupport::waitUntil;
using testsupport::writeFile;

// what, who, why, mode
using Inhibitor = std::tuple<std::string, std::string, std::string, std::string>;

class SleepPreventionOverLogind : public ::testing::Test {
protected:
    // The battery has no `scope` file; the adapter's `online` value decides the source, and it
    // starts online.
    void SetUp() override {
        fs::create_directory(power.path() / "AC");
        writeFile(power.path() / "AC" / "type", "Mains\n");
        fs::create_directory(power.path() / "BAT0");
        writeFile(power.path() / "BAT0" / "type", "Battery\n");
        setOnMains(true);
    }

    void setOnMains(bool online) { writeFile(power.path() / "AC" / "online", online ? "1\n" : "0\n"); }

    std::vector<Inhibitor> inhibitors() {
        GVariant* answer = buses.system().call(HostBuses::kLogind, HostBuses::kLogindPath,
                                               "org.freedesktop.login1.Manager", "ListInhibitors", nullptr);
        std::vector<Inhibitor> found;
        GVariantIter* list = nullptr;
        // `ListInhibitors` answers an array of (what, who, why, mode, uid, pid); the ids are read
        // and then dropped.
        g_variant_get(answer, "(a(ssssuu))", &list);
        const gchar* what = nullptr;
        const gchar* who = nullptr;
        const gchar* why = nullptr;
        const gchar* mode = nullptr;
        guint32 uid = 0;
        guint32 pid = 0;
        while (g_variant_iter_next(list, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid)) {
            // The `&s` pointers borrow from `answer`, so they are copied into strings here before
            // `answer` is released.
            found.emplace_back(what, who, why, mode);
        }
        g_variant_iter_free(list);
        g_variant_unref(answer);
        return found;
    }

    SleepActivityController makeController() {
        return SleepActivityController(std::make_unique<LogindIdleSleepInhibitor>(buses.systemAddress()),
                                       std::make_unique<SysfsPowerSource>(power.path()));
    }

    HostBuses buses;
    testsupport::TemporaryFolder power;
};

TEST_F(SleepPreventionOverLogind, holdsOneIdleInhibitorWhileWorkIsActiveOnMains) {
    buses.startLogind();
    SleepActivityController controller = makeController();
    controller.update(true, true);
    // A second identical update must not take a second inhibitor, as the single expected entry
    // shows.
    controller.update(true, true);

    EXPECT_TRUE(controller.isPreventingSleep());
    const std::vector<Inhibitor> expected{
        {"idle", "Halvorin", "Halvorin가 활성 GPU 실험을 모니터링하고 있습니다.", "block"}};
    EXPECT_EQ(inhibitors(), expected);
}

TEST_F(SleepPreventionOverLogind, withoutLogindHoldsNothingAndTheNextUpdateAsksAgain) {
    SleepActivityController controller = makeController();
    // logind is not running yet, so this update fails to take an inhibitor and leaves nothing
    // held. The next update asks the bus again.
    controller.update(true, true);
    EXPECT_FALSE(controller.isPreventingSleep());

    buses.startLogind();
    controller.update(true, true);
    EXPECT_TRUE(controller.isPreventingSleep());
    EXPECT_EQ(inhibitors().size(), 1u);
}

TEST(SleepPreventionWithoutAnswer, aBusThatNeverAnswersGivesNoHoldAfterTheTimeout) {
    testsupport::TemporaryFolder folder;
    testsupport::SilentSocket silentBus(folder.path());
    fs::create_directory(folder.path() / "power");
    SleepActivityController controller(
        std::make_unique<LogindIdleSleepInhibitor>(silentBus.address(), std::chrono::milliseconds(50)),
        std::make_unique<SysfsPowerSource>(folder.path() / "power"));
    controller.update(true, true);
    EXPECT_FALSE(controller.isPreventingSleep());
}

struct ReleaseCase {
    const char* name;
    bool isEnabled;
    bool hasActiveExperiment;
    enum class Power { mains, battery, unreadable } power;
};

class SleepPreventionRelease : public SleepPreventionOverLogind, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(SleepPreventionRelease, releasesTheHeldInhibitorAndTakesNone) {
    buses.startLogind();
    SleepActivityController controller = makeController();
    controller.update(true, true);
    ASSERT_EQ(inhibitors().size(), 1u);

    if (GetParam().power == ReleaseCase::Power::battery) {
        setOnMains(false);
    } else if (GetParam().power == ReleaseCase::Power::unreadable) {
        // Removing the whole power folder makes the source unreadable, which the controller treats
        // like battery power and releases.
        fs::remove_all(power.path());
    }
    controller.update(GetParam().isEnabled, GetParam().hasActiveExperiment);
    EXPECT_FALSE(controller.isPreventingSleep());
    EXPECT_TRUE(waitUntil([&] { return inhibitors().empty(); }));

    // Repeating the same update must not take a new inhibitor.
    controller.update(GetParam().isEnabled, GetParam().hasActiveExperiment);
    EXPECT_TRUE(inhibitors().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SleepPreventionRelease,
                         ::testing::Values(ReleaseCase{"onBattery", true, true, ReleaseCase::Power::battery},
                                           ReleaseCase{"whenWorkEnds", true, false, ReleaseCase::Power::mains},
                                           ReleaseCase{"whenTheSettingIsOff", false, true, ReleaseCase::Power::mains},
                                           ReleaseCase{"whenPowerCannotBeRead", true, true,
                                                       ReleaseCase::Power::unreadable}),
                         testsupport::CaseName());

} // namespace
} // namespace halvorin
