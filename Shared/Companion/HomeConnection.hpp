#pragma once

// Two decisions of the companion app's home screen: the first-use guide's steps, and the one
// action its main connection button offers for the chosen Mac. Pure functions.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zd::shared {

enum class FirstUseGuideStep { install = 0, prepareMac = 1, pair = 2, connect = 3, explore = 4 };

inline constexpr std::array allFirstUseGuideSteps{FirstUseGuideStep::install, FirstUseGuideStep::prepareMac,
                                                  FirstUseGuideStep::pair, FirstUseGuideStep::connect,
                                                  FirstUseGuideStep::explore};

// Nothing outside 0 to 4.
std::optional<FirstUseGuideStep> firstUseGuideStep(int value);
inline int rawValue(FirstUseGuideStep step) { return static_cast<int>(step); }

namespace FirstUseGuide {
// Only for a new user ("new", exactly) who has not paired yet and whose catalogue is readable.
bool shouldStart(std::string_view disposition, bool paired, bool catalogReadable);
// The step to show instead of step given the current facts; the first two steps are never skipped.
FirstUseGuideStep reconciled(FirstUseGuideStep step, bool paired, bool connected);
}  // namespace FirstUseGuide

enum class HomeConnectionAction { choose, connect, retry, switchMac, connecting, connected, returnToMac };

// What the home screen knows when it picks the button's action. Identifiers compare as whole texts.
struct HomeConnectionFacts {
    std::optional<std::string> targetID;   // the Mac chosen on the home screen
    std::optional<std::string> currentID;  // the Mac connected to or worked with now
    bool hasFrame = false;                 // a video frame of the current Mac is shown
    bool busy = false;                     // a connection attempt is under way
    std::optional<std::string> ownerID;    // the Mac that holds the iPad
    bool retry = false;                    // the last attempt failed and may be retried
    bool sidecarConnected = false;         // the iPad is the Mac's screen through Sidecar
};

HomeConnectionAction resolveHomeConnectionAction(const HomeConnectionFacts& facts);
// The button label for the Mac called name, inserted as given.
std::string title(HomeConnectionAction action, std::string_view name);
bool enabled(HomeConnectionAction action);

}  // namespace zd::shared
