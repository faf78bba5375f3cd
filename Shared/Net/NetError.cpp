#include "Shared/Net/NetError.hpp"

#include <cstring>

namespace zd::shared::net {

std::string NetError::description() const {
    switch (domain) {
        case Domain::posix: {
            char buffer[256];
            // GNU strerror_r returns the text, which may or may not be the buffer.
            const char* text = strerror_r(code, buffer, sizeof buffer);
            return std::string(text) + " (errno " + std::to_string(code) + ")";
        }
        case Domain::dns:
            return "name resolution failed: " + (detail.empty() ? std::to_string(code) : detail);
        case Domain::tls:
            return "TLS error " + std::to_string(code) + (detail.empty() ? "" : ": " + detail);
    }
    return {};
}

}  // namespace zd::shared::net
