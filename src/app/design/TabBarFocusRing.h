#pragma once

class QTabBar;

namespace halvorin {

// Marks the current tab of `bar` with a ring in a shade of the palette's highlight colour while the bar holds the focus
// the keyboard gave it, as a check box or a picker is marked. Fusion's own mark is a faint dotted tint that all but
// vanishes on a dark window; the ring reads on either, and its colour is read at paint time, so that it follows a
// change of appearance.
void useClearTabBarFocusRing(QTabBar& bar);

} // namespace halvorin
