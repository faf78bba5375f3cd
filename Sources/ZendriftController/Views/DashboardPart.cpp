/*
 * Connects a dashboard object to the app model's adapter and keeps its reading of the model
 * current. Setting the app subscribes one slot to the notify signals of the app, engine and
 * recovery adapters; each signal replaces the whole DashboardState and then lets ModelBridge
 * announce the differences. Operations go the other way: a body is wrapped with the model it needs
 * and started on the model's executor. The time helpers format event times without seconds.
 */
#include "ZendriftController/Views/DashboardPart.hpp"

#include <QDateTime>
#include <QLocale>
#include <QMetaMethod>
#include <QMetaProperty>

namespace zd::controller {

namespace {

Awaitable<void> partRun(std::shared_ptr<AppModel> model, Op op, core::DriftMode mode) { co_await model->run(op, mode); }

Awaitable<void> partShortcut(std::shared_ptr<AppModel> model, Op op, core::ControllerShortcut shortcut) {
    co_await model->recoveryActions().performShortcut(op, shortcut, "按钮");
}

}  // namespace

namespace dashboard {
QString qtext(const std::string& s) { return QString::fromStdString(s); }
QString qtext(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }
}  // namespace dashboard

DashboardPart::DashboardPart(QObject* parent) : ModelBridge(parent) {}

DashboardPart::~DashboardPart() {
    for (const auto& c : connections_) disconnect(c);
}

void DashboardPart::setApp(QObject* app) {
    // An object of another type casts to null, which detaches the dashboard the same way as
    // setting no app.
    auto* bridge = qobject_cast<AppModelBridge*>(app);
    if (bridge == app_) return;
    for (const auto& c : connections_) disconnect(c);
    connections_.clear();
    app_ = bridge;
    if (app_) {
        followAdapter(app_);
        followAdapter(app_->engine());
        followAdapter(app_->recovery());
        // A rebuilt engine comes with a new adapter.
        connections_.push_back(connect(app_, &AppModelBridge::engineChanged, this, [this] {
            // The new adapter's signals are added to connections_ too, so a later setApp or the
            // destructor drops them with the rest.
            if (app_) followAdapter(app_->engine());
        }));
    }
    refresh();
}

void DashboardPart::followAdapter(QObject* adapter) {
    if (!adapter) return;
    // The slot is looked up by its text signature, so renaming reread() or giving it parameters
    // would break the lookup without a compile error.
    const QMetaMethod slot = staticMetaObject.method(staticMetaObject.indexOfSlot("reread()"));
    const QMetaObject* meta = adapter->metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty p = meta->property(i);
        if (!p.hasNotifySignal()) continue;
        // Several properties may share one notify signal; the unique connection keeps such a
        // signal from triggering a reread once per property.
        connections_.push_back(connect(adapter, p.notifySignal(), this, slot, Qt::UniqueConnection));
    }
}

const dashboard::DashboardState& DashboardPart::state() const {
    // The shared default lets getters return plain values with no app set, and gives the returned
    // reference a lifetime beyond the call.
    static const dashboard::DashboardState none;
    return state_ ? *state_ : none;
}

std::shared_ptr<AppModel> DashboardPart::model() const { return app_ ? app_->model() : nullptr; }

OperationHandle* DashboardPart::start(Body body) {
    if (!app_) return nullptr;
    auto held = app_->model();
    // The lambda holds its own reference to the model, so the model outlives the body even if the
    // app is changed or destroyed meanwhile.
    return OperationHandle::start(app_->executor(), held->op(),
                                  [held, body = std::move(body)](Op op) { return body(held, std::move(op)); });
}

OperationHandle* DashboardPart::startRun(core::DriftMode mode) {
    return start([mode](std::shared_ptr<AppModel> model, Op op) { return partRun(std::move(model), std::move(op), mode); });
}

OperationHandle* DashboardPart::startShortcut(core::ControllerShortcut shortcut) {
    return start([shortcut](std::shared_ptr<AppModel> model, Op op) {
        return partShortcut(std::move(model), std::move(op), shortcut);
    });
}

void DashboardPart::refresh() {
    // The reading is replaced before sync(), because the property getters compared there draw on
    // state_.
    if (app_) state_ = dashboard::readState(*app_->model());
    else state_.reset();
    ModelBridge::sync();
}

QString DashboardPart::hoursAndMinutes(const QLocale& locale) {
    const QString format = locale.timeFormat(QLocale::ShortFormat);
    QString out;
    // The unquoted text since the last field: the separator that goes with a seconds field.
    qsizetype separator = 0;
    for (qsizetype i = 0; i < format.size();) {
        const QChar c = format[i];
        // Quoted literals are copied whole, so an s inside them is not taken for seconds; an
        // unclosed quote takes the rest of the format.
        if (c == QLatin1Char('\'')) {
            const qsizetype end = format.indexOf(QLatin1Char('\''), i + 1);
            const qsizetype next = end < 0 ? format.size() : end + 1;
            out += format.mid(i, next - i);
            separator = out.size();
            i = next;
        } else if (c == QLatin1Char('s')) {
            while (i < format.size() && format[i] == QLatin1Char('s')) ++i;
            // Cuts back to the end of the last field or literal. For "HH:mm:ss" the output is
            // "HH:mm:" and separator is 5, which leaves "HH:mm"; in "h:mm:ss AP" the " AP" is then
            // appended to "h:mm".
            out.truncate(separator);
        } else {
            if (c.isLetter()) separator = out.size() + 1;
            out += c;
            ++i;
        }
    }
    return out.trimmed();
}

QString DashboardPart::timeOfDay(Date date) {
    const QLocale locale;
    return locale.toString(gadget::date(date).toLocalTime().time(), hoursAndMinutes(locale));
}

}  // namespace zd::controller
