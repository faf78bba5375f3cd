/*
 * Turns Json values into the agent's single-line output and raises failures as exceptions. One
 * recursive encoder appends to one string, and replyLine frames its result with the prefix and the
 * line feed. failureObject only builds the object, so it still has to pass through replyLine to
 * become a reply.
 */
#include "zendrift-native/Agent/Reply.hpp"

#include <cmath>

#include "Support/Text.hpp"

namespace zd::native {

// The base is initialised before the members, so it copies the text while the parameter is still
// whole; only then is the text moved into message_.
NativeFailure::NativeFailure(FailureCode code, std::string message)
    : Error(message), code_(code), message_(std::move(message)) {}

void fail(FailureCode code, std::string message) {
    throw NativeFailure(code, std::move(message));
}

namespace {

void encode(const Json& value, std::string& out) {
    switch (value.type()) {
        case Json::value_t::object: {
            // nlohmann keeps object keys in std::string order, which is byte order.
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
                // The key is wrapped as a Json string so that it takes the string case and gets
                // the same quoting and solidus escaping as a value.
                encode(Json(it.key()), out);
                out += ':';
                encode(it.value(), out);
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            out += '[';
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (i) out += ',';
                encode(value[i], out);
            }
            out += ']';
            return;
        }
        case Json::value_t::string: {
            // The library never writes a solidus inside an escape, so each one is a character.
            for (char c : json::dumpCompact(value)) {
                if (c == '/') out += '\\';
                out += c;
            }
            return;
        }
        case Json::value_t::number_float: {
            const double d = value.get<double>();
            // Below 2^53 an integral double is exact and fits a long long, so 3.0 is written as 3,
            // while 0.5 falls through to the library's form.
            if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9007199254740992.0) {
                out += std::to_string(static_cast<long long>(d));
                return;
            }
            out += json::dumpCompact(value);
            return;
        }
        default:
            out += json::dumpCompact(value);
            return;
    }
}

}  // namespace

std::string encodeCompact(const Json& value) {
    std::string out;
    encode(value, out);
    return out;
}

std::string replyLine(const Json& object) {
    return std::string(replyPrefix) + encodeCompact(object) + "\n";
}

Json failureObject(std::string_view code, const std::string& message) {
    Json o = Json::object();
    o["code"] = std::string(code);
    o["message"] = message;
    o["success"] = false;
    o["version"] = 1;
    return o;
}

std::string warningLine(std::string_view text) {
    const std::string_view shown = text::isValidUtf8(text) ? text : std::string_view("恢复控制通道不可用");
    return std::string(warningPrefix) + std::string(shown) + "\n";
}

}  // namespace zd::native
