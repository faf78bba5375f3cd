// The pairing code: the shared pairing record and the wireless bridge made ready for it, the
// one-off pairing listener with its ticket and QR image, the listener's two events, expiry, the
// pairing window and the export of the ticket as a file.
#include <utility>

#include "Platform/HostNames.hpp"
#include "Platform/ToolTable.hpp"
#include "Shared/Exchange/PairingFiles.hpp"
#include "Shared/Trust/StartupTrust.hpp"
#include "Support/Text.hpp"
#include "ZendriftController/Model/ConnectionSetup/RegistryWork.hpp"
#include "ZendriftController/Model/ConnectionSetup/SetupStatus.hpp"

namespace zd::controller {

namespace {

using PairingManager = shared::PairingRegistryManager;

constexpr std::string_view setupIncompletePrefix = "设置未完成：";
constexpr std::string_view pairingExpiredText = "配对码已过期。已有配对保留，点击重新生成后再扫码。";

std::string trimmedAccount(std::string_view account) {
    return text::trim(account, [](char32_t c) { return text::isWhiteSpace(c) || text::isNewline(c); });
}

}  // namespace

Awaitable<void> ConnectionSetup::preparePairing(bool repair) {
    if (*busy) co_return;
    busy = true;
    const auto self = shared_from_this();
    const BusyScope scope(busy);
    const Op op = this->op().withStopSource(lifetime_).child();
    auto probing = performSharingProbe(op);
    const auto readiness = co_await std::move(probing);
    if (op.isCancelled()) co_return;
    if (readiness != core::ScreenSharingReadiness::responsive) {
        notice = setupStatus::sharingNotice(readiness.value_or(core::ScreenSharingReadiness::unknown));
        co_return;
    }
    std::optional<std::string> failure;
    try {
        auto preparing = prepareSharedPairing(op, repair);
        co_await std::move(preparing);
    } catch (const Cancelled&) {
        hidePairing();
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure) co_return;
    hidePairing();
    notice = std::string(setupIncompletePrefix) + *failure;
    // A first installation that failed after the script took the new record leaves that record
    // in place, and the registry imports it as an iPad from before the upgrade that was never
    // paired: the import is undone here as after a successful one.
    if (const auto fresh = std::exchange(freshPairingID_, std::nullopt); fresh && sharedRecordIs(*fresh)) {
        auto waiting = waitForFreshLegacyRemoval(op, *fresh);
        co_await std::move(waiting);
    }
}

bool ConnectionSetup::sharedRecordIs(const std::string& pairingID) const {
    try {
        const auto stored = files::readFileIfExists(system_.pairingURL, shared::WirelessPairing::maximumBytes);
        return stored && shared::WirelessPairing::decode(*stored).id == pairingID;
    } catch (const std::exception&) {
        return false;
    }
}

// Steps that fail throw; the temporary copy goes with this frame however it ends.
Awaitable<void> ConnectionSetup::prepareSharedPairing(Op op, bool repair) {
    const auto self = shared_from_this();
    const std::string account = trimmedAccount(*this->account);
    if (account.empty() || account.size() > accountBytes || account.find('\0') != std::string::npos)
        throw SetupError::of(SetupError::Case::account);

    // An existing record is only ever read: one that cannot be read fails rather than being
    // replaced, so the iPads paired with it keep working.
    const auto stored = files::readFileIfExists(system_.pairingURL, shared::WirelessPairing::maximumBytes);
    const bool existed = stored.has_value();
    shared::WirelessPairing pairing;
    if (existed) {
        pairing = shared::WirelessPairing::decode(*stored);
    } else {
        try {
            pairing = shared::WirelessPairing::generate();
        } catch (const std::exception&) {
            throw SetupError::of(SetupError::Case::random);
        }
    }
    const auto copy = shared::writeTemporaryPairingCopy(pairing);

    auto first = running(op, "wireless");
    const bool wasRunning = co_await std::move(first);
    if (!existed) freshPairingID_ = pairing.id;
    if (repair || !wasRunning || !existed) {
        auto installing = manage(op, "install-wireless", (copy.path() / std::string(shared::sharedPairingFileName)).string());
        co_await std::move(installing);
    }
    auto second = running(op, "wireless");
    wirelessRunning = co_await std::move(second);
    if (!*wirelessRunning) throw SetupError::of(SetupError::Case::service);

    if (!existed) {
        freshPairingID_.reset();
        auto waiting = waitForFreshLegacyRemoval(op, pairing.id);
        co_await std::move(waiting);
    }

    auto reading = readRegistryState();
    const auto state = co_await std::move(reading);
    const auto mode = shared::PairingRegistryPresentation::exchangeMode(state);
    if (mode.kind() == shared::PairingExchangeMode::Kind::blocked) throw SetupError::registryUnavailable(mode.reason());
    pairingExists = true;

    std::string macName = system_.macName ? system_.macName() : std::string();
    if (macName.empty()) macName = "Mac";
    macName = text::truncateGraphemes(macName, macNameCharacters);
    auto querying = readLocalHostName(op);
    const auto host = co_await std::move(querying);
    const auto login = startupLoginAccount(account);

    hidePairing();
    auto trust = shared::StartupTrust::local(login);
    // Without a matching account the trust names none rather than the login name.
    if (trust && !login) trust->loginAccount.reset();
    const auto offer =
        shared::PairingInvitation::make(pairing, macName, host + ".local", account, std::move(trust), now());
    pairingConfirmed = false;
    pairingConsumed = false;

    auto issuer = makePairingIssuer(mode.kind() == shared::PairingExchangeMode::Kind::perDevice, pairing);
    pairingIssuer_ = issuer;
    auto starting = issuer->start(op, offer, pairingLifetime);
    const auto ticket = co_await std::move(starting);
    // Ended while it started (the window closed, the model going): nothing to show.
    if (pairingIssuer_ != issuer) throw shared::PairingExchangeError(shared::PairingExchangeErrorCase::unavailable);

    auto image = QRImage::encode(ticket.qrText());
    if (!image) throw SetupError::of(SetupError::Case::resources);
    invitation = ticket;
    qrImage = std::move(*image);
    schedulePairingExpiry(ticket.expiresAt);
    notice = std::string();
    if (repair) {
        checkWirelessUpdate();
        if (videoServiceEnabled()) startVideoService();
    }
}

Awaitable<void> ConnectionSetup::waitForFreshLegacyRemoval(Op op, std::string pairingID) {
    const auto self = shared_from_this();
    const double deadline = uptime() + registryWaitLimit;
    while (uptime() < deadline && !op.isCancelled()) {
        std::optional<bool> removed;
        try {
            auto removing = performRegistryOperation<bool>(
                [pairingID](PairingManager& m) { return m.removeFreshLegacy(pairingID, true); });
            removed = co_await std::move(removing);
        } catch (const std::exception&) {
            // Not ready yet: the wireless bridge imports the new record shortly.
        }
        if (!removed) {
            try {
                co_await zd::sleep(op, registryWaitInterval);
            } catch (const Cancelled&) {
                // The wait ends early; the loop's own check stops.
            }
            continue;
        }
        if (*removed) {
            auto refreshing = refreshPairedDevicesNow();
            co_await std::move(refreshing);
        }
        break;
    }
}

Awaitable<std::string> ConnectionSetup::readLocalHostName(Op op) {
    std::optional<core::ProcessResult> result;
    try {
        auto query = system_.runner(op, std::string(tools::systemConfiguration), {"--get", "LocalHostName"},
                                    hostNameTimeout);
        result = co_await std::move(query);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception&) {
        // No answer: treated as an unclean one below.
    }
    // Only a clean answer counts: an error text must never reach the iPad as a host.
    const auto name = result ? text::trimWhiteSpace(result->output) : std::string();
    if (!result || result->status != 0 || !platform::isHostLabel(name)) throw SetupError::of(SetupError::Case::host);
    co_return name;
}

std::optional<std::string> ConnectionSetup::startupLoginAccount(const std::string& account) const {
    const auto shortName = system_.userName ? system_.userName() : std::string();
    const auto fullName = system_.accountName ? system_.accountName() : std::string();
    if (shortName.empty()) return std::nullopt;
    const auto folded = text::lowercase(account);
    if (folded == text::lowercase(shortName) || (!fullName.empty() && folded == text::lowercase(fullName))) return shortName;
    return std::nullopt;
}

std::shared_ptr<shared::PairingExchangeServer> ConnectionSetup::makePairingIssuer(bool perDevice,
                                                                                   shared::WirelessPairing pairing) {
    const auto generation = ++pairingIssuerGeneration_;
    std::weak_ptr<ConnectionSetup> weak = weak_from_this();
    auto main = main_;
    // Called on the listener's queue: they only hand the event to the main executor.
    auto onConsumed = [weak, main, generation] {
        asio::post(main, [weak, generation] {
            if (auto self = weak.lock()) self->pairingRedeemed(generation);
        });
    };
    auto onConfirmed = [weak, main, generation, pairing] {
        asio::post(main, [weak, generation, pairing] {
            if (auto self = weak.lock()) self->pairingPersisted(generation, pairing);
        });
    };
    auto onStopped = [weak, main, generation](shared::PairingExchangeStopReason reason) {
        asio::post(main, [weak, generation, reason] {
            if (auto self = weak.lock()) self->pairingIssuerStopped(generation, reason);
        });
    };
    if (perDevice)
        return std::make_shared<shared::PairingExchangeServer>(system_.pairingQueue, pairingRegistry_, onConsumed,
                                                               onConfirmed, onStopped);
    return std::make_shared<shared::PairingExchangeServer>(system_.pairingQueue, onConsumed, onConfirmed, onStopped);
}

void ConnectionSetup::schedulePairingExpiry(Date expiresAt) {
    expiration_.cancel();
    const double delay = std::max(shortestExpiryDelay, expiresAt.since(now()));
    std::weak_ptr<ConnectionSetup> weak = weak_from_this();
    expiration_ = system_.clock->schedule(main_, durationFromSeconds(delay), [weak] {
        if (auto self = weak.lock()) self->expirePairing();
    });
}

void ConnectionSetup::pairingRedeemed(std::uint64_t generation) {
    if (!pairingIssuer_ || generation != pairingIssuerGeneration_) return;
    refreshPairedDevices();
    pairingConsumed = true;
    invitation = std::nullopt;
    qrImage = std::nullopt;
    expiration_.cancel();
    expiration_ = {};
    if (!*pairingConfirmed)
        notice = std::string(
            "配对码已使用，但尚未收到 iPad 的保存确认。若 iPad 显示已保存，可在原有效期内重试发送确认；保持此窗口打开，已有配对保留。");
}

void ConnectionSetup::pairingPersisted(std::uint64_t generation, const shared::WirelessPairing& pairing) {
    if (!pairingIssuer_ || generation != pairingIssuerGeneration_) return;
    refreshPairedDevices();
    const auto current = setupStatus::sharedPairingRecord(system_.pairingURL);
    // A receipt for a record that has since been replaced says nothing about the one now in use.
    if (!current || current->id != pairing.id || current->key != pairing.key) {
        notice = std::string("本机配对已变更，请重新打开配对码核对；未将旧回执用于新配对。");
        return;
    }
    pairingConfirmed = true;
    pairingConsumed = true;
    if (const auto fingerprint = pairingFingerprint()) {
        try {
            defaults().set(receiptFingerprintKey, *fingerprint);
        } catch (const std::exception&) {
            // The pairing stays confirmed for this run; only the next start asks again.
        }
    }
    invitation = std::nullopt;
    qrImage = std::nullopt;
    expiration_.cancel();
    expiration_ = {};
    notice = std::string("iPad 已确认保存配对。继续完成连接设置，即可开始使用。");
}

void ConnectionSetup::pairingIssuerStopped(std::uint64_t generation, shared::PairingExchangeStopReason reason) {
    if (!pairingIssuer_ || generation != pairingIssuerGeneration_ || !*invitation) return;
    // The code on screen can no longer be redeemed: it must not go on looking valid.
    if (reason == shared::PairingExchangeStopReason::expired) {
        expirePairing();
        return;
    }
    endPairingCode(std::string(description(shared::PairingExchangeErrorCase::unavailable)));
}

void ConnectionSetup::hidePairing() {
    pairingExpired = false;
    if (auto issuer = std::exchange(pairingIssuer_, nullptr)) issuer->stop();
    invitation = std::nullopt;
    qrImage = std::nullopt;
    expiration_.cancel();
    expiration_ = {};
    if (auto window = std::exchange(pairingWindow_, nullptr)) window->close();
}

void ConnectionSetup::expirePairing() { endPairingCode(std::string(pairingExpiredText)); }

void ConnectionSetup::endPairingCode(std::string text) {
    if (auto issuer = std::exchange(pairingIssuer_, nullptr)) issuer->stop();
    invitation = std::nullopt;
    qrImage = std::nullopt;
    pairingExpired = true;
    expiration_.cancel();
    expiration_ = {};
    notice = std::move(text);
}

void ConnectionSetup::showPairing() {
    if (!*qrImage) return;
    if (!pairingWindow_) {
        if (!system_.pairingWindow) return;
        pairingWindow_ = system_.pairingWindow(weak_from_this());
        if (!pairingWindow_) return;
        std::weak_ptr<ConnectionSetup> weak = weak_from_this();
        pairingWindow_->onClosed([weak, window = pairingWindow_.get()] {
            // A window closed after it was replaced ends nothing of the newer code.
            auto self = weak.lock();
            if (self && self->pairingWindow_.get() == window) self->hidePairing();
        });
    }
    pairingWindow_->show();
}

Awaitable<void> ConnectionSetup::exportPairing() {
    const auto self = shared_from_this();
    if (!*invitation || !(invitation->value().expiresAt > now())) {
        expirePairing();
        co_return;
    }
    if (!system_.presenter) co_return;
    const auto ticket = **invitation;
    SavePanelRequest request;
    request.fileName = std::string(shared::pairingExportDefaultName);
    request.message = std::string(pairingExportMessage);
    auto choosing = system_.presenter->savePanel(request);
    const auto chosen = co_await std::move(choosing);
    if (!chosen || chosen->empty()) co_return;
    // Redeemed, replaced or expired while the panel was up: that ticket is no use to anyone.
    if (!*invitation || !(**invitation == ticket) || !(ticket.expiresAt > now())) co_return;
    try {
        shared::exportPairingTicket(ticket, *chosen);
    } catch (const std::exception& e) {
        notice = "配对文件未保存：" + std::string(e.what());
    }
}

}  // namespace zd::controller
