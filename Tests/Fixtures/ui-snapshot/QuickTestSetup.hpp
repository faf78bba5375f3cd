#pragma once

// The set-up object of every Quick Test executable.

#include <QObject>
#include <QQmlEngine>

#include "Tests/Fixtures/ui-snapshot/UiHarness.hpp"

namespace zd::ui {

class QuickTestSetup : public QObject {
    Q_OBJECT

public Q_SLOTS:
    void applicationAvailable() { prepareApplication(); }
    void qmlEngineAvailable(QQmlEngine* engine) { prepareEngine(*engine); }
};

}  // namespace zd::ui
