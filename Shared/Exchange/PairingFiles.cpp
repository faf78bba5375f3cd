/*
 * Serializes a pairing record into a self-deleting folder, or a ticket to a chosen path.
 */
#include "Shared/Exchange/PairingFiles.hpp"

namespace zd::shared {

files::TemporaryDirectory writeTemporaryPairingCopy(const WirelessPairing& pairing) {
    auto folder = files::TemporaryDirectory::create(temporaryPairingFolderPrefix);
    // If this throws, unwinding destroys `folder`, so the caller has nothing to remove.
    files::Directory::open(folder.path()).writeAtomic(sharedPairingFileName, pairing.encoded());
    return folder;
}

void exportPairingTicket(const PairingTicket& ticket, const std::filesystem::path& destination) {
    files::writeFileAtomic(destination, ticket.encoded());
}

}  // namespace zd::shared
