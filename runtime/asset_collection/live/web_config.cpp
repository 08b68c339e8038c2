/* nginx and Apache configuration readers. Both follow their include directives (globs in the last path
 * component, as the servers' stock layouts use them) to a limited depth and number of files, and every
 * included path is resolved inside the host root: a link or "../" that leads out of it is not followed. The
 * same readers serve Linux and Windows: paths a file names are taken into the host path form of the OS. */
#include <algorithm>
#include <cctype>
#include <set>

#include "web_config.h"

namespace asset_collection {
namespace live {
namespace {

// Reads a web server's configuration, includes and all, and turns it into a list of WebSite
// entries. Both readers share ConfigWalk, which opens the files, keeps the limits and holds the
// chain of files being read, and expand_include, which turns an include pattern into resolved host
// paths. The nginx side makes tokens, then a tree of directives with included files spliced in,
// and gathers servers and locations from the finished tree. The Apache side works line by line and
// fills the current site as it goes; defaults that depend on the whole configuration are set at
// the end.
bool has_wildcard(std::string_view s) {
    return s.find_first_of("*?[") != std::string_view::npos;
}

constexpr size_t kNoEnd = std::string_view::npos;

// The bracket expression that starts at p[at] ('['): whether `c` is in it, and where it ends (kNoEnd for a
// bracket without its ']', which then stands for itself).
bool bracket_match(std::string_view p, size_t at, unsigned char c, size_t *end) {
    // For p = "[0-9].conf" and at = 0, the digits match and *end becomes 5, the index just after
    // the ']'.
    size_t i = at + 1;
    bool negate = false;
    if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
        negate = true;
        ++i;
    }
    bool matched = false;
    // A ']' in the first place, also right after the negation sign, is an ordinary member, so
    // "[]a]" matches ']' or 'a'. From the second place on it closes the bracket.
    for (bool first = true; i < p.size(); ++i, first = false) {
        if (p[i] == ']' && !first) {
            *end = i + 1;
            return matched != negate;
        }
        if (p[i] == '\\' && i + 1 < p.size()) ++i;
        const unsigned char lo = static_cast<unsigned char>(p[i]);
        unsigned char hi = lo;
        // A '-' makes a range only when something other than ']' follows it; in "[a-]" it is a
        // member itself. Either bound may be escaped with a backslash.
        if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
            i += 2;
            if (p[i] == '\\' && i + 1 < p.size()) ++i;
            hi = static_cast<unsigned char>(p[i]);
        }
        if (lo <= c && c <= hi) matched = true;
    }
    *end = kNoEnd;
    // The closing bracket was not found. The caller must look at *end, since false alone would
    // also mean "not in the set".
    return false;
}

// A file name against an include's glob as the servers match it (fnmatch with FNM_PERIOD): * ? [...] and
// backslash escapes; a leading dot is matched only by a dot.
bool glob_match(std::string_view p, std::string_view n) {
    // Matches from left to right and remembers only the latest star: star_p is the pattern
    // position after it, star_n the place in the name where the rest of the pattern is being
    // tried. On a mismatch the star takes one more character and the rest is tried again. "*.conf"
    // against "a.b.conf" fails at the first dot and succeeds from the second one.
    size_t pi = 0, ni = 0, star_p = kNoEnd, star_n = 0;
    while (ni < n.size()) {
        // Only the first character of the name counts. With it set, the wildcard branches are
        // passed over, so "*" does not pick up hidden files such as ".site.swp".
        const bool leading_dot = ni == 0 && n[0] == '.';
        if (pi < p.size()) {
            const char c = p[pi];
            if (c == '*' && !leading_dot) {
                star_p = ++pi;
                star_n = ni;
                continue;
            }
            if (c == '?' && !leading_dot) {
                ++pi;
                ++ni;
                continue;
            }
            if (c == '[' && !leading_dot) {
                size_t end = kNoEnd;
                const bool in = bracket_match(p, pi, static_cast<unsigned char>(n[ni]), &end);
                if (end != kNoEnd && in) {
                    pi = end;
                    ++ni;
                    continue;
                }
                // An unclosed '[' is compared as a plain character.
                if (end == kNoEnd && n[ni] == '[') {
                    ++pi;
                    ++ni;
                    continue;
                }
            } else if (c == '\\' && pi + 1 < p.size()) {
                if (p[pi + 1] == n[ni]) {
                    pi += 2;
                    ++ni;
                    continue;
                }
            } else if (c != '*' && c != '?' && c != '[' && c == n[ni]) {
                ++pi;
                ++ni;
                continue;
            }
        }
        // Without an earlier star there is nothing to widen, so the first mismatch settles it.
        if (star_p == kNoEnd) return false;
        pi = star_p;
        ni = ++star_n;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // The name is used up. What is left of the pattern may be stars, which match nothing; anything
    // else means the name was too short.
    return pi == p.size();
}

// Host paths of the files an include pattern names, sorted as the servers read them. Relative patterns
// are taken from `base`. Only files that resolve inside the host root are returned.
std::vector<std::string> expand_include(const HostView &host, std::string pattern, const std::string &base) {
    std::vector<std::string> files;
    if (pattern.empty()) return files;
    pattern = host_path_form(pattern);
    // The join goes through host_path_form again, because base and pattern together may need the
    // same treatment as a path written in one piece.
    if (pattern.front() != '/') pattern = host_path_form(base + "/" + pattern);
    const size_t slash = pattern.rfind('/');
    // For a file directly under the root, cutting at the slash would leave an empty folder name.
    const std::string dir = slash == 0 ? "/" : pattern.substr(0, slash);
    const std::string leaf = pattern.substr(slash + 1);
    std::vector<std::string> candidates;
    if (has_wildcard(dir)) return files;  // wildcards in folder names: not followed
    if (leaf.empty() || !has_wildcard(leaf)) {
        if (host.is_dir(pattern)) {  // Apache: a folder includes every file in it
            for (const std::string &name : host.list(pattern)) candidates.push_back(pattern + "/" + name);
        } else {
            // A plain name is added unchecked; whether it is there at all is settled by the
            // resolve step below.
            candidates.push_back(pattern);
        }
    } else {
        for (const std::string &name : host.list(dir)) {
            if (glob_match(leaf, name)) candidates.push_back(dir + "/" + name);
        }
    }
    // Sorted by the names in the folder, before links are resolved, so "000-default.conf" comes
    // first wherever it points. The order decides which setting is seen first and which last.
    std::sort(candidates.begin(), candidates.end());
    for (const std::string &c : candidates) {
        std::string real;
        // The resolved path is returned, not the name. The include loop test compares such paths,
        // so a file reached through a link is still recognised. Folders found among the candidates
        // drop out here, so their contents are not walked.
        if (host.resolve(c, &real) && host.is_file(real)) files.push_back(real);
    }
    return files;
}

/* ---- nginx ------------------------------------------------------------------------------------------- */

struct Directive {
    std::string name;
    std::vector<std::string> args;
    bool block = false;
    std::vector<Directive> children;
    // Set for each directive kept in the tree, since included ones sit beside those of the
    // including file. It becomes the site's config_file.
    std::string file;  // host path of the file it came from
};

enum class TokKind { kWord, kSemicolon, kOpen, kClose };
struct Token {
    TokKind kind;
    // Filled for words; the other kinds are told by `kind` alone.
    std::string text;
};

// One backslash sequence of a word, as nginx reads it: \" \' and \\ stand for the character, \t \r \n for
// the control characters; before anything else the backslash stays (so `\.` in a regular expression keeps
// its meaning). Either way the next character cannot end the word. Returns how many bytes it took.
size_t nginx_escape(std::string_view text, size_t i, std::string *word) {
    // A backslash as the very last character has nothing to escape and stands for itself. The
    // return of 1 keeps the caller from stepping past the end.
    if (i + 1 >= text.size()) {
        *word += '\\';
        return 1;
    }
    const char next = text[i + 1];
    switch (next) {
        case '"':
        case '\'':
        case '\\':
            *word += next;
            break;
        case 't':
            *word += '\t';
            break;
        case 'r':
            *word += '\r';
            break;
        case 'n':
            *word += '\n';
            break;
        default:
            *word += '\\';
            *word += next;
            break;
    }
    return 2;
}

std::vector<Token> nginx_tokens(std::string_view text) {
    std::vector<Token> out;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // A '#' starts a comment only where a new token would begin, because this chain is entered
        // between tokens; in "a#b" it is part of the word.
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
        } else if (c == ';' || c == '{' || c == '}') {
            out.push_back({c == ';' ? TokKind::kSemicolon : c == '{' ? TokKind::kOpen : TokKind::kClose, ""});
            ++i;
        } else if (c == '"' || c == '\'') {
            // Quoted text becomes one word with its blanks, semicolons and braces kept. Since the
            // word is pushed even when empty, "" counts as an argument.
            std::string word;
            ++i;
            while (i < text.size() && text[i] != c) {
                if (text[i] == '\\')
                    i += nginx_escape(text, i, &word);
                else
                    word += text[i++];
            }
            // Steps over the closing quote. If the text ended before one, i moves past the end and
            // the outer loop stops with the rest of the text as the last word.
            ++i;
            out.push_back({TokKind::kWord, std::move(word)});
        } else {
            std::string word;
            // Blanks, semicolons and braces end an unquoted word and are left for the next round,
            // so "80;" gives the word and then the semicolon. An escaped one is taken by
            // nginx_escape and does not end it.
            while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) && text[i] != ';' &&
                   text[i] != '{' && text[i] != '}') {
                if (text[i] == '\\')
                    i += nginx_escape(text, i, &word);
                else
                    word += text[i++];
            }
            out.push_back({TokKind::kWord, std::move(word)});
        }
    }
    return out;
}

// One server's walk through its configuration files: what it has read, and the limits it met.
struct ConfigWalk {
    // Host and pacer are held by reference and must outlive the walk.
    ConfigWalk(const HostView &h, Pacer &p, const char *name) : host(h), pace(p), server(name) {}

    const HostView &host;
    Pacer &pace;
    const char *server;  // "nginx", "Apache": for the log
    size_t files_read = 0;
    uint64_t bytes_read = 0;
    bool expired = false;
    bool truncated = false;
    // Pushed by the readers after a successful read and popped when the file is done. It holds
    // nested files only, so one included twice side by side is read both times.
    std::vector<std::string> chain;  // the files being read, the main one first

    // The first limit met is logged; later ones only keep the walk marked.
    void limit_reached(const std::string &path, const char *what, uint64_t limit) {
        if (!truncated) {
            WYR_LOG(LOG_ERR, "%s configuration: %s not read, %s (limit %llu); the site list is incomplete",
                    server, path.c_str(), what, static_cast<unsigned long long>(limit));
        }
        truncated = true;
    }

    // Reads one more file within the walk's limits and the collection's time limit. False when a limit
    // stops it (expired is set when the time ran out), when it is already being read (an include loop),
    // or when it cannot be read.
    bool read(const std::string &path, int depth, std::string *text) {
        if (expired) return false;
        // Tested before the limits: a file that includes itself is skipped without marking the
        // walk as truncated, since nothing is lost.
        if (std::find(chain.begin(), chain.end(), path) != chain.end()) {
            WYR_LOG(LOG_DEBUG, "%s configuration: %s includes itself; not read again", server, path.c_str());
            return false;
        }
        // The main file has depth 0, so kMaxIncludeDepth levels of includes below it are still
        // read.
        if (depth > kMaxIncludeDepth) {
            limit_reached(path, "includes nested too deep", kMaxIncludeDepth);
            return false;
        }
        if (files_read >= kMaxConfigFiles) {
            limit_reached(path, "too many configuration files", kMaxConfigFiles);
            return false;
        }
        if (!pace.step()) {
            expired = true;
            return false;
        }
        // Tells an oversized file, which makes the site list incomplete, from one that just cannot
        // be read and is passed over quietly.
        bool too_large = false;
        if (!host.read(path, text, kMaxConfigFileBytes, &too_large)) {
            if (too_large)
                limit_reached(path, "the file is larger than the limit in bytes", kMaxConfigFileBytes);
            return false;
        }
        // Can be tested only now, when the size is known. The refused file is not added to
        // bytes_read, so a smaller one later may still fit.
        if (bytes_read + text->size() > kMaxConfigTotalBytes) {
            limit_reached(path, "the files read so far reach the limit in bytes", kMaxConfigTotalBytes);
            text->clear();
            return false;
        }
        bytes_read += text->size();
        ++files_read;
        return true;
    }
};

struct NginxReader {
    ConfigWalk &walk;
    const HostView &host;
    // Stays the same for nested includes: a relative pattern in /etc/nginx/conf.d/a.conf is still
    // looked up from /etc/nginx when the main file lies there.
    std::string prefix;  // where relative includes are taken from: the main file's folder

    // Parses one file's directives into `into`.
    void parse_file(const std::string &path, int depth, std::vector<Directive> *into) {
        std::vector<Token> tokens;
        {
            std::string text;
            if (!walk.read(path, depth, &text)) return;
            tokens = nginx_tokens(text);
        }
        walk.chain.push_back(path);
        size_t pos = 0;
        parse_block(tokens, &pos, path, depth, 0, into);
        walk.chain.pop_back();
    }

    // Past the block whose '{' was just taken, without reading it.
    static void skip_block(const std::vector<Token> &t, size_t *pos) {
        for (int open = 1; *pos < t.size() && open > 0; ++*pos) {
            if (t[*pos].kind == TokKind::kOpen) ++open;
            if (t[*pos].kind == TokKind::kClose) --open;
        }
    }

    // `nest`: the blocks of this file around this one; one nested deeper than kMaxBlockDepth is skipped.
    void parse_block(const std::vector<Token> &t, size_t *pos, const std::string &file, int depth, int nest,
                     std::vector<Directive> *into) {
        Directive d;
        while (*pos < t.size()) {
            const Token &k = t[(*pos)++];
            switch (k.kind) {
                case TokKind::kWord:
                    if (d.name.empty()) {
                        d.name = k.text;
                    } else {
                        d.args.push_back(k.text);
                    }
                    break;
                case TokKind::kSemicolon:
                    if (d.name == "include") {
                        for (const std::string &pattern : d.args) {
                            for (const std::string &f : expand_include(host, pattern, prefix))
                                parse_file(f, depth + 1, into);
                        }
                    } else if (!d.name.empty()) {
                        d.file = file;
                        into->push_back(std::move(d));
                    }
                    d = Directive();
                    break;
                case TokKind::kOpen:
                    if (nest >= kMaxBlockDepth) {
                        walk.limit_reached(file, "blocks nested too deep", kMaxBlockDepth);
                        skip_block(t, pos);
                        d = Directive();
                        break;
                    }
                    d.block = true;
                    d.file = file;
                    parse_block(t, pos, file, depth, nest + 1, &d.children);
                    into->push_back(std::move(d));
                    d = Directive();
                    break;
                case TokKind::kClose:
                    return;
            }
        }
    }
};

uint32_t listen_port(const std::string &arg) {
    if (arg.compare(0, 5, "unix:") == 0) return 0;
    const size_t colon = arg.rfind(':');
    const size_t bracket = arg.rfind(']');
    std::string_view digits = arg;
    // The colons inside an IPv6 address must not be taken for the port's. In "[::]:8080" the last
    // colon lies after the bracket and counts; in "[::1]" it lies before it and does not.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        digits = std::string_view(arg).substr(colon + 1);
    } else if (bracket != std::string::npos || arg.find('.') != std::string::npos) {
        return 80;  // an address without a port
    }
    uint64_t port = 0;
    // Range-checked before the cast, so a number above 65535 gives 0 and not a cut-off port.
    return parse_u64(digits, &port) && port > 0 && port <= 65535 ? static_cast<uint32_t>(port) : 0;
}

// Puts exactly one slash at the seam: "/srv/" and "/img" give "/srv/img", as do "/srv" and "img".
// A sub of "/" adds nothing, so the root location keeps the folder as written.
std::string join_path(const std::string &dir, const std::string &sub) {
    if (dir.empty()) return sub;
    if (sub.empty() || sub == "/") return dir;
    if (dir.back() == '/' && sub.front() == '/') return dir + sub.substr(1);
    if (dir.back() != '/' && sub.front() != '/') return dir + "/" + sub;
    return dir + sub;
}

void nginx_locations(const std::vector<Directive> &dirs, const std::string &inherited_root,
                     std::vector<WebPath> *out) {
    for (const Directive &d : dirs) {
        if (d.name != "location" || !d.block || d.args.empty()) continue;
        // With "~" or "~*" the last argument is a pattern, not a path. It cannot be joined to a
        // folder, so the root alone is recorded for it.
        const bool regex = d.args.size() > 1 && (d.args[0] == "~" || d.args[0] == "~*");
        const std::string uri = d.args.back();
        std::string root = inherited_root;
        for (const Directive &c : d.children) {
            if (c.args.empty()) continue;
            if (c.name == "alias") {
                // An alias takes the place of the location's path, so it is recorded as it stands,
                // while a root has the path appended: location /img gives "/srv/img" with "root
                // /srv".
                out->push_back({uri, c.args[0]});
            } else if (c.name == "root") {
                root = c.args[0];
                out->push_back({uri, regex ? root : join_path(root, uri)});
            }
        }
        // Nested locations are added to the same flat list and start from this location's root. A
        // location with neither root nor alias adds no path of its own but passes the inherited
        // root on.
        nginx_locations(d.children, root, out);
    }
}

void nginx_servers(const std::vector<Directive> &dirs, const std::string &http_root,
                   std::vector<WebSite> *out) {
    for (const Directive &s : dirs) {
        if (s.name != "server" || !s.block) continue;
        WebSite site;
        site.web_service = "nginx";
        site.config_file = s.file;
        bool have_port = false;
        std::string root = http_root;
        for (const Directive &c : s.children) {
            if (c.name == "server_name") {
                for (const std::string &n : c.args) {
                    // Placeholder names are not domains; a server with no other name is reported
                    // as "*" below.
                    if (n.empty() || n == "_" || n == "\"\"") continue;
                    if (site.domain.empty()) {
                        site.domain = n;
                    } else {
                        site.aliases.push_back(n);
                    }
                }
            } else if (c.name == "listen" && !c.args.empty() && !have_port) {
                const uint32_t port = listen_port(c.args[0]);
                if (port != 0) {
                    site.port = port;
                    have_port = true;
                    site.https =
                        std::find(c.args.begin(), c.args.end(), "ssl") != c.args.end() || port == 443;
                }
            } else if (c.name == "root" && !c.args.empty()) {
                root = c.args[0];
            }
        }
        if (site.domain.empty()) site.domain = "*";
        // Done after all children were seen, so a root written below the locations still applies
        // to them, and "/" comes first in the list.
        if (!root.empty()) site.paths.push_back({"/", root});
        nginx_locations(s.children, root, &site.paths);
        out->push_back(std::move(site));
    }
}

/* ---- Apache ------------------------------------------------------------------------------------------ */

bool iequals(std::string_view a, std::string_view b) {
    // Apache takes directive and section names in any case, so "documentroot" must match too.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Arguments of an Apache directive line: blank-separated, with double-quoted arguments kept whole.
std::vector<std::string> apache_args(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        if (i >= s.size()) break;
        std::string arg;
        if (s[i] == '"') {
            ++i;
            while (i < s.size() && s[i] != '"') {
                // Inside quotes a backslash is dropped and the next character taken as it is, so
                // an escaped quote does not end the argument. Outside quotes backslashes are kept.
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                arg += s[i++];
            }
            // Steps over the closing quote; if it was missing, i passes the end and both loops
            // stop.
            ++i;
        } else {
            while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) arg += s[i++];
        }
        out.push_back(std::move(arg));
    }
    return out;
}

// State lives in the members, not in the calls, so it carries over into included files and back.
// read_apache_sites fills this struct by position: the order of the fields must match its
// initialiser.
struct ApacheReader {
    ConfigWalk &walk;
    const HostView &host;
    std::string server_root;

    WebSite main_site;
    bool main_has_root = false;
    // 0 until a Listen with a usable port is met. Sites without a port of their own get it at the
    // end.
    uint32_t first_listen = 0;
    std::vector<WebSite> vhosts;
    bool in_vhost = false;
    // The section being read, valid while in_vhost is set; it moves to vhosts at its closing tag.
    WebSite vhost;

    void read_file(const std::string &path, int depth) {
        std::string text;
        if (!walk.read(path, depth, &text)) return;
        walk.chain.push_back(path);
        std::string line;
        for (std::string_view raw : split_lines(text)) {
            raw = trim(raw);
            if (!raw.empty() && raw.back() == '\\') {  // continued on the next line
                line.append(raw.substr(0, raw.size() - 1));
                // The blank keeps words apart that only the line break separated: "ServerAlias a\"
                // followed by "b" gives two names, not "ab".
                line += ' ';
                continue;
            }
            line.append(raw);
            handle(trim(line), path, depth);
            line.clear();
        }
        // A file that ends on a continued line still has its last directive handled.
        if (!line.empty()) handle(trim(line), path, depth);
        walk.chain.pop_back();
    }

    void handle(std::string_view line, const std::string &file, int depth) {
        if (line.empty() || line.front() == '#') return;
        if (line.front() == '<') {
            const bool closing = line.size() > 1 && line[1] == '/';
            std::string_view inner = line.substr(closing ? 2 : 1);
            if (!inner.empty() && inner.back() == '>') inner.remove_suffix(1);
            const auto args = apache_args(inner);
            // Tags of other sections are passed over and the lines inside them handled as if the
            // tags were not there. A DocumentRoot inside an IfModule section thus counts, and its
            // condition is not evaluated.
            if (args.empty() || !iequals(args[0], "VirtualHost")) return;
            if (closing) {
                if (in_vhost) vhosts.push_back(std::move(vhost));
                in_vhost = false;
            } else {
                in_vhost = true;
                vhost = WebSite();
                vhost.web_service = "Apache";
                vhost.config_file = file;
                // 0 marks "no port given" and is replaced by the first Listen port once everything
                // is read.
                vhost.port = 0;
                // Only the first address of the tag is used: for "*:80 *:8080" the port is 80.
                if (args.size() > 1) vhost.port = listen_port(args[1]);
            }
            return;
        }
        const auto args = apache_args(line);
        if (args.empty()) return;
        const std::string &name = args[0];
        // The same branches below serve both cases; what a directive applies to depends on whether
        // a section is open.
        WebSite &site = in_vhost ? vhost : main_site;
        if (iequals(name, "Include") || iequals(name, "IncludeOptional")) {
            for (size_t i = 1; i < args.size(); ++i) {
                // Read at once, in the place of the directive. An Include inside a VirtualHost
                // therefore fills that virtual host, since in_vhost stays set.
                for (const std::string &f : expand_include(host, args[i], server_root))
                    read_file(f, depth + 1);
            }
        } else if (iequals(name, "ServerRoot") && args.size() > 1 && !in_vhost) {
            // Takes effect for the relative includes that follow it; earlier ones were looked up
            // from the folder set at the start.
            server_root = args[1];
        } else if (iequals(name, "Listen") && args.size() > 1 && first_listen == 0) {
            first_listen = listen_port(args[1]);
        } else if (iequals(name, "ServerName") && args.size() > 1) {
            std::string n = args[1];
            // Drops the port of a name: "example.com:8443" becomes "example.com". A name with a
            // bracket is an IPv6 address, whose last colon may belong to the address, so it stays
            // whole.
            const size_t colon = n.rfind(':');
            if (colon != std::string::npos && n.find(']') == std::string::npos) n.resize(colon);
            site.domain = n;
        } else if (iequals(name, "ServerAlias")) {
            site.aliases.insert(site.aliases.end(), args.begin() + 1, args.end());
        } else if (iequals(name, "DocumentRoot") && args.size() > 1) {
            // Put in front, so "/" leads the list even when Alias lines came before it.
            site.paths.insert(site.paths.begin(), WebPath{"/", args[1]});
            if (!in_vhost) {
                // The main server is reported only if it has a folder of its own; otherwise it
                // just supplies defaults to the virtual hosts.
                main_has_root = true;
                main_site.config_file = file;
            }
        } else if (iequals(name, "Alias") && args.size() > 2) {
            site.paths.push_back({args[1], args[2]});
        } else if (iequals(name, "SSLEngine") && args.size() > 1 && iequals(args[1], "on")) {
            site.https = true;
        }
    }
};

}  // namespace

// Returns the first of the usual places that holds a file, or empty text when neither does.
std::string nginx_main_config(const HostView &host) {
    for (const char *p : {"/etc/nginx/nginx.conf", "/usr/local/nginx/conf/nginx.conf"}) {
        if (host.is_file(p)) return p;
    }
    return std::string();
}

std::string apache_main_config(const HostView &host) {
    for (const char *p : {"/etc/apache2/apache2.conf", "/etc/httpd/conf/httpd.conf"}) {
        if (host.is_file(p)) return p;
    }
    return std::string();
}

int read_nginx_sites(const HostView &host, const std::string &main_config, Pacer &pace,
                     std::vector<WebSite> *out, bool *truncated) {
    ConfigWalk walk{host, pace, "nginx"};
    // The prefix comes from the path as given, before links are resolved, so relative includes are
    // looked up beside the name and not beside a link's target.
    NginxReader r{walk, host, main_config.substr(0, main_config.rfind('/'))};
    std::vector<Directive> top;
    std::string real;
    if (!host.resolve(main_config, &real)) return 0;
    r.parse_file(real, 0, &top);
    // When the time ran out the partly read tree is dropped and nothing is added to *out. A limit,
    // in contrast, keeps the sites found and sets *truncated.
    if (walk.expired) return -1;
    // Only ever set to true here, so the caller must start it at false and may pass the same flag
    // to both readers.
    if (walk.truncated) *truncated = true;
    for (const Directive &d : top) {
        if (d.name != "http" || !d.block) continue;
        // Looked for in a pass of its own, since a root of the http block may stand after its
        // servers and still applies to them.
        std::string http_root;
        for (const Directive &c : d.children) {
            if (c.name == "root" && !c.args.empty()) http_root = c.args[0];
        }
        nginx_servers(d.children, http_root, out);
    }
    return 0;
}

int read_apache_sites(const HostView &host, const std::string &main_config, Pacer &pace,
                      std::vector<WebSite> *out, bool *truncated) {
    ConfigWalk walk{host, pace, "Apache"};
    ApacheReader r{walk, host, main_config.substr(0, main_config.rfind('/')), {}, false, 0, {}, false, {}};
    // The length test leaves at least one character, so a bare "/conf" is not cut down to empty
    // text. A ServerRoot directive in the file replaces this guess.
    if (r.server_root.size() > 5 && r.server_root.compare(r.server_root.size() - 5, 5, "/conf") == 0)
        r.server_root.resize(r.server_root.size() - 5);  // /etc/httpd/conf/httpd.conf: the root is /etc/httpd
    std::string real;
    if (!host.resolve(main_config, &real)) return 0;
    r.read_file(real, 0);
    if (walk.expired) return -1;
    if (walk.truncated) *truncated = true;
    if (r.in_vhost) r.vhosts.push_back(std::move(r.vhost));  // an unclosed section still counts
    // Copied first, because main_site may be moved into *out before the virtual hosts need its
    // name.
    const std::string main_domain = r.main_site.domain;
    if (r.main_has_root) {
        r.main_site.web_service = "Apache";
        r.main_site.port = r.first_listen != 0 ? r.first_listen : 80;
        if (r.main_site.domain.empty()) r.main_site.domain = "*";
        out->push_back(std::move(r.main_site));
    }
    for (WebSite &v : r.vhosts) {
        if (v.domain.empty()) v.domain = !main_domain.empty() ? main_domain : "*";
        // Done after the whole walk, since Listen may stand below the sections or in another file.
        // Without any Listen port it is 80.
        if (v.port == 0) v.port = r.first_listen != 0 ? r.first_listen : 80;
        // Must follow the port default: a section without a port that takes 443 from Listen is
        // marked https as well.
        if (v.port == 443) v.https = true;
        out->push_back(std::move(v));
    }
    return 0;
}

}  // namespace live
}  // namespace asset_collection
