/*
 * Turns GPU readings, host snapshots, processes and experiment runs into the texts, tints and
 * pixel sizes the detail screen draws, without any widget state. A reading that is missing, not
 * finite or too large for a 64-bit integer becomes the dash in kMissing, after truncated or the
 * same bound check runs ahead of each conversion. The functions build on one another:
 * GPUCardTexts::of gathers powerLabel, powerFraction, temperatureText and uuidTail, summaryTiles
 * reuses temperatureText and both tint rules, hostLine uses timeWithSeconds, and filteredProcesses
 * runs processMatchesSearch over processSearchLine. No function keeps state, so they can be called
 * in any order.
 */
#include "views/detail/DetailRules.h"

#include "design/AppPalette.h"
#include "design/DisplayFormat.h"
#include "design/TextStyles.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>

namespace halvorin::detail {
namespace {

// The text shown in place of any value that is missing or cannot be converted.
constexpr const char* kMissing = "—";
// 2^63, exact as a double: a whole number is converted only when strictly inside ±2^63, because
// casting a double out of an integer's range is undefined behaviour.
constexpr double kInt64Bound = 9223372036854775808.0;

// Truncated toward zero, when it fits 64 bits.
std::optional<std::int64_t> truncated(double value) {
    // 287.9 becomes 287 and -0.5 becomes 0; NaN and the infinities stay not finite and are
    // rejected below.
    const double whole = std::trunc(value);
    if (!std::isfinite(whole) || whole <= -kInt64Bound || whole >= kInt64Bound) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(whole);
}

} // namespace

// Five tints are fixed palette colours, secondary comes from the palette's text style and accent
// from the caller; the return after the switch covers a value outside the enum.
QColor tintColor(Tint tint, const QPalette& palette, const QColor& accent) {
    switch (tint) {
    case Tint::teal:
        return AppPalette::teal.qColor();
    case Tint::blue:
        return AppPalette::blue.qColor();
    case Tint::amber:
        return AppPalette::amber.qColor();
    case Tint::red:
        return AppPalette::red.qColor();
    case Tint::green:
        return AppPalette::green.qColor();
    case Tint::secondary:
        return TextStyles::secondary(palette);
    case Tint::accent:
        return accent;
    }
    return accent;
}

// scaled(14, 0.5, 8) = max(7, 8) = 8, while at scale 1 it gives 14.
double scaled(double k, double scale, double floor) {
    return std::max(k * scale, floor);
}

// The values fill GPUCardMetrics in the order its fields are declared, so this list must follow
// that order; at s = 1 each size is its first number, and the last two flags turn on at 0.85 and
// 0.9.
GPUCardMetrics GPUCardMetrics::at(double s) {
    return GPUCardMetrics{
        scaled(14, s, 8),  scaled(3, s, 1),   scaled(6, s, 3),   scaled(16, s, 9),   scaled(13, s, 10),
        scaled(18, s, 12), scaled(3, s, 1),   scaled(7, s, 4),   scaled(14, s, 11),  scaled(10, s, 8),
        scaled(11, s, 9),  scaled(23, s, 18), scaled(54, s, 31), scaled(2, s, 1.25), scaled(22, s, 12),
        scaled(9, s, 6),   scaled(5, s, 3),   scaled(10, s, 8),  scaled(11, s, 8),   scaled(6, s, 3),
        scaled(14, s, 8),  scaled(11, s, 9),  scaled(10, s, 8),  s >= 0.85,          s >= 0.9,
    };
}

// A draw of 287.6 with a limit of 450 gives "287 / 450 W", without a limit "287 W", and with a
// limit that is not finite "287 / — W"; a draw that is missing or not finite gives "—" alone.
std::string powerLabel(const GPUDevice& gpu) {
    if (!gpu.powerDrawWatts) {
        return kMissing;
    }
    const auto draw = truncated(*gpu.powerDrawWatts);
    if (!draw) {
        return kMissing;
    }
    if (!gpu.powerLimitWatts) {
        return std::to_string(*draw) + " W";
    }
    const auto limit = truncated(*gpu.powerLimitWatts);
    return std::to_string(*draw) + " / " + (limit ? std::to_string(*limit) : std::string(kMissing)) + " W";
}

double powerFraction(const GPUDevice& gpu) {
    return gpu.powerFraction().value_or(0);
}

std::string temperatureText(std::optional<double> celsius) {
    const auto whole = celsius ? truncated(*celsius) : std::nullopt;
    return whole ? std::to_string(*whole) + "°C" : std::string(kMissing);
}

// Works in UTF-32 so the cut counts code points and never splits a multi-byte character; 12 code
// points or fewer return the input unchanged.
std::string uuidTail(const std::string& uuid) {
    const std::u32string characters = QString::fromStdString(uuid).toStdU32String();
    if (characters.size() <= 12) {
        return uuid;
    }
    return QString::fromStdU32String(characters.substr(characters.size() - 12)).toStdString();
}

// The tooltip and the accessible label both carry the process count; the label reads, for example,
// "GPU 0, 87%, 3개 작업".
GPUCardTexts GPUCardTexts::of(const GPUDevice& gpu, std::size_t processCount) {
    GPUCardTexts texts{};
    texts.index = "GPU " + std::to_string(gpu.index);
    switch (gpu.state()) {
    case GPUActivityState::idle:
        texts.state = "IDLE";
        texts.stateTint = Tint::secondary;
        texts.avatarSymbol = "moon.fill";
        texts.avatarTint = Tint::blue;
        break;
    case GPUActivityState::busy:
        texts.state = "BUSY";
        texts.stateTint = Tint::amber;
        texts.avatarSymbol = "bolt.fill";
        texts.avatarTint = Tint::amber;
        break;
    case GPUActivityState::max:
        texts.state = "MAX";
        texts.stateTint = Tint::red;
        texts.avatarSymbol = "burst.fill";
        texts.avatarTint = Tint::red;
        break;
    }
    texts.utilization = DisplayFormat::percent(gpu.utilization);
    texts.memory = DisplayFormat::memory(gpu.memoryUsedMiB) + " / " + DisplayFormat::memory(gpu.memoryTotalMiB);
    texts.memoryFraction = gpu.memoryFraction();
    texts.power = powerLabel(gpu);
    texts.powerFraction = detail::powerFraction(gpu);
    texts.temperature = temperatureText(gpu.temperatureCelsius);
    texts.uuidTail = detail::uuidTail(gpu.uuid);
    const std::string count = std::to_string(processCount);
    texts.tooltip = count + "개 작업 · 클릭하여 보기";
    texts.accessibleLabel = texts.index + ", " + texts.utilization + ", " + count + "개 작업";
    return texts;
}

// Not a number becomes 1, anything else is clamped: a stored 2.0 draws at 1.2, giving the grid 348
// and 516 and a section spacing of 14.4.
DetailGridMetrics DetailGridMetrics::at(double cardScale) {
    const double s = std::isnan(cardScale) ? 1.0 : std::min(std::max(cardScale, 0.65), 1.2);
    return DetailGridMetrics{s, AdaptiveGridMetrics{290 * s, 430 * s, scaled(26, s, 14), scaled(18, s, 12)},
                             scaled(12, s, 9)};
}

const char* phaseText(ConnectionPhase phase) {
    switch (phase) {
    case ConnectionPhase::idle:
        return "대기 중";
    case ConnectionPhase::connecting:
        return "연결 중";
    case ConnectionPhase::online:
        return "온라인";
    case ConnectionPhase::offline:
        return "오프라인";
    }
    return "대기 중";
}

// The percent is compared unrounded, so 94.99 is amber and 70.0 already amber.
Tint utilizationTint(double percent) {
    if (percent >= 95) {
        return Tint::red;
    }
    return percent >= 70 ? Tint::amber : Tint::teal;
}

// A NaN reading counts as missing; 81.9 is amber and 82 red.
Tint temperatureTint(std::optional<double> celsius) {
    if (!celsius || std::isnan(*celsius)) {
        return Tint::secondary;
    }
    if (*celsius >= 82) {
        return Tint::red;
    }
    return *celsius >= 70 ? Tint::amber : Tint::green;
}

// The tiles come in the order utilisation, VRAM, temperature, jobs. The utilisation tile is tinted
// by the average, not the maximum, and the jobs tile counts groups as its value and raw processes
// as its detail: five processes in two groups give "2 그룹" and "5 프로세스".
std::array<MetricTileModel, 4> summaryTiles(const HostSnapshot& snapshot) {
    const double average = snapshot.averageUtilization();
    const auto hottest = snapshot.hottestTemperature();
    const auto groups = GPUProcessGrouping::groups(snapshot.processes());
    return {{
        {"GPU 사용률", DisplayFormat::percent(average),
         "최고 " + DisplayFormat::percent(snapshot.maximumUtilization()) + " · 유휴 " +
             std::to_string(snapshot.idleGPUCount()),
         "gauge.with.dots.needle.67percent", utilizationTint(average)},
        {"VRAM", DisplayFormat::memory(snapshot.totalMemoryUsedMiB()),
         "/ " + DisplayFormat::memory(snapshot.totalMemoryMiB()), "memorychip", Tint::blue},
        {"온도", temperatureText(hottest), "가장 높은 온도", "thermometer.medium", temperatureTint(hottest)},
        {"활성 작업", std::to_string(groups.size()) + " 그룹",
         std::to_string(snapshot.processes().size()) + " 프로세스", "terminal", Tint::teal},
    }};
}

// Seconds go after the first "mm" only when the short pattern has none, so "h:mm AP" becomes
// "h:mm:ss AP"; a pattern without "mm" is used as it is. The date is rounded to the nearest
// millisecond.
QString timeWithSeconds(Date date, const QLocale& locale) {
    QString pattern = locale.timeFormat(QLocale::ShortFormat);
    if (!pattern.contains(QLatin1String("ss"))) {
        const qsizetype minutes = pattern.indexOf(QLatin1String("mm"));
        if (minutes >= 0) {
            pattern.insert(minutes + 2, QLatin1String(":ss"));
        }
    }
    const auto milliseconds = static_cast<qint64>(std::llround(date.secondsSince1970 * 1000));
    return locale.toString(QDateTime::fromMSecsSinceEpoch(milliseconds), pattern);
}

// Without a snapshot only the configured SSH host is shown; with one, the hostname, latency and
// capture time are joined by bullets.
QString hostLine(const ServerConfiguration& server, const HostSnapshot* snapshot, const QLocale& locale) {
    if (!snapshot) {
        return QString::fromStdString(server.sshHost);
    }
    return QStringLiteral("%1  •  %2 ms  •  업데이트 %3")
        .arg(QString::fromStdString(snapshot->hostname()))
        .arg(snapshot->latencyMilliseconds())
        .arg(timeWithSeconds(snapshot->capturedAt(), locale));
}

double jobRowHeight(bool compact) {
    return compact ? 96 : 112;
}
double jobListMaximumHeight(bool compact) {
    return compact ? 270 : 380;
}
// At least one row high even with no jobs, and capped: three compact jobs need 288, which is cut
// to 270, and zero jobs give 96.
double jobListHeight(std::size_t jobCount, bool compact) {
    const double row = jobRowHeight(compact);
    return std::min(jobListMaximumHeight(compact), std::max(row, row * double(jobCount)));
}
double jobsPopoverWidth(bool compact) {
    return compact ? 390 : 460;
}

// Offered only outside compact mode, and only when the process has a command that differs from its
// concise form.
bool showsFullCommand(const GPUProcessRecord& process, bool compact) {
    return !compact && process.command && *process.command != conciseCommand(process);
}

std::array<std::string, 3> processMetaTexts(const GPUProcessRecord& process) {
    return {"PID " + std::to_string(process.pid), process.user ? *process.user : std::string("사용자 —"),
            DisplayFormat::duration(process.elapsedSeconds)};
}

// Indices appear in the order gpuIndices returns them; a group without any gives "GPU ".
std::string gpuIndexList(const GPUProcessGroup& group) {
    std::string text = "GPU ";
    bool first = true;
    for (const auto index : group.gpuIndices()) {
        text += (first ? "" : ", ") + std::to_string(index);
        first = false;
    }
    return text;
}

std::string commandTooltip(const GPUProcessRecord& process) {
    return process.command ? *process.command : process.processName;
}

// Fields are joined by single spaces and absent ones skipped: user alice, name python, pid 12 on
// GPU 0 give "alice python 12 0", so the pid and GPU index can be searched.
std::string processSearchLine(const GPUProcessRecord& process) {
    std::string line;
    const auto append = [&line](const std::string& part) {
        line += line.empty() ? part : " " + part;
    };
    if (process.user) {
        append(*process.user);
    }
    append(process.processName);
    if (process.command) {
        append(*process.command);
    }
    if (process.workingDirectory) {
        append(*process.workingDirectory);
    }
    append(std::to_string(process.pid));
    append(std::to_string(process.gpuIndex));
    return line;
}

// Both sides are lowered under the same locale, making the match a case-insensitive substring
// test.
bool processMatchesSearch(const GPUProcessRecord& process, const QString& search, const QLocale& locale) {
    if (search.isEmpty()) {
        return true;
    }
    const QString line = locale.toLower(QString::fromStdString(processSearchLine(process)));
    return line.contains(locale.toLower(search));
}

// Keeps the processes that pass in their input order.
std::vector<GPUProcessRecord> filteredProcesses(const std::vector<GPUProcessRecord>& processes, const QString& search,
                                                const QLocale& locale) {
    std::vector<GPUProcessRecord> passed;
    std::copy_if(processes.begin(), processes.end(), std::back_inserter(passed),
                 [&](const GPUProcessRecord& process) { return processMatchesSearch(process, search, locale); });
    return passed;
}

// Two processes give 102, raised to 110; five give 204; nine give 340, cut to 320.
double groupTableHeight(std::int64_t processCount) {
    return std::min(std::max(double(processCount) * 34 + 34, 110.0), 320.0);
}

RunStatusPresentation runStatusPresentation(ExperimentRunStatus status) {
    switch (status) {
    case ExperimentRunStatus::running:
        return {"waveform.path.ecg", "진행 중", Tint::accent};
    case ExperimentRunStatus::succeeded:
        return {"checkmark.circle.fill", "완료", Tint::green};
    case ExperimentRunStatus::failed:
        return {"xmark.circle.fill", "실패", Tint::red};
    case ExperimentRunStatus::stalled:
        return {"pause.circle.fill", "멈춤 감지", Tint::amber};
    case ExperimentRunStatus::ended:
        return {"stop.circle", "종료됨", Tint::secondary};
    }
    return {"stop.circle", "종료됨", Tint::secondary};
}

// 7325 s gives "2시간 2분"; 3599.6 rounds to 3600 and gives "1시간 0분"; negative spans show "0초".
std::string formatDuration(double seconds) {
    const double rounded = std::round(seconds);
    if (!std::isfinite(rounded) || rounded <= -kInt64Bound || rounded >= kInt64Bound) {
        return kMissing;
    }
    const auto t = static_cast<std::int64_t>(rounded);
    if (t >= 3600) {
        return std::to_string(t / 3600) + "시간 " + std::to_string((t % 3600) / 60) + "분";
    }
    if (t >= 60) {
        return std::to_string(t / 60) + "분";
    }
    return std::to_string(std::max<std::int64_t>(t, 0)) + "초";
}

// Zero is handled apart because log10(0) is minus infinity. For 0.012345 the magnitude is -2 and
// the factor 10^4, so it rounds to 0.0123 shown with 4 decimals; 1234.5 rounds to 1230 with 0
// decimals. For a tiny subnormal value the factor overflows and the product turns NaN, so the
// value is kept unrounded.
QString threeSignificantDigits(double value, const QLocale& locale) {
    if (!std::isfinite(value)) {
        return QString::fromUtf8(kMissing);
    }
    if (value == 0) {
        return locale.toString(0.0, 'f', 2);
    }
    const double magnitude = std::floor(std::log10(std::fabs(value)));
    const double factor = std::pow(10.0, 2 - magnitude);
    double rounded = std::round(value * factor) / factor;
    if (!std::isfinite(rounded)) {
        rounded = value;
    }
    // Decimals are taken from the rounded value, so 99.96 rounds to 100 and shows "100" rather
    // than "100.0".
    const int decimals = std::max(0, 2 - int(std::floor(std::log10(std::fabs(rounded)))));
    return locale.toString(rounded, 'f', decimals);
}

std::vector<QString> shownMetrics(const std::map<std::string, double>& metrics, const QLocale& locale) {
    // std::map orders its names by byte, which for UTF-8 is code-point order: upper case before lower case.
    std::vector<QString> shown;
    for (const auto& [name, value] : metrics) {
        // Only the first four names in map order are shown; the rest are dropped.
        if (shown.size() == 4) {
            break;
        }
        shown.push_back(QString::fromStdString(name) + QLatin1Char(' ') + threeSignificantDigits(value, locale));
    }
    return shown;
}

// 0.456 gives "46" followed by the locale's percent sign; the digits come from QString::number,
// not from the locale.
QString progressPercent(double fraction, const QLocale& locale) {
    const double percent = std::round(fraction * 100);
    if (!std::isfinite(percent) || std::fabs(percent) >= kInt64Bound) {
        return QString::fromUtf8(kMissing);
    }
    return QString::number(static_cast<qint64>(percent)) + locale.percent();
}

// A future date, or a NaN span (std::max keeps its first argument when the comparison fails),
// gives "0초 전". The cap at 1e15 keeps the cast in range, and units floor: 3599 s is "59분 전" and
// 90000 s "1일 전".
QString relativeTimeText(Date date, Date now) {
    const double elapsed = std::max(0.0, now.secondsSince(date));
    const auto whole = static_cast<qint64>(std::min(elapsed, 1e15));
    if (whole < 60) {
        return QStringLiteral("%1초 전").arg(whole);
    }
    if (whole < 3600) {
        return QStringLiteral("%1분 전").arg(whole / 60);
    }
    if (whole < 86400) {
        return QStringLiteral("%1시간 전").arg(whole / 3600);
    }
    return QStringLiteral("%1일 전").arg(whole / 86400);
}

} // namespace halvorin::detail
