/*
 * Writes the running application into an autostart desktop entry and reads that entry back to
 * judge its state. Registering builds the text in two layers: each argument is quoted for the Exec
 * line, then the whole line is escaped as a desktop-entry value. The status query peels those
 * layers off in the opposite order and asks whether the first word is a program that can run. The
 * location is fixed when the object is made, while the entry itself is read from disk at each
 * query that no simulated status overrides.
 */
#include "Platform/LoginItem.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "Platform/Paths.hpp"
#include "Platform/ProcessInfo.hpp"
#include "Platform/ToolTable.hpp"
#include "SimWorld/LoginItem.hpp"
#include "SimWorld/SimStore.hpp"
#include "Support/SafeFile.hpp"

namespace zd::platform {

namespace loginitem {

namespace {

// Any of these puts an argument in double quotes. The percent sign is not among them, because
// doubling it works with or without quotes.
constexpr std::string_view entryReservedCharacters = " \t\n\"'\\><~|&;$*?#()`";

// A string value of a desktop entry: line breaks, tabs and backslashes escaped.
std::string escapeEntryValue(std::string_view value) {
    // A raw line break would end the value early, since entryValue reads one line per key; the
    // rest of a name would then be parsed as a line of its own.
    std::string out;
    for (const char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

// Undoes escapeEntryValue and also takes "\s" as a space. An unknown escape keeps both of its
// characters.
std::string unescapeEntryValue(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash in last place has nothing to escape and stays as it is; this test also keeps
        // the ++i below within the text.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default:
                out += '\\';
                out += value[i];
        }
    }
    return out;
}

// The carriage return is trimmed at the end, so an entry with CRLF line ends reads the same. The
// result is a view into the caller's text.
std::string_view trimEntrySpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The raw value of a key of the "[Desktop Entry]" group; the first one when it repeats.
std::optional<std::string_view> entryValue(std::string_view entry, std::string_view wanted) {
    bool inGroup = false;
    while (!entry.empty()) {
        const auto end = entry.find('\n');
        // Without a further line break, end is npos and substr takes the whole rest, so a last
        // line needs no terminator.
        auto line = trimEntrySpace(entry.substr(0, end));
        entry = end == std::string_view::npos ? std::string_view{} : entry.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any other group header switches matching off again, so an Exec key of a later action
            // group is not taken for the entry's own.
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inGroup) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        if (trimEntrySpace(line.substr(0, equals)) != wanted) continue;
        // The split is at the first equals sign, so the value may hold more of them.
        return trimEntrySpace(line.substr(equals + 1));
    }
    return std::nullopt;
}

}  // namespace

// Percent signs are doubled first, then quotes are added where needed: 100% becomes 100%%
// unquoted, while /opt/My $App becomes "/opt/My \$App" with its quotes.
std::string quoteExecArgument(std::string_view argument) {
    std::string escapedPercent;
    for (const char c : argument) {
        escapedPercent += c;
        if (c == '%') escapedPercent += '%';
    }
    // An empty argument is quoted too; as bare text it would vanish from the line.
    if (!argument.empty() && argument.find_first_of(entryReservedCharacters) == std::string_view::npos)
        return escapedPercent;
    std::string out = "\"";
    for (const char c : escapedPercent) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string entryText(const std::filesystem::path& opener, const std::filesystem::path& bundle, std::string_view name) {
    const std::string exec = quoteExecArgument(opener.string()) + " -g " + quoteExecArgument(bundle.string());
    std::string out = "[Desktop Entry]\n";
    out += "Type=Application\n";
    out += "Name=" + escapeEntryValue(name) + "\n";
    // Escaping comes after quoting and doubles the backslashes quoting added: a dollar sign is \$
    // in the quoted argument and \\$ in the file.
    out += "Exec=" + escapeEntryValue(exec) + "\n";
    out += "Terminal=false\n";
    out += "X-GNOME-Autostart-enabled=true\n";
    return out;
}

std::optional<std::vector<std::string>> execArguments(std::string_view entry) {
    const auto raw = entryValue(entry, "Exec");
    if (!raw) return std::nullopt;
    // The value layer has to go first, because the backslashes that quoting added are themselves
    // escaped in the file.
    const std::string value = unescapeEntryValue(*raw);
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < value.size()) {
        if (value[i] == ' ' || value[i] == '\t') {
            ++i;
            continue;
        }
        std::string word;
        bool fieldCode = false;
        if (value[i] == '"') {
            ++i;
            bool closed = false;
            while (i < value.size()) {
                const char c = value[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // Inside quotes a backslash escapes only these four characters; before anything
                // else it is an ordinary character.
                if (c == '\\' && i < value.size() &&
                    (value[i] == '"' || value[i] == '`' || value[i] == '$' || value[i] == '\\'))
                    word += value[i++];
                else
                    word += c;
            }
            if (!closed) return std::nullopt;
            // A closing quote must also end the word, so "a"b is refused instead of being joined.
            if (i < value.size() && value[i] != ' ' && value[i] != '\t') return std::nullopt;
        } else {
            while (i < value.size() && value[i] != ' ' && value[i] != '\t') {
                const char c = value[i++];
                // Outside quotes a reserved character is not allowed.
                if (c == '"' || c == '\'' || c == '\\' || c == '`' || c == '$') return std::nullopt;
                word += c;
            }
            // Set for unquoted words only: a bare %U is dropped, while a quoted "%U" stays an
            // argument. A bare %% is not a field code and becomes one percent sign below.
            fieldCode = word.size() == 2 && word[0] == '%' && word[1] != '%';
        }
        // "%%" is a percent sign; a lone field code stands for files or URLs a launcher would add.
        if (fieldCode) continue;
        std::string unpercented;
        for (std::size_t k = 0; k < word.size(); ++k) {
            unpercented += word[k];
            if (word[k] == '%' && k + 1 < word.size() && word[k + 1] == '%') ++k;
        }
        out.push_back(std::move(unpercented));
    }
    // Blank values and lines of nothing but field codes end here, so a returned list has at least
    // one word and status can call front() on it.
    if (out.empty()) return std::nullopt;
    return out;
}

bool hidden(std::string_view entry) {
    const auto value = entryValue(entry, "Hidden");
    return value && *value == "true";
}

std::int32_t status(const std::optional<std::string>& entry,
                    const std::function<bool(const std::filesystem::path&)>& runnable) {
    // Hidden is checked before Exec, so a hidden entry counts as not registered even when its
    // command cannot be split.
    if (!entry || hidden(*entry)) return notRegistered;
    const auto arguments = execArguments(*entry);
    if (!arguments) return notFound;
    return runnable(std::filesystem::path(arguments->front())) ? enabled : notFound;
}

namespace {

bool executableFile(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to an executable regular file passes.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool programRunnable(const std::filesystem::path& program) {
    if (!program.is_absolute() || !executableFile(program)) return false;
    // The bundle's own opener ("….app/Contents/Resources/Tools/open") needs the bundle's controller.
    if (program.filename() == "open") {
        const auto tools = program.parent_path();
        if (tools.filename() == "Tools" && tools.parent_path().filename() == "Resources") {
            // Three steps up from Tools: from Z.app/Contents/Resources/Tools through Resources and
            // Contents to Z.app.
            const auto bundle = tools.parent_path().parent_path().parent_path();
            if (bundle.extension() == ".app") return executableFile(controllerExecutable(bundle));
        }
    }
    return true;
}

}  // namespace loginitem

LoginItem LoginItem::mainApplication() {
    Location l;
    l.folder = userConfigurationDirectory() / "autostart";
    l.bundle = bundleRoot();
    l.bundleIdentifier = bundleIdentifier();
    const auto display = bundleInfoString("CFBundleDisplayName");
    // The display name wins, then the bundle folder's name without its extension, then a fixed
    // name.
    l.name = display ? *display : l.bundle ? l.bundle->stem().string() : std::string("Zendrift");
    return LoginItem(std::move(l));
}

std::optional<std::filesystem::path> LoginItem::entryFile() const {
    const auto& id = location_.bundleIdentifier;
    // One plain file name: an identifier with a separator names no entry.
    if (!id || id->empty() || id->find('/') != std::string::npos || *id == "." || *id == "..") return std::nullopt;
    // The suffix is appended, not set as an extension: replacing the extension of
    // "org.example.tool" would lose "tool".
    return location_.folder / (*id + ".desktop");
}

std::int32_t LoginItem::status() const {
    sim::registerBuiltInServices();
    try {
        const auto store = sim::SimStore::fromEnvironment();
        if (const auto stored = store.read(sim::LoginItemState::service))
            if (const auto forced = sim::LoginItemState::fromJson(*stored).status) return *forced;
    } catch (const std::exception&) {
        // A broken simulated state forces nothing.
    }
    const auto file = entryFile();
    if (!file) return loginitem::notFound;
    std::optional<std::string> entry;
    try {
        const auto folder = files::Directory::open(location_.folder);
        entry = folder.readIfExists(file->filename().string(), loginitem::maximumEntryBytes);
    } catch (const FileError& e) {
        // A not-found error leaves the entry empty, which gives notRegistered below; other file
        // errors say that something is there but cannot be read.
        if (e.kind() != FileError::Kind::notFound) return loginitem::unreadable;
    }
    return loginitem::status(entry, &loginitem::programRunnable);
}

void LoginItem::registerItem() const {
    const auto file = entryFile();
    // Without an identifier or a bundle nothing is written and nothing is thrown; status() then
    // still answers notFound for a missing identifier unless a status is forced.
    if (!file || !location_.bundle) return;
    std::error_code error;
    const bool exists = std::filesystem::is_directory(location_.folder, error);
    const auto folder = exists ? files::Directory::open(location_.folder) : files::ensureDirectory(location_.folder);
    const auto opener = tools::resolve(tools::applicationOpener, location_.bundle);
    folder.writeAtomic(file->filename().string(), loginitem::entryText(opener, *location_.bundle, location_.name));
}

void LoginItem::unregisterItem() const {
    const auto file = entryFile();
    if (!file) return;
    std::error_code error;
    // No folder means no entry, so there is nothing to remove and the folder is not created for
    // it.
    if (!std::filesystem::is_directory(location_.folder, error)) return;
    files::Directory::open(location_.folder).remove(file->filename().string());
}

}  // namespace zd::platform
