#pragma once

// The base of every adapter: its properties read the model live, and sync() announces each
// property whose value differs from the last announced one. An adapter calls sync() after every
// change the model reports and when a time-bound value may have lapsed, so every NOTIFY fires
// whenever its value changes, computed values included, and never for an unchanged value.

#include <QObject>
#include <QVariant>

#include <vector>

#include "Support/Published.hpp"

namespace zd::controller {

class ModelBridge : public QObject {
    Q_OBJECT

public:
    explicit ModelBridge(QObject* parent = nullptr) : QObject(parent) {}

public Q_SLOTS:
    // Reads every property declared below ModelBridge and emits the notify signal of those that changed.
    void sync();

public:
    // The same for the properties of these meta-object indices only.
    void syncProperties(const std::vector<int>& properties);

protected:
    // Remembers the current values without announcing them; the end of a constructor calls it.
    void prime();
    void keep(Subscription s) { subscriptions_.push_back(std::move(s)); }
    void dropSubscriptions() { subscriptions_.clear(); }

private:
    // Reads every marked property until a round marks none; a change announced from inside an
    // announcement is read once the current round is over.
    void flush();
    bool sized();

    std::vector<QVariant> cache_;
    std::vector<bool> pending_;
    std::vector<Subscription> subscriptions_;
    bool syncing_ = false;
};

}  // namespace zd::controller
