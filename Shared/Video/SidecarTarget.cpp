/*
 * Checks and converts target records, and reduces the Mac's answer to one of four kinds, which
 * failureNotice turns into text for the user. A lookup built from a raw answer passes its list
 * through validList, which asks valid() of the entries, and keeps the list only if it is accepted.
 * The two static factories set the kind directly, without that check.
 */
#include "Shared/Video/SidecarTarget.hpp"

#include <set>

#include "Support/FailureCode.hpp"
#include "Support/JsonFields.hpp"
#include "Support/Text.hpp"
#include "Support/Uuid.hpp"

namespace zd::shared {

bool SidecarTarget::valid() const {
    if (id.size() != 36 || !Uuid::isValid(id)) return false;
    // The limit counts bytes, not characters: 66 three-byte characters take 198 and pass, 67 take
    // 201 and fail.
    if (name.empty() || name.size() > maximumNameBytes) return false;
    // Ill-formed bytes decode to U+FFFD, which is neither Cc nor Cf; names come from JSON, so they are well formed.
    for (char32_t c : text::decodeUtf8(name))
        if (text::isControlOrFormat(c)) return false;
    return true;
}

bool SidecarTarget::validList(const std::vector<SidecarTarget>& targets) {
    if (targets.size() > maximumListCount) return false;
    std::set<Uuid> seen;
    for (const auto& t : targets) {
        if (!t.valid()) return false;
        // Dereferencing the parse relies on valid() having accepted the id just above. An empty
        // list never gets here and is valid.
        if (!seen.insert(*Uuid::parse(t.id)).second) return false;
    }
    return true;
}

template <class Self, class Field>
void SidecarTarget::fields(Self& self, Field&& field) {
    field("id", self.id);
    field("name", self.name);
}

SidecarTarget SidecarTarget::fromJson(const Json& j) {
    return json::readRecord<SidecarTarget>(j);
}
Json SidecarTarget::toJson() const {
    return json::writeFields(*this);
}

SidecarTargetLookup::SidecarTargetLookup(const std::optional<std::vector<SidecarTarget>>& targets,
                                         const std::string& reason)
    : kind_(Kind::unavailable) {
    // The reason is judged before the list, so a list sent along with a failure is dropped. With
    // an empty reason, a missing list gives unavailable, an empty one available with no targets,
    // and one of 13 entries invalid.
    const auto code = json::fromRaw<FailureCode>(reason);
    if (code == FailureCode::accountMismatch) {
        kind_ = Kind::accountMismatch;
    } else if (code == FailureCode::invalidTargetList) {
        kind_ = Kind::invalid;
    } else if (!reason.empty() || !targets) {
        kind_ = Kind::unavailable;
    } else if (SidecarTarget::validList(*targets)) {
        kind_ = Kind::available;
        targets_ = *targets;
    } else {
        kind_ = Kind::invalid;
    }
}

SidecarTargetLookup SidecarTargetLookup::available(std::vector<SidecarTarget> targets) {
    return SidecarTargetLookup(Kind::available, std::move(targets));
}

SidecarTargetLookup SidecarTargetLookup::of(Kind kind) { return SidecarTargetLookup(kind, {}); }

std::optional<std::string> SidecarTargetLookup::failureNotice() const {
    switch (kind_) {
        case Kind::available: return std::nullopt;
        case Kind::accountMismatch:
            return "当前连接的 Mac 账户与运行 Orvo 助手的账户不同。请回到 Orvo 设置，重新验证这台 Mac 的账户，并使用运行助手的登录账户连接。";
        case Kind::unavailable:
            return "暂时无法读取 Mac 的 iPad 列表。请确认这台 Mac 的 Orvo 助手已打开，再刷新；当前结果不能判断是否发现了 iPad。";
        case Kind::invalid:
            return "Mac 返回的 iPad 列表无法识别。请更新或重新打开这台 Mac 的 Orvo 助手，再刷新；已有配对保持。";
    }
    return std::nullopt;
}

}  // namespace zd::shared
