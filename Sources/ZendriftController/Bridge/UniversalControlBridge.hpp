#pragma once

// The Universal Control scripting's readings on QML: this Mac's Universal Control settings and
// whether the controller may use the accessibility interface, each read when asked.

#include <QObject>

#include "ZendriftController/Bridge/Gadgets.hpp"
#include "ZendriftController/Model/UniversalControl/UniversalControl.hpp"

namespace zd::controller {

class UniversalControlBridge : public QObject {
    Q_OBJECT

public:
    explicit UniversalControlBridge(UniversalControl& universal, QObject* parent = nullptr)
        : QObject(parent), universal_(universal) {}

    // A fresh reading of the preferences.
    Q_INVOKABLE zd::controller::BasicsGadget readBasics() const { return BasicsGadget(universal_.basics()); }
    Q_INVOKABLE zd::controller::AccessibilityGadget readAccessibility() const {
        return AccessibilityGadget(universal_.readAccessibility());
    }
    // Opens a settings page through the platform's URL opener; false when it could not.
    Q_INVOKABLE bool openURL(const QString& url) const;

private:
    UniversalControl& universal_;
};

}  // namespace zd::controller
