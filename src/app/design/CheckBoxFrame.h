#pragma once

class QCheckBox;

namespace halvorin {

// Gives `box` a box frame that reads as clearly on a dark window as on a light one. Fusion draws the frame a shade
// darker than the window colour, which all but vanishes on a dark window; this frame is a quarter of the way from the
// window colour to the text colour, read at paint time so that it follows a change of appearance.
void useClearCheckBoxFrame(QCheckBox& box);

} // namespace halvorin
