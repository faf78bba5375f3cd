#pragma once

// The paired iPads section's dialogs: each copies the row it was opened for, asks through the
// model's presenter, and starts its operation only on the first button. The removal dialog's text
// comes from the presentation rules, with whether the iPad holds this Mac and why a release would
// be blocked, both read when the dialog opens. The operations outlive the section.

#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <string>

#include "ZendriftController/Bridge/ConnectionSetupBridge.hpp"
#include "ZendriftController/Model/Presenter.hpp"

namespace zd::controller {

class PairedDevicesSectionController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* setup READ setup WRITE setSetup NOTIFY setupChanged)

public:
    static constexpr std::string_view renameMessage = "重命名这台 iPad";
    static constexpr std::string_view renameInformative = "名称会在“已配对的 iPad”列表中显示；1—40 个字符。";
    static constexpr std::string_view recoveryMessage = "重建配对列表？";
    static constexpr std::string_view recoveryInformative = "将生成新的空列表，所有 iPad 需要重新扫码。原文件会改名保留。";

    static AlertRequest renameRequest(const std::string& name);
    static AlertRequest removalRequest(const std::string& name, bool legacy, bool inUse,
                                       const std::optional<std::string>& releaseBlockedReason);
    static AlertRequest recoveryRequest();

    explicit PairedDevicesSectionController(QObject* parent = nullptr) : QObject(parent) {}

    QObject* setup() const { return setup_; }
    void setSetup(QObject* setup);

    // `row` is a PairedDeviceRowGadget of the section's list.
    Q_INVOKABLE void presentRename(const QVariant& row);
    Q_INVOKABLE void confirmRemoval(const QVariant& row);
    Q_INVOKABLE void confirmRecovery();

Q_SIGNALS:
    void setupChanged();

private:
    struct RowCopy {
        std::string deviceID;
        std::string name;
        bool legacy = false;
    };
    static std::optional<RowCopy> copyRow(const QVariant& row);
    static Awaitable<void> rename(std::shared_ptr<ConnectionSetup> setup, std::shared_ptr<Presenter> presenter,
                                  RowCopy row);
    static Awaitable<void> remove(std::shared_ptr<ConnectionSetup> setup, std::shared_ptr<Presenter> presenter,
                                  RowCopy row, AlertRequest request);
    static Awaitable<void> recover(std::shared_ptr<ConnectionSetup> setup, std::shared_ptr<Presenter> presenter);
    template <class F>
    void start(F body);

    QPointer<ConnectionSetupBridge> setup_;
};

}  // namespace zd::controller
