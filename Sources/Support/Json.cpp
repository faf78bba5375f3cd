/*
 * Turns JSON text into values and back, and builds the errors that say where a record went wrong.
 * Whoever detects a bad value throws with an empty or local key path, and each enclosing reader or
 * writer catches the error and rethrows it through prefixed, so the path grows from the inside
 * outwards. Parser failures are turned into DecodeError too, so callers of parse handle one error
 * family for syntax and content.
 */
#include "Support/Json.hpp"

#include <set>
#include <vector>

namespace zd {

namespace {
std::string describe(const std::string& path, const std::string& problem) {
    if (path.empty()) return "数据格式不正确：" + problem;
    return "数据格式不正确：键“" + path + "”" + problem;
}

// "outer" and "inner" become "outer.inner"; an index joins without the dot ("outer[1]").
std::string joined(std::string_view outer, const std::string& inner) {
    // With "devices" outside and "[1].addedAt" inside this gives "devices[1].addedAt". An empty
    // inner path, as fail leaves it, yields the outer key alone with no trailing dot.
    std::string p(outer);
    if (!inner.empty()) {
        if (inner.front() != '[') p += '.';
        p += inner;
    }
    return p;
}
}  // namespace

// The base is initialised before the members, so the text is built from both strings before they
// are moved away.
DecodeError::DecodeError(std::string path, std::string problem)
    : Error(describe(path, problem)), path_(std::move(path)), problem_(std::move(problem)) {}

// Builds a new error because the text of what() is fixed at construction and has to name the
// longer path.
DecodeError DecodeError::prefixed(std::string_view outer) const { return DecodeError(joined(outer, path_), problem_); }

EncodeError::EncodeError(std::string path, std::string problem)
    : Error(path.empty() ? "无法写入数据：" + problem : "无法写入数据：键“" + path + "”" + problem),
      path_(std::move(path)),
      problem_(std::move(problem)) {}

EncodeError EncodeError::prefixed(std::string_view outer) const { return EncodeError(joined(outer, path_), problem_); }

namespace json {

void fail(std::string_view problem) { throw DecodeError("", std::string(problem)); }

std::string_view typeName(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::object: return "对象";
        case Json::value_t::array: return "数组";
        case Json::value_t::string: return "字符串";
        case Json::value_t::boolean: return "布尔值";
        case Json::value_t::binary: return "二进制";
        case Json::value_t::discarded: return "无效值";
        // Signed, unsigned and floating-point numbers all end up here.
        default: return "数字";
    }
}

void requireObject(const Json& j) {
    if (!j.is_object()) fail(std::string("应为对象，实际为") + std::string(typeName(j)));
}

namespace {

// Thrown out of the parser when an object names a key twice.
struct DuplicateKey {
    std::string key;
};

}  // namespace

Json parse(std::string_view text) {
    // The keys met so far in each object that is open.
    std::vector<std::set<std::string>> open;
    // A key event belongs to the innermost open object, so {"a":{"x":1},"b":{"x":2}} passes while
    // {"x":1,"x":2} throws. Returning true keeps every parsed value in the result.
    const Json::parser_callback_t refuseDuplicates = [&open](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: open.emplace_back(); break;
            case Json::parse_event_t::object_end: open.pop_back(); break;
            case Json::parse_event_t::key:
                if (!open.back().insert(parsed.get<std::string>()).second) throw DuplicateKey{parsed.get<std::string>()};
                break;
            default: break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), refuseDuplicates);
    } catch (const Json::exception& e) {
        throw DecodeError("", std::string("不是有效的 JSON（") + e.what() + "）");
    } catch (const DuplicateKey& duplicate) {
        // The path holds the repeated key alone, without the objects around it.
        throw DecodeError(duplicate.key, "重复出现");
    }
}

std::string dumpPretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

// An indent of -1 puts no line breaks in the result, which the one-line event output relies on.
std::string dumpCompact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace json
}  // namespace zd
