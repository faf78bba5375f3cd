#pragma once

#include <filesystem>
#include <string_view>

#include "Shared/Exchange/PairingTicket.hpp"
#include "Shared/Pairing/WirelessPairing.hpp"
#include "Support/SafeFile.hpp"

namespace zd::shared {

inline constexpr std::string_view pairingExportDefaultName = "我的Mac.zendrift-pair";
inline constexpr std::string_view temporaryPairingFolderPrefix = "zendrift-pair-";
inline constexpr std::string_view sharedPairingFileName = "pairing.json";

// A fresh private folder "zendrift-pair-<UUID>" holding "pairing.json" with the record, for the
// service script to install. Folder and file are private from their first byte; both go away
// with the returned value. Throws FileError.
files::TemporaryDirectory writeTemporaryPairingCopy(const WirelessPairing& pairing);

// Saves the ticket's JSON where the user chose, atomically and readable by the user only.
// It is a credential for as long as the ticket lives. Throws FileError.
void exportPairingTicket(const PairingTicket& ticket, const std::filesystem::path& destination);

}  // namespace zd::shared
