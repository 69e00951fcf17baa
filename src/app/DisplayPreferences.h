#pragma once

#include "core/Json.h"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace halvorin {

// The three layouts of the dashboard window, in menu order.
enum class DashboardLayoutMode { detailed, mini, micro };
inline constexpr std::array<DashboardLayoutMode, 3> kAllDashboardLayoutModes = {
    DashboardLayoutMode::detailed, DashboardLayoutMode::mini, DashboardLayoutMode::micro};

// The colour appearance of the windows, in menu order.
enum class AppAppearance { system, light, dark };
inline constexpr std::array<AppAppearance, 3> kAllAppAppearances = {AppAppearance::system, AppAppearance::light,
                                                                    AppAppearance::dark};
// The colour scheme an appearance asks for; none follows the system.
enum class ColorScheme { light, dark };

// The GPU metrics a mini or micro layout can show, in menu order.
enum class MiniMetricKind { utilization, memory, power, temperature };
inline constexpr std::array<MiniMetricKind, 4> kAllMiniMetricKinds = {
    MiniMetricKind::utilization, MiniMetricKind::memory, MiniMetricKind::power, MiniMetricKind::temperature};

// How a server's GPU processes are listed.
enum class ProcessDisplayMode { grouped, raw };
inline constexpr std::array<ProcessDisplayMode, 2> kAllProcessDisplayModes = {ProcessDisplayMode::grouped,
                                                                              ProcessDisplayMode::raw};

// Raw values are what the settings keep; reading is exact (letter case and spaces count) and gives none for a text
// that names no case. Titles are the Korean texts of menus and pickers; symbols name the icon drawn beside them.
const char* rawValue(DashboardLayoutMode mode);
const char* rawValue(AppAppearance appearance);
const char* rawValue(MiniMetricKind kind);
const char* rawValue(ProcessDisplayMode mode);
std::optional<DashboardLayoutMode> dashboardLayoutModeFromRawValue(std::string_view raw);
std::optional<AppAppearance> appAppearanceFromRawValue(std::string_view raw);
std::optional<MiniMetricKind> miniMetricKindFromRawValue(std::string_view raw);
std::optional<ProcessDisplayMode> processDisplayModeFromRawValue(std::string_view raw);

const char* displayTitle(DashboardLayoutMode mode);
const char* displayTitle(AppAppearance appearance);
const char* displayTitle(MiniMetricKind kind);
const char* displayTitle(ProcessDisplayMode mode);
const char* symbolName(DashboardLayoutMode mode);
const char* symbolName(MiniMetricKind kind);
std::optional<ColorScheme> colorScheme(AppAppearance appearance);

// The layout for a window that the user has just resized to this content size, starting from `current`. The bands
// overlap so that a window near a boundary does not flip back and forth.
DashboardLayoutMode modeForResizedWindow(DashboardLayoutMode current, double width, double height);

// One remembered window frame in screen points, origin at the bottom-left with y upward.
struct StoredWindowFrame {
    double x = 0;
    double y = 0; // bottom edge
    double width = 0;
    double height = 0;

    friend bool operator==(const StoredWindowFrame&, const StoredWindowFrame&) = default;
};

// Frames by the raw value of their layout, as kept under "windowFrames.v1".
using StoredWindowFrames = std::map<std::string, StoredWindowFrame>;

// A frame is the object {"x", "y", "width", "height"} with the keys in that order, each a number; reading needs all
// four and ignores other keys. The map is one object keyed by layout. Encoding fails with JsonError on a number
// that is not finite; decoding fails with JsonError, and one frame that does not read fails the whole map.
std::string encodeStoredWindowFrames(const StoredWindowFrames& frames);
StoredWindowFrame storedWindowFrameFromJson(const Json& json);
StoredWindowFrames decodeStoredWindowFrames(std::string_view text);

} // namespace halvorin
