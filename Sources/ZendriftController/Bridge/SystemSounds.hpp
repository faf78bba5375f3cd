#pragma once

// The system sounds the model names, played as events of the freedesktop sound theme through the
// desktop's sound server. Playing never blocks and never fails loudly: without a sound server
// there is simply no sound.

#include <string>
#include <string_view>

namespace zd::controller {

// The theme's event for a sound name ("Glass" → "complete", "Basso" → "dialog-error", "beep" →
// "bell"); an unknown name plays the bell.
std::string_view systemSoundEvent(std::string_view name);

// Plays the named sound; the one sound context is opened at the first call. Main thread only.
void playSystemSound(const std::string& name);

}  // namespace zd::controller
