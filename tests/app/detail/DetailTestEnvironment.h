/*
 * Helpers that make test runs the same on every machine: the process environment is set before the
 * application object exists, and the style, font, palette and locale are set after it.
 */
#pragma once

#include "design/Theme.h"

#include <QApplication>
#include <QFont>
#include <QLocale>
#include <QStyleFactory>

#include <cstdlib>
#include <ctime>

namespace halvorin::testsupport::detail {

inline constexpr const char* kFontFamily = "Noto Sans CJK KR";

// Before the application object: UTC and no animations.
inline void prepareProcessEnvironment() {
    setenv("TZ", "UTC", 1);
    // tzset makes the C library read TZ again after setenv, so local time is UTC from here on.
    tzset();
    setenv("HALVORIN_NO_ANIMATIONS", "1", 1);
}

inline void applyFixedLook(bool dark) {
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QFont font(kFontFamily);
    font.setPixelSize(13);
    font.setHintingPreference(QFont::PreferNoHinting);
    QApplication::setFont(font);
    QApplication::setPalette(dark ? Theme::dark() : Theme::light());
    QLocale::setDefault(QLocale(QLocale::Korean, QLocale::SouthKorea));
}

} // namespace halvorin::testsupport::detail
