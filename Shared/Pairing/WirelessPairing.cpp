/*
 * Creates, checks and serialises one pre-shared-key credential. New ones are cut from a single run
 * of random bytes; stored ones enter through decode, which refuses oversized text before parsing
 * it and checks identity and key afterwards. One field list drives both reading and writing, so
 * the two directions agree on the names.
 */
#include "Shared/Pairing/WirelessPairing.hpp"

#include "Shared/Pairing/PairingText.hpp"
#include "Support/JsonFields.hpp"
#include "Support/Random.hpp"

namespace zd::shared {

std::string_view description(WirelessPairingErrorCase) { return "共享配对记录无效。"; }

bool WirelessPairing::isValid() const { return isPairingIdentifier(id) && key.size() == keyBytes; }

WirelessPairing WirelessPairing::decode(std::string_view data) {
    if (data.size() > maximumBytes) throw PairingError(WirelessPairingErrorCase::invalid);
    auto pairing = json::decodeText<WirelessPairing>(data);
    if (!pairing.isValid()) throw PairingError(WirelessPairingErrorCase::invalid);
    return pairing;
}

// Does not call isValid(): a credential with a 31-byte key is refused only by decode.
std::string WirelessPairing::encoded() const { return json::dumpCompact(toJson()); }

WirelessPairing WirelessPairing::generate() {
    const auto bytes = secureRandomBytes(randomBytes);
    return fromRandomBytes(bytes);
}

WirelessPairing WirelessPairing::fromRandomBytes(std::span<const std::uint8_t> bytes) {
    ZD_PRECONDITION(bytes.size() == randomBytes, "a new credential takes exactly 40 random bytes");
    // Bytes 0 to 7 become the 16 identity characters and bytes 8 to 39 the key, so the result
    // satisfies isValid().
    return WirelessPairing{hexIdentifier(bytes.first(8)), Data(bytes.begin() + 8, bytes.end())};
}

template <class Self, class Field>
void WirelessPairing::fields(Self& self, Field&& field) {
    field("id", self.id);
    field("key", self.key);
}

WirelessPairing WirelessPairing::fromJson(const Json& j) {
    return json::readRecord<WirelessPairing>(j);
}
Json WirelessPairing::toJson() const {
    return json::writeFields(*this);
}

}  // namespace zd::shared
