#include "alerts/ExperimentAlertEngine.h"

#include "alerts/RuleStateSteps.h"

#include <cmath>

namespace halvorin {
namespace {

bool isActive(ExperimentRunStatus status) {
    return status == ExperimentRunStatus::running || status == ExperimentRunStatus::stalled;
}

// Seconds since the run last sent anything; 0 when that lies in the future.
double silenceSeconds(const ExperimentRunSummary& run, Date now) {
    const double silence = now.secondsSince(run.lastHeartbeatAt.value_or(run.updatedAt));
    return silence > 0 ? silence : 0;
}

ExperimentAlertEngine::Condition metricCondition(const ExperimentAlertRule& rule, const ExperimentRunSummary& run,
                                                 bool above) {
    const std::string metric = rule.metricName.value_or("metric");
    const double threshold = rule.threshold.value_or(0);
    std::optional<double> measured;
    if (const auto found = run.metrics.find(metric); found != run.metrics.end()) {
        measured = found->second;
    }
    const bool holds =
        measured && std::isfinite(threshold) && (above ? *measured >= threshold : *measured <= threshold);
    return {holds, measured, metric + " 목표 도달",
            run.name + "의 " + metric + "이 " + formattedNumber(threshold) + (above ? " 이상입니다." : " 이하입니다.")};
}

} // namespace

ExperimentAlertEngine::ExperimentAlertEngine(std::shared_ptr<AlertRulePersistence> persistence,
                                             std::shared_ptr<NotificationEventSink> sink)
    : m_persistence(std::move(persistence))
    , m_runStatePersistence(dynamic_cast<ExperimentRunStatePersistence*>(m_persistence.get()))
    , m_sink(std::move(sink)) {}

void ExperimentAlertEngine::evaluate(const std::vector<ExperimentRunSummary>& runs,
                                     const std::vector<ExperimentAlertRule>& rules, Date now) {
    for (const ExperimentAlertRule& rule : rules) {
        if (!rule.isEnabled || rule.isDeleted) {
            continue;
        }
        for (const ExperimentRunSummary& run : runs) {
            if (rule.matches(run)) {
                evaluate(rule, run, now);
            }
        }
    }
}

ExperimentAlertEngine::Condition ExperimentAlertEngine::condition(const ExperimentAlertRule& rule,
                                                                  const ExperimentRunSummary& run, Date now) {
    const double duration = rule.durationSeconds;
    const std::string minutes = wholeNumberText(duration / 60);
    switch (rule.kind) {
    case ExperimentAlertRuleKind::succeeded:
        return {run.status == ExperimentRunStatus::succeeded, std::nullopt, "실험 완료",
                run.name + "이 정상적으로 끝났어요."};
    case ExperimentAlertRuleKind::failed:
        return {run.status == ExperimentRunStatus::failed, std::nullopt, "실험 실패",
                run.name + "이 실패했습니다. Mac에서 오류를 확인하세요."};
    case ExperimentAlertRuleKind::metricAbove:
        return metricCondition(rule, run, true);
    case ExperimentAlertRuleKind::metricBelow:
        return metricCondition(rule, run, false);
    case ExperimentAlertRuleKind::stalled: {
        const double silence = silenceSeconds(run, now);
        return {isActive(run.status) && std::isfinite(duration) && duration <= silence, silence, "실험 진행 멈춤",
                run.name + "이 " + minutes + "분 동안 갱신되지 않았어요."};
    }
    case ExperimentAlertRuleKind::etaWithin:
        return {run.status == ExperimentRunStatus::running && run.etaSeconds && std::isfinite(duration) &&
                    *run.etaSeconds <= duration,
                run.etaSeconds, "실험 종료 임박", run.name + "이 약 " + minutes + "분 안에 끝날 예정이에요."};
    default:
        return {};
    }
}

void ExperimentAlertEngine::evaluate(const ExperimentAlertRule& rule, const ExperimentRunSummary& run, Date now) {
    const std::string key = "experiment-rule:" + rule.id + ":" + run.runID;
    const PersistedRuleEvaluationState state = loadRuleStateOrFresh(*m_persistence, key);
    const Condition result = condition(rule, run, now);

    if (!result.isTriggered) {
        if (!(state.isArmed && state.lastValue == result.value)) {
            saveRuleStateQuietly(*m_persistence, rearmed(state, result.value));
        }
        return;
    }
    if (!state.isArmed || isCoolingDown(state, now, rule.cooldownSeconds)) {
        return;
    }
    const RuleFiring firing{
        rule.id + "-" + run.runID, result.title, result.body, now, run.serverID, run.runID, result.value};
    const std::optional<CloudAlertEvent> event = commitFiring(*m_persistence, state, firing);
    if (!event) {
        return;
    }
    if (rule.kind == ExperimentAlertRuleKind::stalled && m_runStatePersistence != nullptr) {
        try {
            m_runStatePersistence->markRunStalled(run.runID, now);
        } catch (...) {
            // The notification goes out all the same.
        }
    }
    if (m_sink) {
        m_sink->send(*event);
    }
}

} // namespace halvorin
