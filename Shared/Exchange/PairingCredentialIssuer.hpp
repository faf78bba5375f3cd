#pragma once

#include <string>

#include "Shared/Exchange/PairingRedemptionRequest.hpp"
#include "Shared/Pairing/WirelessPairing.hpp"
#include "Support/Base64.hpp"
#include "Support/Queue.hpp"

namespace zd::shared {

// A new iPad's own identity and 32-byte key.
struct IssuedDeviceCredential {
    std::string deviceID;
    Data key;
    friend bool operator==(const IssuedDeviceCredential&, const IssuedDeviceCredential&) = default;
};

// How the pairing exchange server obtains credentials; the controller's registry manager is one.
// The first two may throw, preferably a PairingIssueFailure, which the server sends under its code.
class PairingCredentialIssuer {
public:
    virtual ~PairingCredentialIssuer() = default;

    // The queue the calls must run on; none when any will do.
    virtual Queue* issuingQueue() const { return nullptr; }

    // The shared credential; its id must equal the expected Mac id.
    virtual WirelessPairing issueLegacy(const std::string& expectedMacID) = 0;
    // Registers a new, unconfirmed iPad. `exporter` is the 32-byte exporter value of the
    // redeeming connection.
    virtual IssuedDeviceCredential issueDevice(const PairingRedemptionRequest& request, const Data& exporter,
                                               const std::string& expectedMacID) = 0;
    // The iPad stored its credential. Never throws.
    virtual void confirmDevice(const std::string& deviceID) = 0;
};

}  // namespace zd::shared
