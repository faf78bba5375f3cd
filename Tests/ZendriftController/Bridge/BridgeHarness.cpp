/*
 * Creates the process-wide Qt application and checks that an object's properties agree with their
 * change signals. The watcher records the value of each notifying property when it is built and
 * routes every distinct NOTIFY through a mapper into one handler. The handler compares fresh
 * values with the recorded ones and keeps the names from signals that brought no change. The next
 * check reports those names, then looks for values that moved without a signal.
 */
#include "Tests/ZendriftController/Bridge/BridgeHarness.hpp"

namespace zd::controller::testing {

QCoreApplication& qtApplication() {
    static QGuiApplication* app = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        // QGuiApplication keeps using argc and argv after construction, so both are static and
        // outlive this lambda.
        static int argc = 1;
        static char name[] = "zd_controller_bridge_tests";
        static char* argv[] = {name, nullptr};
        auto* made = new QGuiApplication(argc, argv);
        registerQmlTypes();
        return made;
    }();
    return *app;
}

PropertyWatch::PropertyWatch(QObject* object) : object_(object) {
    const QMetaObject* meta = object->metaObject();
    // Starting past QObject's own properties leaves out objectName.
    for (int i = QObject::staticMetaObject.propertyCount(); i < meta->propertyCount(); ++i) {
        const QMetaProperty p = meta->property(i);
        if (!p.hasNotifySignal()) continue;
        entries_.push_back({p, p.read(object)});
        const int signal = p.notifySignalIndex();
        // Properties may share a signal; a second mapper for it would count each emission twice.
        if (mappers_.count(signal)) continue;
        auto mapper = std::make_unique<QSignalMapper>();
        mapper->setMapping(object, signal);
        QObject::connect(object, p.notifySignal(), mapper.get(),
                         mapper->metaObject()->method(mapper->metaObject()->indexOfSlot("map()")));
        QObject::connect(mapper.get(), &QSignalMapper::mappedInt, [this](int s) { fired(s); });
        mappers_[signal] = std::move(mapper);
    }
}

PropertyWatch::~PropertyWatch() = default;

void PropertyWatch::check(const std::string& step) {
    for (const auto& failure : unchangedNotifications_) ADD_FAILURE() << step << ": " << failure << " notified unchanged";
    unchangedNotifications_.clear();
    for (auto& e : entries_) {
        const QVariant now = e.property.read(object_);
        EXPECT_TRUE(same(now, e.value)) << step << ": " << e.property.name() << " changed without its NOTIFY";
        // Taking over the new value reports a silent change once, not again at each later step.
        e.value = now;
    }
}

int PropertyWatch::count(const char* property) const {
    const QMetaObject* meta = object_->metaObject();
    const auto it = counts_.find(meta->property(meta->indexOfProperty(property)).notifySignalIndex());
    return it == counts_.end() ? 0 : it->second;
}

void PropertyWatch::fired(int signal) {
    ++counts_[signal];
    bool changed = false;
    std::string names;
    // The loop does not stop at the first change: every property on the signal needs its recorded
    // value refreshed, or check() would call it silent.
    for (auto& e : entries_) {
        if (e.property.notifySignalIndex() != signal) continue;
        QVariant now = e.property.read(object_);
        changed = changed || !same(now, e.value);
        names += std::string(names.empty() ? "" : ", ") + e.property.name();
        e.value = std::move(now);
    }
    if (!changed) unchangedNotifications_.push_back(names);
}

}  // namespace zd::controller::testing
