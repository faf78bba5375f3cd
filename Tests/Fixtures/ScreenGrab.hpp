#pragma once

#include <QImage>

#include <string>

namespace zd::testing {

// The whole screen of an X display (":N"); a null image when it cannot be reached.
QImage grabScreen(const std::string& display);

}  // namespace zd::testing
