/*
 * Converts the display enums to and from their stored raw strings and gives their titles and
 * symbol names. It also maps an appearance to a forced color scheme, picks a layout mode for a
 * resized window, and encodes or decodes the per-mode window frames as JSON. Raw values are the
 * keys that the settings and the frame map use, so changing one stops values that are already
 * stored from being read back.
 */
#include "DisplayPreferences.h"

#include <cmath>
#include <utility>

namespace halvorin {
namespace {

// Linear search comparing with rawValue, so a match is exact and case-sensitive and an unknown
// string gives empty; it only finds cases listed in the given array.
template <typename Enum, std::size_t N>
std::optional<Enum> fromRaw(const std::array<Enum, N>& cases, std::string_view raw) {
    for (Enum value : cases) {
        if (raw == rawValue(value)) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace

const char* rawValue(DashboardLayoutMode mode) {
    switch (mode) {
    case DashboardLayoutMode::detailed:
        return "detailed";
    case DashboardLayoutMode::mini:
        return "mini";
    case DashboardLayoutMode::micro:
        return "micro";
    }
    // Reached only for a value outside the enumerators; each switch in this file falls back to the
    // same case as its first label.
    return "detailed";
}

const char* rawValue(AppAppearance appearance) {
    switch (appearance) {
    case AppAppearance::system:
        return "system";
    case AppAppearance::light:
        return "light";
    case AppAppearance::dark:
        return "dark";
    }
    return "system";
}

const char* rawValue(MiniMetricKind kind) {
    switch (kind) {
    case MiniMetricKind::utilization:
        return "utilization";
    case MiniMetricKind::memory:
        return "memory";
    case MiniMetricKind::power:
        return "power";
    case MiniMetricKind::temperature:
        return "temperature";
    }
    return "utilization";
}

const char* rawValue(ProcessDisplayMode mode) {
    // Any value other than raw gives grouped; there is no separate fallback branch.
    return mode == ProcessDisplayMode::raw ? "raw" : "grouped";
}

std::optional<DashboardLayoutMode> dashboardLayoutModeFromRawValue(std::string_view raw) {
    return fromRaw(kAllDashboardLayoutModes, raw);
}

std::optional<AppAppearance> appAppearanceFromRawValue(std::string_view raw) {
    return fromRaw(kAllAppAppearances, raw);
}

std::optional<MiniMetricKind> miniMetricKindFromRawValue(std::string_view raw) {
    return fromRaw(kAllMiniMetricKinds, raw);
}

std::optional<ProcessDisplayMode> processDisplayModeFromRawValue(std::string_view raw) {
    return fromRaw(kAllProcessDisplayModes, raw);
}

const char* displayTitle(DashboardLayoutMode mode) {
    switch (mode) {
    case DashboardLayoutMode::detailed:
        return "상세";
    case DashboardLayoutMode::mini:
        return "미니";
    case DashboardLayoutMode::micro:
        return "초미니";
    }
    return "상세";
}

const char* displayTitle(AppAppearance appearance) {
    switch (appearance) {
    case AppAppearance::system:
        return "시스템";
    case AppAppearance::light:
        return "라이트";
    case AppAppearance::dark:
        return "다크";
    }
    return "시스템";
}

const char* displayTitle(MiniMetricKind kind) {
    switch (kind) {
    case MiniMetricKind::utilization:
        return "GPU 사용률";
    case MiniMetricKind::memory:
        return "VRAM";
    case MiniMetricKind::power:
        return "전력";
    case MiniMetricKind::temperature:
        return "온도";
    }
    return "GPU 사용률";
}

const char* displayTitle(ProcessDisplayMode mode) {
    return mode == ProcessDisplayMode::raw ? "원본" : "그룹";
}

const char* symbolName(DashboardLayoutMode mode) {
    switch (mode) {
    case DashboardLayoutMode::detailed:
        return "rectangle.split.2x1";
    case DashboardLayoutMode::mini:
        return "rectangle.compress.vertical";
    case DashboardLayoutMode::micro:
        return "minus.rectangle";
    }
    return "rectangle.split.2x1";
}

const char* symbolName(MiniMetricKind kind) {
    switch (kind) {
    case MiniMetricKind::utilization:
        return "gauge.with.dots.needle.67percent";
    case MiniMetricKind::memory:
        return "memorychip";
    case MiniMetricKind::power:
        return "bolt";
    case MiniMetricKind::temperature:
        return "thermometer.medium";
    }
    return "gauge.with.dots.needle.67percent";
}

// System gives no forced scheme, leaving the platform's choice.
std::optional<ColorScheme> colorScheme(AppAppearance appearance) {
    switch (appearance) {
    case AppAppearance::light:
        return ColorScheme::light;
    case AppAppearance::dark:
        return ColorScheme::dark;
    case AppAppearance::system:
        break;
    }
    return std::nullopt;
}

DashboardLayoutMode modeForResizedWindow(DashboardLayoutMode current, double width, double height) {
    // Thresholds depend on the current mode, so a window near a boundary does not flip back and
    // forth. E.g. at 950×600 a detailed window stays detailed (width ≥ 900, height ≥ 580) while a
    // mini one stays mini (detailed needs 1000×640).
    const bool roomForDetailed = width >= 1000 && height >= 640;
    switch (current) {
    case DashboardLayoutMode::detailed:
        if (width <= 540) {
            return DashboardLayoutMode::micro;
        }
        if (width < 900 || height < 580) {
            return DashboardLayoutMode::mini;
        }
        return DashboardLayoutMode::detailed;
    case DashboardLayoutMode::mini:
        // Width 540 or less drops to micro from detailed or mini; e.g. at width 560 a mini window
        // stays mini.
        if (width <= 540) {
            return DashboardLayoutMode::micro;
        }
        return roomForDetailed ? DashboardLayoutMode::detailed : DashboardLayoutMode::mini;
    case DashboardLayoutMode::micro:
        if (roomForDetailed) {
            return DashboardLayoutMode::detailed;
        }
        // Micro needs width 600 to grow to mini, above the 540 at which it is entered; e.g. width
        // 580 stays micro.
        return width >= 600 ? DashboardLayoutMode::mini : DashboardLayoutMode::micro;
    }
    return current;
}

std::string encodeStoredWindowFrames(const StoredWindowFrames& frames) {
    // Key order matters to readers of the file, so each frame is an ordered object.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [layout, frame] : frames) {
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        for (const auto& [key, value] :
             {std::pair{"x", frame.x}, {"y", frame.y}, {"width", frame.width}, {"height", frame.height}}) {
            // A NaN or infinite coordinate throws JsonError before anything is returned, so one
            // bad frame aborts the whole encoding.
            if (!std::isfinite(value)) {
                throw JsonError("window frame: non-finite number");
            }
            object[key] = value;
        }
        out[layout] = std::move(object);
    }
    // Compact output; the strict handler makes dump throw on invalid UTF-8 in a layout key instead
    // of replacing it.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

StoredWindowFrame storedWindowFrameFromJson(const Json& json) {
    // All four fields are read with requireDouble; any other keys are not read.
    json::requireObject(json, "window frame");
    StoredWindowFrame frame;
    frame.x = json::requireDouble(json, "x");
    frame.y = json::requireDouble(json, "y");
    frame.width = json::requireDouble(json, "width");
    frame.height = json::requireDouble(json, "height");
    return frame;
}

StoredWindowFrames decodeStoredWindowFrames(std::string_view text) {
    const Json json = parseJson(text);
    StoredWindowFrames frames;
    // The text must parse to an object; each member becomes a frame under its own key, whatever
    // that key is, so unknown layout names are kept.
    for (const auto& [layout, frame] : json::requireObject(json, "window frames").items()) {
        frames[layout] = storedWindowFrameFromJson(frame);
    }
    return frames;
}

} // namespace halvorin
