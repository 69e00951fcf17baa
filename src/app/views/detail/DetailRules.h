#pragma once

#include "core/ExperimentRunSummary.h"
#include "core/Model.h"
#include "core/ProcessGrouping.h"
#include "core/ServerRuntime.h"
#include "design/AdaptiveGridLayout.h"

#include <QColor>
#include <QLocale>
#include <QPalette>
#include <QString>

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What the server detail screen shows, as plain rules: every size, text and colour choice, without widgets.
namespace halvorin::detail {

// The colours that texts and symbols of the screen take; `accent` is the server's.
enum class Tint { teal, blue, amber, red, green, secondary, accent };
QColor tintColor(Tint tint, const QPalette& palette, const QColor& accent = {});

// max(k × s, floor).
double scaled(double k, double scale, double floor);

// The GPU card at card scale s; every size in pixels.
struct GPUCardMetrics {
    double sectionSpacing, horizontalMargin, topMargin, bottomMargin;
    double avatarFont, avatarWidth, titleSpacing, indexStateSpacing;
    double indexFont, stateFont, nameFont, utilizationFont;
    double chartHeight, chartLineWidth, lastPointSize;
    double metricRowsSpacing, metricRowSpacing, metricTitleFont, metricValueFont, barHeight;
    double footerSpacing, footerFont, uuidFont;
    bool showsName;     // from s = 0.85
    bool showsUUIDTail; // from s = 0.9

    static GPUCardMetrics at(double scale);
};

// The card's texts and bar fractions for one GPU and its processes.
struct GPUCardTexts {
    std::string index;        // "GPU 0"
    std::string state;        // "IDLE", "BUSY", "MAX"
    Tint stateTint;           // secondary, amber, red
    const char* avatarSymbol; // moon, bolt, burst
    Tint avatarTint;          // blue, amber, red
    std::string utilization;  // "87%"
    std::string memory;       // "12.3 GiB / 80.0 GiB"
    double memoryFraction;
    std::string power; // "287 / 450 W"
    double powerFraction;
    std::string temperature; // "64°C"
    std::string uuidTail;    // last 12 characters
    std::string tooltip;     // "3개 작업 · 클릭하여 보기"
    std::string accessibleLabel;

    static GPUCardTexts of(const GPUDevice& gpu, std::size_t processCount);
};

std::string powerLabel(const GPUDevice& gpu);
// 0 when either reading is missing or the limit is not above 0.
double powerFraction(const GPUDevice& gpu);
// Truncated toward zero then "°C"; none or not finite gives "—".
std::string temperatureText(std::optional<double> celsius);
std::string uuidTail(const std::string& uuid);

// The GPU section of the screen for a stored card scale.
struct DetailGridMetrics {
    double scale; // clamped to 0.65 … 1.2; a value that is not a number is drawn as 1
    AdaptiveGridMetrics grid;
    double sectionSpacing;

    static DetailGridMetrics at(double cardScale);
};

const char* phaseText(ConnectionPhase phase);

struct MetricTileModel {
    std::string title;
    std::string value;
    std::string detail;
    const char* icon;
    Tint tint;
};
// GPU utilisation, VRAM, temperature, active jobs.
std::array<MetricTileModel, 4> summaryTiles(const HostSnapshot& snapshot);
// Red from 95, amber from 70, else teal; unrounded.
Tint utilizationTint(double percent);
// None: secondary; red from 82, amber from 70, else green; unrounded.
Tint temperatureTint(std::optional<double> celsius);

// "host • 87 ms • 업데이트 오후 3:04:05" with a snapshot, the SSH host without.
QString hostLine(const ServerConfiguration& server, const HostSnapshot* snapshot, const QLocale& locale);
// The locale's short time with ":ss" after the minutes.
QString timeWithSeconds(Date date, const QLocale& locale);

// The jobs popover.
double jobRowHeight(bool compact);
double jobListMaximumHeight(bool compact);
double jobListHeight(std::size_t jobCount, bool compact);
double jobsPopoverWidth(bool compact);
// Whether a process row offers the "전체 명령" disclosure.
bool showsFullCommand(const GPUProcessRecord& process, bool compact);
// "PID 12 · alice · 2h 5m"'s parts: "PID 12", the user or "사용자 —", the age.
std::array<std::string, 3> processMetaTexts(const GPUProcessRecord& process);
// "GPU 0, 1"
std::string gpuIndexList(const GPUProcessGroup& group);
// The full command, else the process name.
std::string commandTooltip(const GPUProcessRecord& process);

// The process section.
std::string processSearchLine(const GPUProcessRecord& process);
// Empty passes everything; otherwise the search line contains the text, letter case ignored under the locale.
bool processMatchesSearch(const GPUProcessRecord& process, const QString& search, const QLocale& locale);
std::vector<GPUProcessRecord> filteredProcesses(const std::vector<GPUProcessRecord>& processes, const QString& search,
                                                const QLocale& locale);
// min(max(n × 34 + 34, 110), 320)
double groupTableHeight(std::int64_t processCount);

// The experiment runs section.
inline constexpr std::size_t kShownRunLimit = 8;
struct RunStatusPresentation {
    const char* symbol;
    const char* label;
    Tint tint;
};
RunStatusPresentation runStatusPresentation(ExperimentRunStatus status);
// Korean: "2시간 2분", "59분", "59초", "0초"; rounded half away from zero; not finite or out of range gives "—".
std::string formatDuration(double seconds);
// Three significant digits in the locale's decimal format; not finite gives "—".
QString threeSignificantDigits(double value, const QLocale& locale);
// The first four metrics by name, "name value" each.
std::vector<QString> shownMetrics(const std::map<std::string, double>& metrics, const QLocale& locale);
// The locale's percent with no fraction digits, halves away from zero.
QString progressPercent(double fraction, const QLocale& locale);
// "N초 전", "N분 전", "N시간 전", "N일 전".
QString relativeTimeText(Date date, Date now);

} // namespace halvorin::detail
