#pragma once

class QScrollArea;
class QWidget;

namespace halvorin {

// Makes Tab walk the controls inside `container` in the order its layouts show them: down the page, along each row
// from the leading edge, into nested layouts, grids cell by cell, and into the content of scroll areas. Qt chains a
// window's controls in the order they joined it, and rows made apart and placed later, or moved, join elsewhere than
// they are shown. Hidden controls take their places too, so that showing them needs no new chain. The first control
// keeps its place in the window's chain; the others follow it.
void chainFocusAsLaidOut(QWidget& container);

// Scrolls `area` to each control inside it that takes the keyboard focus, however it came: Tab or Shift+Tab from
// outside the area, or the program; QScrollArea itself scrolls only when Tab moves within it. The focus that a mouse
// press gives, or that comes back when the window is activated again or a popup closes, scrolls nothing: the user
// sees the control pressed, and may have scrolled away from the focused one on purpose. The watcher belongs to `area`.
void keepFocusInView(QScrollArea& area);

// Leaves the wheel to the page: over a combo box, slider or spin box inside `area` that lacks the keyboard focus, the
// wheel scrolls the page and changes nothing, and it never gives such a control the focus. The control that has the
// focus, from Tab or a click, takes the wheel. Controls that join the area later are included. The watcher belongs to
// `area`.
void keepWheelOnPage(QScrollArea& area);

} // namespace halvorin
