#pragma once

// Waits on Qt's event loop, for the suites that drive Qt objects: the loop runs until the condition
// holds or the tests' one guard passes (see Waits.hpp).

#include <QtTest/QTest>

#include <functional>

#include "Tests/Fixtures/Waits.hpp"

namespace zd::testing {

// Runs Qt's event loop until done() holds or the guard passes; whether it holds.
inline bool qtWaitUntil(const std::function<bool()>& done, std::chrono::milliseconds guard = waitGuard) {
    return QTest::qWaitFor(done, static_cast<int>(guard.count()));
}

}  // namespace zd::testing
