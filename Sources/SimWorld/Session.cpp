/*
 * Converts the simulated console session to and from JSON through one shared field list. The
 * defaults here repeat the member initializers, so leaving those keys out means a readable,
 * unlocked session on the console.
 */
#include "SimWorld/Session.hpp"

#include "Support/JsonFields.hpp"

namespace zd::sim {

template <class Self, class Field>
void SessionState::fields(Self& self, Field&& field) {
    field("readable", self.readable, json::byDefault(true));
    field("user", self.user);
    field("onConsole", self.onConsole, json::byDefault(true));
    field("loginDone", self.loginDone, json::byDefault(true));
    field("locked", self.locked, json::byDefault(false));
    field("greeterInFront", self.greeterInFront, json::byDefault(false));
}

SessionState SessionState::fromJson(const Json& j) {
    return json::readRecord<SessionState>(j);
}
Json SessionState::toJson() const {
    return json::writeFields(*this);
}

}  // namespace zd::sim
