/*
 * Supplies the connection details section with display values and its four actions. The getters
 * read the shared dashboard state and repackage it as strings, maps and lists for QML; the rules
 * for tiles, symbols and colours come from the dashboard functions. Three actions run as
 * coroutines through start() and hand QML an operation handle, while recovery is a plain call on
 * the model.
 */
#include "ZendriftController/Views/ConnectionConditions.hpp"

#include <QVariantMap>

namespace zd::controller {

namespace {

using dashboard::qtext;

// Passing the pointer by value keeps the model in the coroutine frame until the refresh ends.
Awaitable<void> conditionsRecheck(std::shared_ptr<AppModel> model, Op op) {
    auto engine = model->engine();
    co_await engine->refresh(op, true);
}

Awaitable<void> conditionsDiagnose(std::shared_ptr<AppModel> model, Op op) { co_await model->diagnosis().diagnose(op); }

Awaitable<void> conditionsDisconnect(std::shared_ptr<AppModel> model, Op op) {
    co_await model->recoveryActions().disconnectInput(op);
}

}  // namespace

ConnectionConditions::ConnectionConditions(QObject* parent) : DashboardPart(parent) { prime(); }

QVariantList ConnectionConditions::tiles() const {
    QVariantList out;
    for (const auto& t : dashboard::conditionTiles(state()))
        out.append(QVariantMap{{"title", qtext(t.title)}, {"stateText", qtext(t.stateText)}, {"ready", t.ready}});
    return out;
}

QString ConnectionConditions::lastSeen() const {
    const auto seen = dashboard::lastSeenConnected(state());
    // No connected observation gives an empty string, which hides the line.
    return seen ? timeOfDay(*seen) : QString();
}

QVariant ConnectionConditions::basics() const { return gadgetOrNull<BasicsGadget>(state().snapshot.universalBasics); }

QString ConnectionConditions::reportTime() const {
    return state().report ? timeOfDay(state().report->environment.checkedAt) : QString();
}

QVariantList ConnectionConditions::checklist() const {
    QVariantList out;
    // Without a report the list is empty, the same condition that makes hasReport() false and
    // reportTime() empty.
    if (!state().report) return out;
    // Symbol and colour both derive from the one condition state, so they cannot disagree within a
    // row.
    for (const auto& c : state().report->conditions)
        out.append(QVariantMap{{"id", qtext(c.id)},
                               {"title", qtext(c.title)},
                               {"symbol", qtext(dashboard::conditionSymbol(c.state))},
                               {"color", qtext(dashboard::conditionColor(c.state))},
                               {"detail", qtext(c.detail)}});
    return out;
}

OperationHandle* ConnectionConditions::recheck() {
    return start([](std::shared_ptr<AppModel> model, Op op) { return conditionsRecheck(std::move(model), std::move(op)); });
}

OperationHandle* ConnectionConditions::diagnose() {
    return start([](std::shared_ptr<AppModel> model, Op op) { return conditionsDiagnose(std::move(model), std::move(op)); });
}

// Returns no handle, so QML cannot follow its progress from the call itself as it can with the
// other three; without a model it does nothing.
void ConnectionConditions::recoverConnection() {
    if (auto m = model()) m->recoveryActions().recoverConnection();
}

OperationHandle* ConnectionConditions::disconnectInput() {
    return start(
        [](std::shared_ptr<AppModel> model, Op op) { return conditionsDisconnect(std::move(model), std::move(op)); });
}

}  // namespace zd::controller
