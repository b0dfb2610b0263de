// The control panel's pictures: every one its views name, painted by code
// and registered with the framework's named pictures.
//
// Knob frames carry a clock time in their name: the pointer of frame i
// stands at 07:00 + 30 min x i on a clock face (07:00 at -150 degrees from
// the top, 15 degrees a frame, 17:00 at +150 degrees). Sizes are the
// pictures' natural sizes; the views scale them into their frames.
#pragma once

#include "platform/appkit/NSImage.h"

#include <optional>
#include <string>
#include <vector>

namespace hx::panel {

// Registers every picture of the panel once (later calls do nothing).
// Views call it before their first lookup, so a program needs no call of
// its own.
void registerPanelPictures();

// The frame names of a 21-frame knob set: "Level_" with four digits
// ("Level_0700"), "Dial-S2_" without the leading zero ("Dial-S2_700").
std::string knobFrameName(const std::string& prefix, int frame, bool leadingZero);

// A labelled button: its caption on a rounded face, lit (bright face,
// dark text), unlit (dark face, light text) or inactive (grey, faded text).
enum class ButtonLook { Lit, Unlit, Inactive };
void paintLabelledButton(cairo_t* cr, NSSize size, const std::string& caption, ButtonLook look);
// Registers such a button under name; false as registerPicture answers.
bool registerLabelledButton(const std::string& name, const std::string& caption, ButtonLook look,
                            NSSize size);
// The caption of the labelled button registered under name; nothing for
// any other picture.
std::optional<std::string> buttonCaption(const std::string& name);
// Whether the labelled button registered under name shows its caption at
// its full size, clear of its edges (a caption too wide is shrunk to fit);
// true for any other picture.
bool captionFits(const std::string& name);

// The mark of the open pane: a lit bar along the top edge of a pane's
// background, under the button or tab that opens it (x and width in the
// background's points).
inline constexpr double kOpenMarkHeight = 5;
void paintOpenMark(cairo_t* cr, double x, double width);

} // namespace hx::panel
