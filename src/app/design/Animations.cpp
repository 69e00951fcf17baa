/*
 * Makes every requested animation duration zero when the environment variable
 * HALVORIN_NO_ANIMATIONS is exactly "1".
 */
#include "design/Animations.h"

#include <QString>

namespace halvorin {

int animationMilliseconds(int milliseconds) {
    return qEnvironmentVariable("HALVORIN_NO_ANIMATIONS") == QLatin1String("1") ? 0 : milliseconds;
}

} // namespace halvorin
