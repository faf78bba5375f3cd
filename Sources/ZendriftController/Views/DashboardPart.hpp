#pragma once

// The base of the dashboard's view objects: given the app model's adapter, it reads the model, its
// engine and its wake recovery into one DashboardState whenever one of their adapters announces a
// change (the engine's lapse timer included), and announces every property of its own that
// changed with it. Operations it starts run on the model's executor.

#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

#include "ZendriftController/Bridge/AppModelBridge.hpp"
#include "ZendriftController/Bridge/ModelBridge.hpp"
#include "ZendriftController/Bridge/OperationHandle.hpp"
#include "ZendriftController/Views/DashboardRules.hpp"

namespace zd::controller {

class DashboardPart : public ModelBridge {
    Q_OBJECT
    // The app model's adapter (AppModelBridge).
    Q_PROPERTY(QObject* app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(bool ready READ ready NOTIFY appChanged)

public:
    explicit DashboardPart(QObject* parent = nullptr);
    ~DashboardPart() override;

    QObject* app() const { return app_; }
    void setApp(QObject* app);
    bool ready() const { return state_.has_value(); }

    // The time of day, hours and minutes, in the locale's short format.
    static QString timeOfDay(Date date);
    // The locale's short time format without its seconds (the C locale's has them).
    static QString hoursAndMinutes(const QLocale& locale);

Q_SIGNALS:
    void appChanged();

protected:
    // The last reading; a default one while there is no model.
    const dashboard::DashboardState& state() const;
    std::shared_ptr<AppModel> model() const;
    using Body = std::function<Awaitable<void>(std::shared_ptr<AppModel>, Op)>;
    // Starts body on the model's executor; nothing without a model.
    OperationHandle* start(Body body);
    // The switch to a mode, with the model's confirmations.
    OperationHandle* startRun(core::DriftMode mode);
    // A recovery shortcut as a button of the dashboard performs it.
    OperationHandle* startShortcut(core::ControllerShortcut shortcut);
    // Re-reads the model and announces what changed.
    void refresh();

private Q_SLOTS:
    void reread() { refresh(); }

private:
    void followAdapter(QObject* adapter);

    QPointer<AppModelBridge> app_;
    std::optional<dashboard::DashboardState> state_;
    std::vector<QMetaObject::Connection> connections_;
};

namespace dashboard {
QString qtext(const std::string& s);
QString qtext(std::string_view s);
}  // namespace dashboard

}  // namespace zd::controller
