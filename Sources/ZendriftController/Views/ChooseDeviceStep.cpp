/*
 * Presents the setup model's iPads to QML and drives the search for them. cards() and lastChoice()
 * are computed from the model on each call, so no copy of the list can go stale here. search() and
 * select() do nothing without a model or while the setup is busy, which keeps the choice from
 * changing under a running search.
 */
#include "ZendriftController/Views/ChooseDeviceStep.hpp"

#include <QVariantMap>

#include <algorithm>

#include "ZendriftController/Views/ViewRules.hpp"

namespace zd::controller {

namespace {

Awaitable<void> chooseDeviceSearch(std::shared_ptr<AppModel> model, Op op) { co_await model->setup().discover(op); }

}  // namespace

ChooseDeviceStep::ChooseDeviceStep(QObject* parent) : ModelBridge(parent) { prime(); }

// The section's search ends with it; the model's busy flag is cleared on the way out.
ChooseDeviceStep::~ChooseDeviceStep() { search_.cancel(); }

void ChooseDeviceStep::setModel(QObject* model) {
    if (replaceSource(model_, qobject_cast<AppModelBridge*>(model), this)) sync();
}

bool ChooseDeviceStep::searching() const { return model_ && model_->model()->setup().setupBusy(); }

QVariantList ChooseDeviceStep::cards() const {
    QVariantList out;
    if (!model_) return out;
    const auto& m = *model_->model();
    for (const auto& d : m.setup().devices()) {
        QVariantMap card;
        card.insert(QStringLiteral("id"), gadget::text(d.id));
        card.insert(QStringLiteral("name"), gadget::text(d.name));
        // The mark comes from the stored configuration, so no card is selected when that iPad is
        // not in the list.
        card.insert(QStringLiteral("selected"), d.id == m.setup().configuration().deviceID);
        out.append(card);
    }
    return out;
}

QString ChooseDeviceStep::lastChoice() const {
    if (!model_) return {};
    const auto& m = *model_->model();
    const auto& c = m.setup().configuration();
    if (c.deviceName.empty()) return {};
    // Matching is by id: a stored iPad found again under a new name counts as listed, and no
    // earlier choice is shown.
    const bool listed = std::any_of(m.setup().devices().begin(), m.setup().devices().end(),
                                    [&](const core::Device& d) { return d.id == c.deviceID; });
    return listed ? QString() : QStringLiteral("上次选择：") + gadget::text(c.deviceName);
}

void ChooseDeviceStep::search() {
    if (!model_ || searching()) return;
    auto m = model_->model();
    // The coroutine gets the model pointer by value, so its frame keeps the model alive without
    // the bridge.
    search_ = spawn(model_->executor(), m->op(), [m](Op op) { return chooseDeviceSearch(m, std::move(op)); });
}

void ChooseDeviceStep::select(const QString& id) {
    if (!model_ || searching()) return;
    model_->model()->setup().selectDevice(gadget::text(id));
}

// setModel() starts no search, so a model assigned after completion waits for an explicit
// search().
void ChooseDeviceStep::componentComplete() { search(); }

}  // namespace zd::controller
