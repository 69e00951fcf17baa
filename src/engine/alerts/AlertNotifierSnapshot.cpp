/*
 * Evaluates one successful poll for temperature, VRAM and idle, in that order, each against every
 * covering rule or, when no rule covers the server, against the server's own settings. Temperature
 * and VRAM first turn the reading into a LevelCheck whose fires and rearms flags are decided up
 * front. evaluateLevel then applies the stored armed/fired state, while evaluateLevelFallback
 * without a rule store only checks the cool-down gate. Idle goes to evaluateIdle. Times come from
 * the snapshot's capture time.
 */
#include "alerts/AlertNotifier.h"

#include <algorithm>
#include <cmath>

namespace halvorin {
namespace {

// With the 2-degree hysteresis a rule at 82 °C fires at 82 or above and re-arms only at 80 or
// below; readings in between change nothing.
constexpr double kDefaultRuleTemperature = 82;
constexpr double kTemperatureHysteresis = 2;
// A rule without a threshold fires at 95 % and re-arms at 90 %; one at 85 % re-arms at 80 %, five
// points below.
constexpr double kDefaultRuleMemoryPercent = 95;
constexpr double kDefaultRuleMemoryRearmPercent = 90;
constexpr double kMemoryHysteresis = 5;
constexpr double kIdleUtilizationPercent = 5;

std::string ruleKey(const ExperimentAlertRule& rule, const ServerConfiguration& server) {
    return "infrastructure-rule:" + rule.id + ":" + server.id.lowercaseString();
}

std::string ruleEventIDRoot(const ExperimentAlertRule& rule, const ServerConfiguration& server) {
    return rule.id + "-" + server.id.lowercaseString();
}

// Every GPU below 5 % and no GPU process; a snapshot with neither counts as idle.
bool isIdle(const HostSnapshot& snapshot) {
    // all_of over no GPUs is true, so a snapshot with no GPUs and no processes counts as idle.
    return snapshot.processes().empty() && std::ranges::all_of(snapshot.gpus(), [](const GPUDevice& gpu) {
               return gpu.utilization < kIdleUtilizationPercent;
           });
}

// A threshold that is not finite never lets an alert fire.
bool reaches(std::optional<double> value, double threshold) {
    // A missing value never reaches, and a NaN value fails the comparison and never reaches
    // either.
    return value && std::isfinite(threshold) && *value >= threshold;
}

} // namespace

void AlertNotifier::evaluate(const ServerConfiguration& server, const HostSnapshot& snapshot) {
    // Temperature, VRAM and idle are evaluated one after another; each reads its own rules.
    evaluateTemperature(server, snapshot);
    evaluateMemory(server, snapshot);
    evaluateIdleStep(server, snapshot);
}

void AlertNotifier::evaluateTemperature(const ServerConfiguration& server, const HostSnapshot& snapshot) {
    // Without a temperature reading the body is empty, but then fires is false and rearms is true,
    // so that body is never posted.
    const std::optional<double> hottest = snapshot.hottestTemperature();
    const std::string title = server.displayName + " 온도 경고";
    const std::string body = hottest ? "가장 뜨거운 GPU가 " + wholeNumberText(*hottest) + "°C에 도달했습니다." : "";

    const std::vector<ExperimentAlertRule> rules = configuredRules(ExperimentAlertRuleKind::temperatureAbove, server);
    if (rules.empty()) {
        const ServerAlertConfiguration& settings = server.alerts;
        const double threshold = settings.temperatureThreshold;
        const std::string key = "server-temperature:" + server.id.uuidString();
        // Fallback mode uses the same key as state key and event id root; its threshold comes from
        // the server settings with no default.
        const LevelCheck check{key,
                               key,
                               hottest,
                               settings.temperatureEnabled && reaches(hottest, threshold),
                               !settings.temperatureEnabled || !hottest ||
                                   *hottest <= threshold - kTemperatureHysteresis,
                               kFallbackLevelCooldownSeconds,
                               title,
                               body};
        evaluateLevelFallback(check, server, snapshot);
        return;
    }
    for (const ExperimentAlertRule& rule : rules) {
        // A rule without a threshold uses 82 °C.
        const double threshold = rule.threshold.value_or(kDefaultRuleTemperature);
        evaluateLevel(LevelCheck{ruleKey(rule, server), ruleEventIDRoot(rule, server), hottest,
                                 rule.isEnabled && reaches(hottest, threshold),
                                 !rule.isEnabled || !hottest || *hottest <= threshold - kTemperatureHysteresis,
                                 rule.cooldownSeconds, title, body},
                      server, snapshot);
    }
}

void AlertNotifier::evaluateMemory(const ServerConfiguration& server, const HostSnapshot& snapshot) {
    // The busiest GPU's memory fraction as a percent, e.g. 0.93 gives 93; the value is always
    // present, unlike the temperature.
    const double percent = snapshot.maximumMemoryFraction() * 100;
    const std::string title = server.displayName + " VRAM 경고";
    const std::string body = "GPU VRAM 사용량이 " + wholeNumberText(percent) + "%에 도달했습니다.";

    const std::vector<ExperimentAlertRule> rules = configuredRules(ExperimentAlertRuleKind::vramAbove, server);
    if (rules.empty()) {
        const ServerAlertConfiguration& settings = server.alerts;
        const double threshold = settings.memoryThresholdPercent;
        const std::string key = "server-memory:" + server.id.uuidString();
        const LevelCheck check{key,
                               key,
                               percent,
                               settings.memoryEnabled && reaches(percent, threshold),
                               !settings.memoryEnabled || percent <= threshold - kMemoryHysteresis,
                               kFallbackLevelCooldownSeconds,
                               title,
                               body};
        evaluateLevelFallback(check, server, snapshot);
        return;
    }
    for (const ExperimentAlertRule& rule : rules) {
        const double threshold = rule.threshold.value_or(kDefaultRuleMemoryPercent);
        // An explicit threshold re-arms 5 points below it; the default re-arm level 90 equals 95
        // minus the same 5.
        const double rearmLevel = rule.threshold ? *rule.threshold - kMemoryHysteresis : kDefaultRuleMemoryRearmPercent;
        evaluateLevel(LevelCheck{ruleKey(rule, server), ruleEventIDRoot(rule, server), percent,
                                 rule.isEnabled && reaches(percent, threshold),
                                 !rule.isEnabled || percent <= rearmLevel, rule.cooldownSeconds, title, body},
                      server, snapshot);
    }
}

void AlertNotifier::evaluateIdleStep(const ServerConfiguration& server, const HostSnapshot& snapshot) {
    const bool idle = isIdle(snapshot);
    const std::vector<ExperimentAlertRule> rules = configuredRules(ExperimentAlertRuleKind::serverIdle, server);
    if (rules.empty()) {
        const ServerAlertConfiguration& settings = server.alerts;
        // The settings give minutes, e.g. 30 becomes 1800 seconds; with no event id root the key
        // serves as one.
        evaluateIdle(IdleCheck{"server-idle:" + server.id.uuidString(), "idle-since-" + server.id.uuidString(),
                               std::nullopt, settings.idleEnabled, static_cast<double>(settings.idleMinutes) * 60,
                               kFallbackIdleCooldownSeconds},
                     idle, server, snapshot);
        return;
    }
    for (const ExperimentAlertRule& rule : rules) {
        // A rule needs at least a minute of idleness; a duration that is not finite stays so and never fires.
        const double duration = std::isfinite(rule.durationSeconds)
                                    ? std::max(rule.durationSeconds, kMinimumRuleIdleSeconds)
                                    : rule.durationSeconds;
        // Each rule tracks its own idle start, so rules with different durations measure the same
        // period independently.
        evaluateIdle(IdleCheck{ruleKey(rule, server), "idle-since:" + rule.id + ":" + server.id.uuidString(),
                               ruleEventIDRoot(rule, server), rule.isEnabled, duration, rule.cooldownSeconds},
                     idle, server, snapshot);
    }
}

void AlertNotifier::evaluateLevel(const LevelCheck& check, const ServerConfiguration& server,
                                  const HostSnapshot& snapshot) {
    // Without a rule store rule mode never arises, since configuredRules then yields none and
    // fallback takes evaluateLevelFallback's own path.
    if (m_rulePersistence == nullptr) {
        return;
    }
    const RuleState from = ruleState(check.key);
    // Re-arming is checked first; fires and rearms cannot both hold, since fires needs an enabled
    // alert at or above the threshold.
    if (check.rearms) {
        // An armed state takes the value in memory only; it is stored with the key's next write.
        const PersistedRuleEvaluationState next = rearmed(from.state, check.value);
        // An armed state costs no database work; only a fired state being re-armed is written,
        // since a restart must see it armed.
        if (from.state.isArmed) {
            remember(from, next);
        } else {
            write(from, next);
        }
        return;
    }
    const Date capturedAt = snapshot.capturedAt();
    // A firing needs the condition, an armed state and a cool-down measured from the snapshot
    // time, not from the clock.
    if (!check.fires || !from.state.isArmed || isCoolingDown(from.state, capturedAt, check.cooldown)) {
        remember(from, from.state);
        return;
    }
    fire(from,
         RuleFiring{check.eventIDRoot, check.title, check.body, capturedAt, server.id, std::nullopt, check.value});
}

void AlertNotifier::evaluateLevelFallback(const LevelCheck& check, const ServerConfiguration& server,
                                          const HostSnapshot& snapshot) {
    // With a rule store fallback keys follow the same armed/fired states as rule keys.
    if (m_rulePersistence != nullptr) {
        evaluateLevel(check, server, snapshot);
        return;
    }
    // fires is tested first because canSend records a send whenever it passes, which would start a
    // cool-down without an alert.
    if (!check.fires || !canSend(check.key, check.cooldown)) {
        return;
    }
    const Date capturedAt = snapshot.capturedAt();
    recordAndPost(CloudAlertEvent{check.key + "-" + wholeNumberText(capturedAt.secondsSince1970), check.key,
                                  check.title, check.body, capturedAt, server.id, std::nullopt});
}

} // namespace halvorin
