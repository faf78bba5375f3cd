#pragma once

// The record cases of golden/records.jsonl: each record type's samples and fuzz seeds, and of its
// first sample every top-level key left out, set to another type or to null, and an unknown key
// added. Each line keeps what reading and writing the case gave when the file was made: "ok "
// and the compact encoding of the record read (only its hash for a changed sample), or "error "
// and the error's text. A suite replays the cases of the record types it links.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Support/Json.hpp"

namespace zd::testing {

// What reading a text as the record and writing it again gives.
using RecordCodec = std::function<std::string(std::string_view)>;

// "ok " and what read gives, or "error " and the text of what it threw.
template <class Read>
std::string outcomeOf(Read&& read) {
    try {
        return "ok " + read();
    } catch (const std::exception& e) {
        return std::string("error ") + e.what();
    }
}

template <class T>
std::string recordOutcome(std::string_view text) {
    return outcomeOf([&] { return json::dumpCompact(T::fromJson(json::parse(text)).toJson()); });
}

inline std::string recordHash(std::string_view text) {
    std::uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

// The form a line keeps: a changed sample's encoding only as its hash.
inline std::string goldenForm(const std::string& outcome, bool sample) {
    if (sample || !outcome.starts_with("ok ")) return outcome;
    return "ok #" + recordHash(std::string_view(outcome).substr(3));
}

struct RecordCase {
    std::string type;
    std::string input;
    bool sample = true;
    std::string outcome;  // as the file keeps it; empty in a file of cases only
    Json line;
};

// The cases with their inputs, of the types asked for (all when none is): a changed case is built
// from the type's first sample.
inline std::vector<RecordCase> loadRecordCases(const std::filesystem::path& file,
                                               const std::set<std::string>& types = {}) {
    std::ifstream in(file);
    std::vector<RecordCase> cases;
    std::map<std::string, Json> firstSample;
    for (std::string text; std::getline(in, text);) {
        if (text.empty()) continue;
        // Lines of other types are passed over before they are parsed.
        if (!types.empty()) {
            const auto at = text.rfind("\"type\":\"");
            if (at == std::string::npos) continue;
            const auto end = text.find('"', at + 8);
            if (!types.contains(text.substr(at + 8, end - at - 8))) continue;
        }
        const Json line = Json::parse(text);
        RecordCase c;
        c.type = line.at("type").get<std::string>();
        c.line = line;
        if (line.contains("outcome")) c.outcome = line["outcome"].get<std::string>();
        if (line.contains("input")) {
            c.input = line["input"].get<std::string>();
            if (!firstSample.contains(c.type)) firstSample.emplace(c.type, Json::parse(c.input));
        } else {
            Json changed = firstSample.at(c.type);
            if (line.contains("drop")) changed.erase(line["drop"].get<std::string>());
            if (line.contains("set")) changed[line["set"].get<std::string>()] = line["to"];
            if (line.contains("extra")) changed["zzUnknownKey"] = line["extra"];
            c.input = json::dumpCompact(changed);
            c.sample = false;
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

inline std::filesystem::path recordGoldenFile() {
    return std::filesystem::path(ZD_FIXTURES_DIR) / "golden" / "records.jsonl";
}

// Every case of these types reads and writes as the file says, and what a sample writes reads back
// to the same record.
inline void expectRecordsAsGolden(const std::map<std::string, RecordCodec>& codecs) {
    std::set<std::string> seen, types;
    for (const auto& [type, codec] : codecs) types.insert(type);
    for (const auto& c : loadRecordCases(recordGoldenFile(), types)) {
        const auto codec = codecs.find(c.type);
        if (codec == codecs.end()) continue;
        seen.insert(c.type);
        const std::string outcome = codec->second(c.input);
        EXPECT_EQ(goldenForm(outcome, c.sample), c.outcome) << c.type << " " << c.input << "\n  now: " << outcome;
        if (c.sample && outcome.starts_with("ok ")) {
            const std::string written = outcome.substr(3);
            EXPECT_EQ(codec->second(written), outcome) << c.type << " does not read back what it wrote: " << written;
        }
    }
    for (const auto& [type, codec] : codecs) EXPECT_TRUE(seen.contains(type)) << type << " has no cases";
}

}  // namespace zd::testing
