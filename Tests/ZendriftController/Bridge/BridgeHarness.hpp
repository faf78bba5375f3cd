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

namespace zd::controller::testing {

inline QCoreApplication& qtApplication() {
    static QGuiApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "zd_controller_bridge_tests";
        static char* argv[] = {name, nullptr};
        auto* made = new QGuiApplication(argc, argv);
        registerQmlTypes();
        return made;
    }();
    return *app;
}

// Runs Qt's event loop until done() holds or the guard passes; whether it holds.
inline bool runQtUntil(const std::function<bool()>& done, int guardMs = 5000) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done() && elapsed.elapsed() < guardMs) {
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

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
    explicit PropertyWatch(QObject* object) : object_(object) {
        const QMetaObject* meta = object->metaObject();
        for (int i = QObject::staticMetaObject.propertyCount(); i < meta->propertyCount(); ++i) {
            const QMetaProperty p = meta->property(i);
            if (!p.hasNotifySignal()) continue;
            entries_.push_back({p, p.read(object)});
            const int signal = p.notifySignalIndex();
            if (mappers_.count(signal)) continue;
            auto mapper = std::make_unique<QSignalMapper>();
            mapper->setMapping(object, signal);
            QObject::connect(object, p.notifySignal(), mapper.get(),
                             mapper->metaObject()->method(mapper->metaObject()->indexOfSlot("map()")));
            QObject::connect(mapper.get(), &QSignalMapper::mappedInt, [this](int s) { fired(s); });
            mappers_[signal] = std::move(mapper);
        }
    }

    void check(const std::string& step) {
        for (const auto& failure : unchangedNotifications_) ADD_FAILURE() << step << ": " << failure << " notified unchanged";
        unchangedNotifications_.clear();
        for (auto& e : entries_) {
            const QVariant now = e.property.read(object_);
            EXPECT_TRUE(same(now, e.value)) << step << ": " << e.property.name() << " changed without its NOTIFY";
            e.value = now;
        }
    }

    // How often the property's NOTIFY fired so far.
    int count(const char* property) const {
        const QMetaObject* meta = object_->metaObject();
        const auto it = counts_.find(meta->property(meta->indexOfProperty(property)).notifySignalIndex());
        return it == counts_.end() ? 0 : it->second;
    }

private:
    struct Entry {
        QMetaProperty property;
        QVariant value;
    };
    static bool same(const QVariant& a, const QVariant& b) { return a == b && a.isNull() == b.isNull(); }
    void fired(int signal) {
        ++counts_[signal];
        bool changed = false;
        std::string names;
        for (auto& e : entries_) {
            if (e.property.notifySignalIndex() != signal) continue;
            QVariant now = e.property.read(object_);
            changed = changed || !same(now, e.value);
            names += std::string(names.empty() ? "" : ", ") + e.property.name();
            e.value = std::move(now);
        }
        if (!changed) unchangedNotifications_.push_back(names);
    }

    QObject* object_;
    std::vector<Entry> entries_;
    std::map<int, std::unique_ptr<QSignalMapper>> mappers_;
    std::map<int, int> counts_;
    std::vector<std::string> unchangedNotifications_;
};

}  // namespace zd::controller::testing
