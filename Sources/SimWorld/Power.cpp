/*
 * Converts the simulated power state and its assertion records to and from JSON, and picks out the
 * assertions still in force. Each record has one field list that both readRecord and writeFields
 * use, so a key added there is read and written alike.
 */
#include "SimWorld/Power.hpp"

#include "Support/JsonFields.hpp"

namespace zd::sim {

template <class Self, class Field>
void PowerAssertionRecord::fields(Self& self, Field&& field) {
    field("id", self.id);
    field("kind", self.kind);
    field("name", self.name, json::byDefault(""));
    field("expires", self.expires);
}

PowerAssertionRecord PowerAssertionRecord::fromJson(const Json& j) {
    return json::readRecord<PowerAssertionRecord>(j);
}
Json PowerAssertionRecord::toJson() const {
    return json::writeFields(*this);
}

template <class Self, class Field>
void PowerState::fields(Self& self, Field&& field) {
    field("sleepRequests", self.sleepRequests, json::byDefault(0));
    field("sleepExitStatus", self.sleepExitStatus, json::byDefault(0));
    field("assertions", self.assertions, json::byDefault(std::vector<PowerAssertionRecord>{}));
    field("nextAssertion", self.nextAssertion, json::byDefault(1));
    field("failing", self.failing);
    field("failCode", self.failCode, json::byDefault(-5));
}

PowerState PowerState::fromJson(const Json& j) {
    return json::readRecord<PowerState>(j);
}
Json PowerState::toJson() const {
    return json::writeFields(*this);
}

// Expiry is strict: an assertion with `expires` 10 counts at 9.9 but not at 10. Lapsed ones stay
// in `assertions`; the result is a filtered copy in the same order.
std::vector<PowerAssertionRecord> PowerState::held(double now) const {
    std::vector<PowerAssertionRecord> out;
    for (const auto& a : assertions)
        if (!a.expires || *a.expires > now) out.push_back(a);
    return out;
}

}  // namespace zd::sim
