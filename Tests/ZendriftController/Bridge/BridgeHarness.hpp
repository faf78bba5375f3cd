#pragma once

// The application object the adapter suites need (offscreen), made once for the process, and a
// way to wait in Qt's event loop for a condition with a real-time guard.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>

#include <functional>

#include "ZendriftController/Bridge/Gadgets.hpp"
#include "Tests/Fixtures/QtWaits.hpp"

namespace zd::controller::testing {

QCoreApplication& qtApplication();


}  // namespace zd::controller::testing

#include <QMetaMethod>
#include <QMetaProperty>
#include <QObject>
#include <QSignalMapper>
#include <QString>
#include <QVariant>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zd::controller::testing {

// Watches every notifying property of an object: each NOTIFY must come with a change of at least
// one property it announces, and check(), after each step of a test, asserts that no value changed
// without its NOTIFY (several properties may share one signal).
class PropertyWatch {
public:
    explicit PropertyWatch(QObject* object);
    ~PropertyWatch();

    void check(const std::string& step);

    // How often the property's NOTIFY fired so far.
    int count(const char* property) const;

private:
    struct Entry {
        QMetaProperty property;
        QVariant value;
    };
    static bool same(const QVariant& a, const QVariant& b) { return a == b && a.isNull() == b.isNull(); }
    void fired(int signal);

    QObject* object_;
    std::vector<Entry> entries_;
    std::map<int, std::unique_ptr<QSignalMapper>> mappers_;
    std::map<int, int> counts_;
    std::vector<std::string> unchangedNotifications_;
};

}  // namespace zd::controller::testing
