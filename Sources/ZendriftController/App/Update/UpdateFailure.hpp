#pragma once

// How a check, a download or an installation ends when it fails: an error domain, a code and a
// description for people. The update framework's own domain carries its codes; failures of the
// connection (refused, timed out, an untrusted certificate) are in the URL-loading domain.

#include <cstdint>
#include <string>
#include <string_view>

#include "ControllerCore/Readiness/UpdatePolicy.hpp"
#include "Support/Error.hpp"
#include "ZendriftController/App/UpdateFramework.hpp"

namespace zd::controller::update {

namespace code {
// The updater's domain.
using update::downloadFailed;
using update::feedUnreachable;
using update::feedUnreadable;
using update::noUpdate;
using update::relaunchFailed;
using update::signatureInvalid;
using update::signatureUnusable;
// The URL-loading domain.
inline constexpr std::int64_t timedOut = -1001;
inline constexpr std::int64_t cannotFindHost = -1003;
inline constexpr std::int64_t cannotConnect = -1004;
inline constexpr std::int64_t tooManyRedirects = -1007;
inline constexpr std::int64_t secureConnectionFailed = -1200;
inline constexpr std::int64_t untrustedCertificate = -1202;
inline constexpr std::int64_t badURL = -1000;
}  // namespace code

class UpdateFailure : public Error {
public:
    UpdateFailure(std::string_view domain, std::int64_t code, std::string description)
        : Error(std::move(description)), domain_(domain), code_(code) {}

    static UpdateFailure updater(std::int64_t code, std::string description) {
        return UpdateFailure(core::UpdatePolicy::updaterErrorDomain, code, std::move(description));
    }
    static UpdateFailure connection(std::int64_t code, std::string description) {
        return UpdateFailure(core::UpdatePolicy::urlLoadingErrorDomain, code, std::move(description));
    }

    const std::string& domain() const { return domain_; }
    std::int64_t code() const { return code_; }

private:
    std::string domain_;
    std::int64_t code_;
};

}  // namespace zd::controller::update
