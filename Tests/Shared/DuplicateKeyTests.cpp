// Documents that come from outside (pairing files and tickets, the registry, the video and status
// wires, the handoff files) are refused when an object names a key twice.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Shared/Exchange/PairingInvitation.hpp"
#include "Shared/Exchange/PairingTicket.hpp"
#include "Shared/Handoff/HandoffRecords.hpp"
#include "Shared/Pairing/PairingRegistry.hpp"
#include "Shared/Pairing/WirelessPairing.hpp"
#include "Shared/Status/ConnectionStatusWire.hpp"
#include "Shared/Video/VideoMessages.hpp"
#include "Tests/Fixtures/DuplicateKeys.hpp"
#include "Tests/Shared/Pairing/RegistryFixtures.hpp"

namespace zd::shared {
namespace {

// A fixed time is handed to both the writers and the readers, so expiry checks do not depend on
// when the test runs.
const Date duplicateNow = Date::fromReference(790000000);

// Only a view of the text, so the string has to stay alive while a reader uses it.
std::span<const std::uint8_t> bytesOfText(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Each reader is first given a good document and then the same one with its first key repeated.
// JSON parsers commonly keep one of two equal keys without complaint, so the refusal has to be
// asked of every format separately.
TEST(OutsideDocuments, EveryReaderRefusesADocumentThatNamesAKeyTwice) {
    const WirelessPairing pairing{"a1b2c3d4e5f60718", Data(32, 0x42)};
    struct Case {
        const char* what;
        std::string document;
        // True when the reader took the text.
        std::function<bool(const std::string&)> takes;
    };
    // The readers refuse in different ways, some by throwing and some by returning an empty
    // optional. This wrapper turns both into false, so one loop can check them all.
    const auto taken = [](auto read) {
        return [read](const std::string& text) {
            try {
                return read(text);
            } catch (const std::exception&) {
                return false;
            }
        };
    };
    // Only the id and the time are set; the other fields keep their defaults, which is enough for
    // the lease to read back.
    HandoffLease lease;
    lease.id = Uuid::random();
    lease.updatedAt = duplicateNow;
    const Case cases[] = {
        {"the shared pairing file", pairing.encoded(),
         taken([](const std::string& t) { return WirelessPairing::decode(t).isValid(); })},
        {"the pairing registry", testing::registryWith(2).encoded(),
         taken([](const std::string& t) { return !PairingRegistry::load(t).devices.empty(); })},
        {"a pairing invitation",
         PairingInvitation::make(pairing, "fedcba9876543210", "Mac", "mac.local", "", std::nullopt, duplicateNow).encoded(),
         taken([](const std::string& t) { return !PairingInvitation::decode(t, duplicateNow).macName.empty(); })},
        {"a pairing ticket",
         PairingTicket{2, pairing, "0123456789abcdef", "Mac", "mac.local", "anna", 49152, duplicateNow.adding(600), 1}
             .encoded(),
         taken([](const std::string& t) { return PairingTicket::decode(t, duplicateNow).port == 49152; })},
        {"a video control message", [] {
             // This message encodes to bytes, so it is copied into a string to fit the common
             // document type.
             const auto bytes = VideoControl("hello").encoded();
             return std::string(bytes.begin(), bytes.end());
         }(),
         taken([](const std::string& t) { return VideoControl::decode(bytesOfText(t)).kind == "hello"; })},
        {"a status request", json::dumpCompact(ConnectionStatusWire::Request(Uuid::random()).toJson()),
         taken([](const std::string& t) {
             // A bad body is reported here by an empty optional, so the check is for a value and
             // not for an exception.
             return ConnectionStatusWire::decodeBody<ConnectionStatusWire::Request>(bytesOfText(t)).has_value();
         })},
        {"the handoff lease", json::dumpCompact(lease.toJson()),
         taken([](const std::string& t) { return HandoffStore::decode<HandoffLease>(t).has_value(); })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this step a reader that refused everything would pass the next check. A failure
        // ends the whole test, so later formats are not tried.
        ASSERT_TRUE(c.takes(c.document)) << c.document;
        const auto doubled = zd::testing::withFirstKeyTwice(c.document);
        EXPECT_FALSE(c.takes(doubled)) << doubled;
    }
}

}  // namespace
}  // namespace zd::shared
