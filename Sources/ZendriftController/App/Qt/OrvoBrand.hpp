#pragma once

// The controller's name and menu-bar icon, read once from the bundle: "CFBundleDisplayName"
// (else "Orvo Helper"), and the 18-point template image "OrvoMenuTemplate" from the bundle's
// resources with its double-density version, else the design's two-arrows symbol.

#include <QIcon>
#include <QString>

#include <filesystem>
#include <optional>

namespace zd::controller::brand {

inline constexpr const char* fallbackDisplayName = "Orvo Helper";
inline constexpr int menuIconPoints = 18;

QString displayName();
QIcon menuIcon();

// What the two read, from the given values; for the constants and their tests.
QString displayNameFrom(const std::optional<std::string>& bundleValue);
QIcon menuIconFrom(const std::optional<std::filesystem::path>& resources);

}  // namespace zd::controller::brand
