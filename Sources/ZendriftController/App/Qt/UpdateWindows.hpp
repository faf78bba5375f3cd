#pragma once

// The update framework's standard windows on QML: one window that shows a found update (install,
// skip this version, later), its download with progress, and the installed update waiting for the
// relaunch. Each choice reaches the framework's callback once; closing the window is "later".

#include <QObject>
#include <QPointer>
#include <QQuickView>

#include <functional>

#include "ZendriftController/App/Update/FeedUpdateFramework.hpp"

namespace zd::controller {

class QmlUpdateWindows final : public QObject, public update::UpdateWindows {
    Q_OBJECT

public:
    static constexpr int windowWidth = 420;

    QmlUpdateWindows() = default;
    ~QmlUpdateWindows() override;

    void showFound(const update::FeedItem& item, const std::string& installedVersion,
                   std::function<void(UpdateChoice)> choose) override;
    void showDownloading(const update::FeedItem& item, std::uint64_t received, std::uint64_t total,
                         std::function<void()> cancel) override;
    void showReady(const update::FeedItem& item, std::function<void(bool)> answer) override;
    void close() override;

    // The open window; none while nothing is shown.
    QQuickView* window() const { return window_; }

public Q_SLOTS:
    void install() { choose(UpdateChoice::install); }
    void skip() { choose(UpdateChoice::skip); }
    void later();
    void cancel();
    void relaunch() { answerReady(true); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QQuickItem* content();
    void present(const update::FeedItem& item, const char* stage);
    void choose(UpdateChoice choice);
    void answerReady(bool now);

    QPointer<QQuickView> window_;
    std::function<void(UpdateChoice)> choose_;
    std::function<void()> cancel_;
    std::function<void(bool)> ready_;
};

}  // namespace zd::controller
