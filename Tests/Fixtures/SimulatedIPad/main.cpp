// The simulated iPad of the end-to-end suite as a program, for running the system by hand over a
// simulated world (scripts/lib/simulated-ipad.sh):
//
//   zd_simulated_ipad prepare SIM-ROOT STORAGE-ROOT SYSTEM-ROOT
//       The world a first start of the controller in real mode meets: one Sidecar iPad in the
//       display world and the settings application, accessibility granted, this user's console
//       session, the administrator-rights dialog approving, the Universal Control framework under
//       the system root, and no configuration yet (the setup wizard leads).
//   zd_simulated_ipad run OUT-FOLDER PAIRING-FOLDER ACCOUNT-FILE
//       On $DISPLAY, as the iPad app does: looks at the screen until a pairing code shows (or a
//       pairing file is saved into PAIRING-FOLDER) and redeems it, then connects to the Mac's
//       video service with its own key and device proof and the password of the Mac's account
//       (the second line of ACCOUNT-FILE, as a person types it), again whenever the session ends,
//       and shows the screen it receives in a window of its own. OUT-FOLDER keeps the latest picture
//       (latest.png) and a status file (status.json: state, Mac, pictures, frames per second);
//       each change of state and the frame rate while pictures come are a line on standard output.
//       SIGINT or SIGTERM ends it.
#include <signal.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRasterWindow>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Shared/Companion/MacConnectionCredential.hpp"
#include "Shared/Exchange/PairingTicket.hpp"
#include "SimWorld/SimStore.hpp"
#include "SimWorld/SystemJobs.hpp"
#include "Support/Clock.hpp"
#include "Support/Json.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/FakeIPad.hpp"
#include "Tests/Fixtures/QRCodeReader.hpp"
#include "Tests/Fixtures/ScreenGrab.hpp"
#include "Tests/ZendriftController/ControlService/SimulatedWorld.hpp"
#include "UCPreferencesBridge/UCPreferencesBridge.hpp"

using namespace zd;
namespace fs = std::filesystem;

namespace {

std::atomic<bool> ending{false};
void endOnSignal(int) { ending = true; }

void say(const std::string& line) {
    std::cout << "模拟 iPad：" << line << std::endl;
}

int prepare(const fs::path& simRoot, const fs::path& storageRoot, const fs::path& systemRoot) {
    sim::registerBuiltInServices();
    sim::SimStore store(simRoot);
    controller::testing::prepareSimulatedWorld(store, storageRoot);
    // A first start: the wizard finds the iPad and pairs it.
    fs::remove(storageRoot / "configuration.json");
    store.put(sim::AuthorizationState{"approve", 0});
    const auto framework = systemRoot / ucprefs::frameworkRelativePath;
    fs::create_directories(framework.parent_path());
    fs::copy_file(ZD_UC_SIM_FRAMEWORK, framework, fs::copy_options::overwrite_existing);
    return 0;
}

// BT.709 video range, as the encoder signals it.
QImage toImage(const shared::VideoImageBuffer& p) {
    QImage image(int(p.width), int(p.height), QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        const auto* luma = p.luma.data() + std::size_t(y) * std::size_t(p.lumaBytesPerRow);
        const auto* chroma = p.chroma.data() + std::size_t(y / 2) * std::size_t(p.chromaBytesPerRow);
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const double l = 1.164 * (luma[x] - 16);
            const double cb = chroma[(x / 2) * 2] - 128, cr = chroma[(x / 2) * 2 + 1] - 128;
            const auto clamp = [](double v) { return std::clamp(int(v + 0.5), 0, 255); };
            out[x] = qRgb(clamp(l + 1.793 * cr), clamp(l - 0.213 * cb - 0.533 * cr), clamp(l + 2.112 * cb));
        }
    }
    return image;
}

// What the window and the status file show; written by the iPad's thread, read by the window's.
struct Board {
    std::mutex lock;
    std::condition_variable wake;
    std::string state = "looking";
    std::string mac;
    std::optional<shared::VideoImageBuffer> latest;
    bool fresh = false;
    std::int64_t pictures = 0;
    std::deque<std::chrono::steady_clock::time_point> recent;

    void set(const std::string& s) {
        std::lock_guard guard(lock);
        state = s;
    }
    // Pictures in the last second.
    double rate(std::chrono::steady_clock::time_point now) {
        while (!recent.empty() && now - recent.front() > std::chrono::seconds(1)) recent.pop_front();
        return double(recent.size());
    }
};

class IPad {
public:
    IPad(fs::path out, fs::path pairingFolder, std::string password, Board& board)
        : out_(std::move(out)), pairingFolder_(std::move(pairingFolder)), password_(std::move(password)), board_(board) {}

    void run() {
        const auto paired = pair();
        if (!paired) return;
        receive(*paired);
    }

private:
    // Until a code on the screen or a saved pairing file redeems; none when ending.
    std::optional<testing::FakeIPad::Pairing> pair() {
        say("正在看屏幕上的配对码（在助手中点“生成配对码”），或等待保存到 " + pairingFolder_.string() + " 的配对文件。");
        const char* display = std::getenv("DISPLAY");
        testing::ScreenGrabber screen(display ? display : "");
        taken_ = fs::file_time_type::clock::now();
        std::string failed;
        // A look at a changed screen costs a picture file and a run of the code reader, on the
        // cores the Mac's programs run on: the pause after one is at least three times as long as
        // it took, so that a busy machine gives the iPad no more of its time than an idle one.
        std::chrono::steady_clock::duration rest = std::chrono::milliseconds(700);
        while (!pause(std::chrono::duration_cast<std::chrono::milliseconds>(rest))) {
            std::string code = savedCode();
            const bool fromFile = !code.empty();
            rest = std::chrono::milliseconds(700);
            if (code.empty() && screen.grab()) {
                const auto began = std::chrono::steady_clock::now();
                const auto picture = out_ / "screen.png";
                screen.image().save(QString::fromStdString(picture.string()), "PNG");
                const auto read = testing::readQRCode(picture);
                fs::remove(picture);
                if (read.status == 0 && read.output.rfind(shared::PairingTicket::qrPrefix, 0) == 0) code = read.output;
                rest = std::max(rest, 3 * (std::chrono::steady_clock::now() - began));
            }
            if (code.empty() || code == failed) continue;
            board_.set("pairing");
            say(fromFile ? "读到配对文件，正在配对…" : "读到屏幕上的配对码，正在配对…");
            try {
                auto paired = testing::FakeIPad::pair(code, controller::testing::worldConfiguration().deviceName);
                {
                    std::lock_guard guard(board_.lock);
                    board_.state = "paired";
                    board_.mac = paired.invitation.macName;
                }
                say("已与“" + paired.invitation.macName + "”配对。");
                return paired;
            } catch (const std::exception& e) {
                failed = code;
                board_.set("looking");
                say(std::string("配对没有成功：") + e.what() + "。请在助手中重新生成配对码。");
            }
        }
        return std::nullopt;
    }

    // The text the code of the newest pairing file carries, when one was saved since the last
    // one taken (or the start).
    std::string savedCode() {
        std::error_code missing;
        std::optional<fs::path> newest;
        for (const auto& e : fs::directory_iterator(pairingFolder_, missing)) {
            if (e.path().extension() != ".zendrift-pair") continue;
            const auto time = e.last_write_time(missing);
            if (!missing && time > taken_) {
                newest = e.path();
                taken_ = time;
            }
        }
        if (!newest) return {};
        try {
            const auto text = files::readFile(*newest, shared::PairingTicket::maximumBytes);
            return shared::PairingTicket::decode(text, Date::now()).qrText();
        } catch (const std::exception& e) {
            say("配对文件读不出：" + std::string(e.what()));
            return {};
        }
    }

    // Sessions with the video service until ending, a new one whenever one ends.
    void receive(const testing::FakeIPad::Pairing& paired) {
        const auto mac = paired.catalog.selected();
        if (!mac) return;
        const shared::MacConnectionCredential credential(*mac);
        const shared::net::Endpoint endpoint{paired.invitation.host, credential.port(shared::MacConnectionService::video)};
        bool told = false;
        do {
            testing::FakeIPad::Options options{.username = paired.invitation.account, .password = password_};
            if (credential.isPerDevice()) options.proof = credential;
            options.onPicture = [this](const shared::VideoImageBuffer& picture, std::chrono::steady_clock::duration) {
                std::lock_guard guard(board_.lock);
                board_.latest = picture;
                board_.fresh = true;
                ++board_.pictures;
                board_.recent.push_back(std::chrono::steady_clock::now());
                board_.state = "receiving";
            };
            testing::FakeIPad session(endpoint, credential.clientParameters(shared::net::ServiceClass::interactiveVideo),
                                      std::move(options));
            session.connect();
            while (!ending && !session.waitFor([](const testing::FakeIPad::Record& r) { return r.closed; }, 0.5)) {
            }
            const bool received = session.snapshot().pictures > 0;
            if (!ending && !told && !received) {
                say("视频服务没有应答：在助手的“共享画面”中点“开启”，之后会自动连接。");
                told = true;
            }
            if (!ending && received) {
                board_.set("paired");
                say("视频会话已结束，重新连接…");
            }
        } while (!pause(std::chrono::seconds(2)));
    }

    // Waits; true when ending.
    bool pause(std::chrono::milliseconds time) {
        std::unique_lock guard(board_.lock);
        return board_.wake.wait_for(guard, time, [] { return ending.load(); });
    }

    fs::path out_;
    fs::path pairingFolder_;
    std::string password_;
    Board& board_;
    fs::file_time_type taken_;
};

class PictureWindow final : public QRasterWindow {
public:
    void display(const QImage& picture) {
        picture_ = picture;
        if (!isVisible()) {
            // In the screen's lower right corner, beside the controller's window in the middle, and
            // below every other window: it never covers a control a person means to press, nor takes
            // the keys.
            const auto area = screen()->availableGeometry();
            const int width = std::min(300, area.width() / 5);
            resize(width, width * int(picture.height()) / std::max(1, int(picture.width())));
            setFlags(flags() | Qt::WindowDoesNotAcceptFocus | Qt::WindowStaysOnBottomHint);
            setPosition(area.right() - width - 8, area.bottom() - height() - 40);
            QRasterWindow::show();
        }
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QRect area(QPoint(), size());
        painter.fillRect(area, Qt::black);
        if (picture_.isNull()) return;
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(area, picture_);
    }

private:
    QImage picture_;
};

int run(const fs::path& out, const fs::path& pairingFolder, const fs::path& accountFile, int argc, char** argv) {
    const auto account = files::readFile(accountFile, 4096);
    const auto second = account.find('\n') + 1;
    const std::string password = account.substr(second, account.find('\n', second) - second);
    QGuiApplication app(argc, argv);
    files::ensureDirectory(out);
    Board board;
    IPad ipad(out, pairingFolder, password, board);
    std::thread worker([&] {
        try {
            ipad.run();
        } catch (const std::exception& e) {
            say(std::string("出错并停止：") + e.what());
        }
    });

    PictureWindow window;
    window.setTitle("模拟 iPad");
    QTimer refresh;
    auto lastSaved = std::chrono::steady_clock::now();
    auto lastSaid = lastSaved;
    std::string lastState;
    std::int64_t lastSaidPictures = 0;
    QImage latest;
    bool unsaved = false;
    refresh.setInterval(100);
    QObject::connect(&refresh, &QTimer::timeout, [&] {
        if (ending) {
            board.wake.notify_all();
            app.quit();
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        std::optional<shared::VideoImageBuffer> picture;
        std::string state, mac;
        std::int64_t pictures = 0;
        double rate = 0;
        {
            std::lock_guard guard(board.lock);
            if (board.fresh) picture = board.latest;
            board.fresh = false;
            state = board.state;
            mac = board.mac;
            pictures = board.pictures;
            rate = board.rate(now);
        }
        char rateText[32];
        std::snprintf(rateText, sizeof rateText, "%.1f", rate);
        if (picture) {
            latest = toImage(*picture);
            unsaved = true;
            window.display(latest);
            window.setTitle(QString::fromStdString("模拟 iPad · " + mac + " · " + rateText + " 帧/秒"));
        }
        if (now - lastSaved < std::chrono::seconds(1) && state == lastState) return;
        lastSaved = now;
        if (unsaved) {
            const auto part = out / ".latest.png";
            if (latest.save(QString::fromStdString(part.string()), "PNG")) fs::rename(part, out / "latest.png");
            unsaved = false;
        }
        const Json status{{"state", state}, {"mac", mac}, {"pictures", pictures}, {"fps", rate}};
        files::writeFileAtomic(out / "status.json", status.dump(2));
        // While pictures come, their rate every five seconds.
        if (state == "receiving" && pictures != lastSaidPictures &&
            (state != lastState || now - lastSaid >= std::chrono::seconds(5))) {
            say("收到 " + std::to_string(pictures) + " 帧，" + rateText + " 帧/秒，最新画面在 " + (out / "latest.png").string());
            lastSaid = now;
            lastSaidPictures = pictures;
        }
        lastState = state;
    });
    refresh.start();
    const int status = app.exec();
    ending = true;
    board.wake.notify_all();
    worker.join();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "prepare" && argc == 5) return prepare(argv[2], argv[3], argv[4]);
        if (command == "run" && argc == 5) {
            struct sigaction action {};
            action.sa_handler = endOnSignal;
            ::sigaction(SIGINT, &action, nullptr);
            ::sigaction(SIGTERM, &action, nullptr);
            return run(argv[2], argv[3], argv[4], argc, argv);
        }
    } catch (const std::exception& e) {
        std::cerr << "zd_simulated_ipad: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: zd_simulated_ipad prepare SIM-ROOT STORAGE-ROOT SYSTEM-ROOT | run OUT-FOLDER PAIRING-FOLDER ACCOUNT-FILE\n";
    return 64;
}
