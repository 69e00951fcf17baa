#pragma once

namespace halvorin {

// Every animation's duration goes through here: with HALVORIN_NO_ANIMATIONS=1 in the environment all are 0, for
// tests and screenshots.
int animationMilliseconds(int milliseconds);

} // namespace halvorin
