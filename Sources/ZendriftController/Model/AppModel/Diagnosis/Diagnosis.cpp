// The diagnostics export's file.
#include "ZendriftController/Model/AppModel/Diagnosis/Diagnosis.hpp"

#include <filesystem>
#include <system_error>

#include "Support/SafeFile.hpp"

namespace zd::controller {

void Diagnosis::write(const DiagnosticsReport& report, const std::string& chosen) {
    const auto bytes = report.encoded();
    // The person may have chosen a folder through a link; the safe writer wants the folder itself.
    std::filesystem::path target = chosen;
    std::error_code ignored;
    const auto folder = std::filesystem::canonical(target.parent_path().empty() ? "." : target.parent_path(), ignored);
    if (!folder.empty()) target = folder / target.filename();
    files::writeFileAtomic(target, bytes);
}

}  // namespace zd::controller
