#pragma once

// The iPad's end of a video session for end-to-end tests: a TLS pre-shared-key client on the Net
// layer with the video channel, on a queue of its own. It answers "credentials" with the account
// it was given, acknowledges every frame (unless told not to), decodes the frames with the
// receiving decoder and records what arrived: control messages, formats, decoded pictures,
// cursor shapes and positions. Tests read it through snapshot() and wait with waitFor().
// Before any of that it pairs as the app does: pair() redeems a scanned code with the exchange
// client and keeps the Mac in its catalogue.
//
//   FakeIPad ipad(endpoint, clientParameters, {.username = account.user, .password = account.password});
//   ipad.connect();
//   ASSERT_TRUE(ipad.waitFor([](const FakeIPad::Record& r) { return r.pictures > 0; }));
//
// FakeIPad::find() looks the Mac's service up through Bonjour as the iPad does, by the instance
// name its credential gives.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include "Shared/Companion/MacCatalog.hpp"
#include "Shared/Companion/MacConnectionCredential.hpp"
#include "Shared/Companion/PerIPadRedemption.hpp"
#include "Shared/Exchange/PairingExchangeClient.hpp"
#include "Shared/Net/Connection.hpp"
#include "Shared/Net/ServiceDiscovery.hpp"
#include "Shared/Video/Decoder/VideoDecoder.hpp"
#include "Shared/Video/VideoChannel.hpp"
#include "Shared/Video/VideoGeometry.hpp"
#include "Shared/Video/VideoMessages.hpp"
#include "Support/ByteOrder.hpp"
#include "Support/Clock.hpp"
#include "Support/Queue.hpp"
#include "Support/Runtime.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::testing {

class FakeIPad {
public:
    struct Options {
        std::string username;
        std::string password;
        bool releaseOnly = false;
        bool passivePrewarm = false;
        // Acknowledge each frame once it is decoded.
        bool acknowledge = true;
        // Sent first, once the handshake is done, as the Mac's per-device listeners require.
        std::optional<shared::MacConnectionCredential> proof;
        // Each decoded picture as it comes, on the iPad's queue before its "ack", with the time
        // its decoding took.
        std::function<void(const shared::VideoImageBuffer&, std::chrono::steady_clock::duration decoding)> onPicture;
    };

    struct Record {
        std::vector<shared::VideoControl> controls;  // pings left out
        std::vector<shared::VideoFormat> formats;
        // The order packets came in: 'c'ontrol, 'f'ormat, 'v'ideo frame, 's'hape.
        std::string order;
        std::int64_t frames = 0;
        // The encoded bytes of every frame, headers left out.
        std::int64_t frameBytes = 0;
        std::int64_t pictures = 0;
        std::int64_t decodeFailures = 0;
        std::uint64_t lastFrameNumber = 0;
        std::optional<shared::VideoImageBuffer> lastPicture;
        std::vector<shared::VideoCursorShape> cursorShapes;
        std::vector<std::pair<int, int>> cursorPositions;
        bool closed = false;

        bool has(const std::string& kind) const {
            for (const auto& c : controls)
                if (c.kind == kind) return true;
            return false;
        }
        std::optional<shared::VideoControl> last(const std::string& kind) const {
            for (auto it = controls.rbegin(); it != controls.rend(); ++it)
                if (it->kind == kind) return *it;
            return std::nullopt;
        }
        // The luma of the last picture at a point of it.
        int lumaAt(int x, int y) const {
            if (!lastPicture) return -1;
            return lastPicture->luma[static_cast<std::size_t>(y) * lastPicture->lumaBytesPerRow + x];
        }
    };

    // The first address the Mac's instance of the service resolves to, for this credential; none
    // when it is not seen within the time.
    static std::optional<shared::net::Endpoint> find(const std::shared_ptr<shared::net::ServiceDiscovery>& discovery,
                                                     const shared::MacConnectionCredential& credential,
                                                     shared::MacConnectionService service, double seconds = 20) {
        const auto type = shared::MacConnectionCredential::serviceType(service);
        const auto name = credential.serviceName(service);
        if (!type || !name) return std::nullopt;
        Queue queue("fake-ipad-browse");
        std::mutex lock;
        std::condition_variable seen;
        std::optional<shared::net::Endpoint> found;
        std::unique_ptr<shared::net::Browse> browse;
        queue.sync([&] {
            browse = discovery->browse(
                queue, std::string(*type), "local.",
                [&](const std::vector<shared::net::BrowseResult>& results) {
                    for (const auto& r : results) {
                        if (r.service.name != *name || r.endpoints.empty()) continue;
                        std::lock_guard guard(lock);
                        found = r.endpoints.front();
                        seen.notify_all();
                        return;
                    }
                },
                [](shared::net::BrowserState, const std::string&) {});
        });
        {
            std::unique_lock guard(lock);
            seen.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return found.has_value(); });
        }
        queue.sync([&] { browse.reset(); });
        std::lock_guard guard(lock);
        return found;
    }

    struct Pairing {
        shared::PairingInvitation invitation;
        // The iPad's catalogue of known Macs after it stored the invitation.
        shared::MacCatalog catalog;
        shared::PairingPersistenceConfirmation confirmation = shared::PairingPersistenceConfirmation::unconfirmed;
    };

    // Redeems the text of a scanned code as the app does: a credential of its own (named `name`)
    // where the Mac issues them, the invitation kept in the catalogue, then the Mac told that it
    // is stored. Throws what the exchange throws, or when it does not end within `seconds`.
    static Pairing pair(const std::string& qrText, const std::string& name, double seconds = 30) {
        const auto clock = systemClock();
        const auto ticket = shared::PairingTicket::decodeQR(qrText, clock->wall());
        shared::MacCatalog catalog;
        const auto preflight = shared::PerIPadRedemption::preflight(catalog, ticket.pairingID, std::nullopt);
        const auto* proceed = std::get_if<shared::PerIPadRedemption::Proceed>(&preflight);
        if (!proceed) throw std::runtime_error("the catalogue does not let the iPad redeem the code");
        shared::PairingExchangeClient::RequestBuilder builder;
        if (ticket.perDevice)
            builder = [macID = ticket.pairingID, existing = proceed->existing, name](const Data& exporter) {
                return shared::PerIPadRedemption::makeRequest(macID, existing, name, std::string("iPad13,4"), exporter);
            };
        // The iPad app's executors for the exchange; they end after the client has gone.
        Runtime runtime;
        auto queue = runtime.makeQueue("fake-ipad-pairing");
        auto requests = runtime.makeBlockingQueue("fake-ipad-pairing-request");
        auto client = shared::PairingExchangeClient::make(ticket, true, builder, *queue, *requests);
        const auto limit = std::chrono::duration<double>(seconds);
        std::promise<shared::PairingInvitation> redeemed;
        client->start([&redeemed](std::optional<shared::PairingInvitation> invitation, std::exception_ptr error) {
            if (invitation) redeemed.set_value(std::move(*invitation));
            else redeemed.set_exception(error);
        });
        auto answer = redeemed.get_future();
        const auto drop = [&] { queue->sync([&] { client.reset(); }); };
        if (answer.wait_for(limit) != std::future_status::ready) {
            drop();
            throw std::runtime_error("the pairing exchange did not end");
        }
        Pairing result{answer.get(), std::move(catalog), shared::PairingPersistenceConfirmation::unconfirmed};
        const auto& i = result.invitation;
        result.catalog.add(shared::KnownMac(i.pairing, i.macName, i.host, i.account, false, i.startupTrust, i.deviceID));
        result.catalog.select(i.pairing.id);
        std::promise<shared::PairingPersistenceConfirmation> confirmed;
        client->confirmPersistence([&confirmed](shared::PairingPersistenceConfirmation c) { confirmed.set_value(c); });
        auto confirmation = confirmed.get_future();
        if (confirmation.wait_for(limit) == std::future_status::ready) result.confirmation = confirmation.get();
        drop();
        return result;
    }

    // The queue is made here, so make the iPad where its sockets must live (inside a namespace).
    FakeIPad(shared::net::Endpoint endpoint, shared::net::Parameters parameters, Options options)
        : options_(std::move(options)), queue_(std::make_shared<Queue>("fake-ipad")),
          connection_(shared::net::Connection::make(std::move(endpoint), std::move(parameters))) {}
    // The iPad's end of a stream its own listener accepted (over USB the Mac dials in), unstarted.
    FakeIPad(std::shared_ptr<shared::net::Connection> accepted, Options options)
        : options_(std::move(options)), queue_(std::make_shared<Queue>("fake-ipad")), connection_(std::move(accepted)) {}
    ~FakeIPad() { close(); }
    FakeIPad(const FakeIPad&) = delete;
    FakeIPad& operator=(const FakeIPad&) = delete;

    void connect() {
        queue_->sync([this] {
            channel_ = shared::VideoChannel::make(shared::videoStream(connection_), queue_->clock());
            channel_->setOnPacket([this](shared::VideoWire::Kind kind, Data payload) { packet(kind, std::move(payload)); });
            channel_->setOnClosed([this] { update([](Record& r) { r.closed = true; }); });
            connection_->setStateHandler([this](shared::net::ConnectionState s, const std::optional<shared::net::NetError>&) {
                if (s == shared::net::ConnectionState::ready) ready();
                else if (s == shared::net::ConnectionState::failed || s == shared::net::ConnectionState::waiting)
                    channel_->close();
            });
            connection_->start(*queue_);
        });
    }

    void send(const shared::VideoControl& message) {
        queue_->sync([&] {
            if (channel_) channel_->send(message);
        });
    }
    void close() {
        if (!queue_) return;
        queue_->sync([this] {
            if (channel_) channel_->close();
            connection_->cancel();
        });
    }

    Record snapshot() const {
        std::lock_guard guard(lock_);
        return record_;
    }
    // Waits on the record's changes until done() holds or the guard passes (the tests' own one unless
    // told).
    bool waitFor(const std::function<bool(const Record&)>& done,
                 double seconds = std::chrono::duration<double>(waitGuard).count()) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return done(record_); });
    }

private:
    void ready() {
        if (!options_.proof) return channel_->startReceiving(*queue_);
        shared::DeviceProofSender::make(*options_.proof)->send(connection_, [this](bool sent) {
            if (sent) channel_->startReceiving(*queue_);
            else channel_->close();
        });
    }

    void update(const std::function<void(Record&)>& change) {
        {
            std::lock_guard guard(lock_);
            change(record_);
        }
        changed_.notify_all();
    }

    void packet(shared::VideoWire::Kind kind, Data payload) {
        using K = shared::VideoWire::Kind;
        try {
            switch (kind) {
            case K::control: {
                auto m = shared::VideoControl::decode(payload);
                if (m.kind == "credentials") {
                    shared::VideoControl a("authenticate");
                    a.username = options_.username;
                    a.password = options_.password;
                    if (options_.releaseOnly) a.releaseOnly = true;
                    if (options_.passivePrewarm) a.passivePrewarm = true;
                    channel_->send(a);
                }
                update([&](Record& r) {
                    r.order += 'c';
                    if (m.kind == "cursorPosition" && m.x && m.y) r.cursorPositions.push_back({*m.x, *m.y});
                    r.controls.push_back(m);
                });
                return;
            }
            case K::format: {
                auto f = shared::VideoFormat::decode(payload);
                decoder_.configure(f);
                update([&](Record& r) {
                    r.order += 'f';
                    r.formats.push_back(f);
                });
                return;
            }
            case K::frame: {
                if (payload.size() < 8) return;
                const std::uint64_t number = (std::uint64_t(readU32(payload.data())) << 32) | readU32(payload.data() + 4);
                std::optional<shared::VideoImageBuffer> picture;
                const auto decodeStart = std::chrono::steady_clock::now();
                decoder_.decode(std::span(payload).subspan(8), number, [&](shared::HardwareVideoDecoder::Result result) {
                    if (auto* p = std::get_if<shared::VideoImageBuffer>(&result)) picture = std::move(*p);
                });
                if (picture && options_.onPicture) options_.onPicture(*picture, std::chrono::steady_clock::now() - decodeStart);
                update([&](Record& r) {
                    r.order += 'v';
                    ++r.frames;
                    r.frameBytes += static_cast<std::int64_t>(payload.size() - 8);
                    r.lastFrameNumber = number;
                    if (picture) {
                        ++r.pictures;
                        r.lastPicture = std::move(picture);
                    } else {
                        ++r.decodeFailures;
                    }
                });
                if (options_.acknowledge) {
                    shared::VideoControl ack("ack");
                    ack.sequence = number;
                    channel_->send(ack);
                }
                return;
            }
            case K::cursorShape: {
                auto shape = shared::VideoCursorShape::decode(payload);
                update([&](Record& r) {
                    r.order += 's';
                    r.cursorShapes.push_back(std::move(shape));
                });
                return;
            }
            }
        } catch (const std::exception&) {
            channel_->close();
        }
    }

    Options options_;
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<shared::net::Connection> connection_;
    std::shared_ptr<shared::VideoChannel> channel_;
    shared::VideoDecoderPipeline decoder_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    Record record_;
};

}  // namespace zd::testing
