#pragma once

// The iPad section of the wizard's first step: the search it starts when shown (cancelled when it
// goes away) and on "重新查找", the cards with their selection, the earlier choice that is not
// listed, and selection refused while a search runs.

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "Support/Async.hpp"
#include "ZendriftController/Bridge/AppModelBridge.hpp"
#include "ZendriftController/Bridge/ModelBridge.hpp"

namespace zd::controller {

class ChooseDeviceStep : public ModelBridge, public QQmlParserStatus {
    Q_OBJECT
    QML_NAMED_ELEMENT(ChooseDeviceStepRules)
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QObject* model READ model WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(bool searching READ searching NOTIFY searchingChanged)
    // {id, name, selected} per listed iPad, in the search's order.
    Q_PROPERTY(QVariantList cards READ cards NOTIFY cardsChanged)
    // "上次选择：" and the stored name while that iPad is not listed; empty otherwise.
    Q_PROPERTY(QString lastChoice READ lastChoice NOTIFY lastChoiceChanged)

public:
    explicit ChooseDeviceStep(QObject* parent = nullptr);
    ~ChooseDeviceStep() override;

    QObject* model() const { return model_; }
    void setModel(QObject* model);
    bool searching() const;
    QVariantList cards() const;
    QString lastChoice() const;

    Q_INVOKABLE void search();
    Q_INVOKABLE void select(const QString& id);

    const Task<void>& searchTask() const { return search_; }

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void modelChanged();
    void searchingChanged();
    void cardsChanged();
    void lastChoiceChanged();

private:
    QPointer<AppModelBridge> model_;
    Task<void> search_;
};

}  // namespace zd::controller
