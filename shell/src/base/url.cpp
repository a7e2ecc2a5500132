/*
 * Parses URL text the way the URL Standard's basic parser does and writes URLs back out as text or
 * as Boost.URL values. run_parser trims the input, drops tabs and newlines and turns it into valid
 * UTF-8. Parser::run then feeds one byte at a time, with eof as the last, to the handler of the
 * current state, which may move the pointer back so another state rereads the byte. The host
 * states hand the collected text to parse_host, which dispatches to the IPv6 reader, opaque-host
 * encoding, or ICU's UTS #46 mapping followed by the IPv4 check. rfc3986_url re-escapes a finished
 * Url so Boost.URL accepts it, and join_url parses a reference against a base before converting.
 */
#include "base/url.hpp"

#include <array>
#include <climits>
#include <cstdint>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <unicode/uidna.h>

#include "base/text.hpp"

namespace lumexa {

namespace {

// -1 lies outside the byte range 0..255, so no input byte compares equal to it.
constexpr int eof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(int c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// "| 0x20" lower-cases an ASCII letter; the result is meaningful only for characters is_hex
// accepts.
int hex_value(int c) { return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
// Only ASCII letters change; bytes of non-ASCII characters pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower(c);
    return out;
}

// The percent-encode sets, each a superset of the one before it in the Standard's order.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Anything outside printable ASCII (C0 controls, DEL and every byte of 0x80 or more) is encoded in
// every set.
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7e) return true;
    switch (set) {
        case EncodeSet::c0_control: return false;
        case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::special_query: return in_set(c, EncodeSet::query) || c == '\'';
        // Each set is built by recursing into a smaller one and adding characters, so a character
        // encoded for query is also encoded for path and userinfo.
        case EncodeSet::path: return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
        case EncodeSet::userinfo:
            return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
    }
    // Reached only for a value outside the listed enumerators.
    return false;
}

// Bytes rather than code points: every code point above U+007E is in every set, so encoding
// its UTF-8 bytes one by one gives the same text.
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    // Two upper-case hex digits: a space becomes "%20", byte 0xC3 becomes "%C3".
    if (in_set(c, set))
        out += fmt::format("%{:02X}", c);
    else
        out.push_back(static_cast<char>(c));
}

std::string encoded(std::string_view s, EncodeSet set) {
    std::string out;
    for (unsigned char c : s) append_encoded(out, c, set);
    return out;
}

// A '%' not followed by two hex digits is kept as it is ("%zz" stays). Decoded bytes are not read
// again, so "%2541" gives "%41" rather than "A".
std::string percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// ASCII only; bytes of 0x80 or more are allowed here and judged later by the IDNA mapping.
bool forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

bool forbidden_domain_code_point(unsigned char c) {
    // Domains also exclude C0 controls, '%' (which should have been decoded by now) and DEL.
    return forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// --- IPv4 -------------------------------------------------------------------------------

// A number part: decimal, octal after "0", hex after "0x"; nullopt when it is not one.
// Values past 2^32 are held at 2^32 + 1, which every check below refuses alike.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // An empty part such as the one between the dots in "1..2" is not a number.
    if (part.empty()) return std::nullopt;
    int radix = 10;
    // "0x" or "0X" means hex. Any other leading 0 followed by more characters means octal, so
    // "010" is 8, while "0" alone stays decimal.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    // "0x" with no digits after it counts as 0.
    if (part.empty()) return 0;
    constexpr std::uint64_t too_big = (std::uint64_t(1) << 32) + 1;
    std::uint64_t value = 0;
    for (char c : part) {
        int digit;
        if (radix == 16 && is_hex(c))
            digit = hex_value(c);
        else if (radix == 10 && is_ascii_digit(c))
            digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = c - '0';
        else
            return std::nullopt;
        // Digits beyond 2^32 keep the value clamped, so a long part can never overflow the 64-bit
        // value.
        value = std::min(value * radix + digit, too_big);
    }
    return value;
}

// Decides whether a domain is to be read as IPv4: true when the last label, after dropping one
// trailing empty label, is all ASCII digits or an IPv4 number. "a.123" and "a.0x1f" are true;
// "foo." and "." are false.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_on(domain, '.');
    // split_on returns at least one piece, so back() is safe.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // An all-digit label is enough even when it is too big, so "a.99999999999" goes to ipv4_host
    // and fails there instead of passing as a domain.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value();
}

Result<std::string> ipv4_host(std::string_view domain) {
    auto parts = split_on(domain, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::unexpected(std::string("IPv4-too-many-parts"));
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::unexpected(std::string("IPv4-non-numeric-part"));
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::unexpected(std::string("IPv4-out-of-range-part"));
    if (numbers.back() >= (std::uint64_t(1) << (8 * (5 - numbers.size()))))
        return std::unexpected(std::string("IPv4-out-of-range-part"));
    std::uint64_t address = numbers.back();
    // Each leading number goes into byte 3 - i, counting from the low end, above the last number.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xff, (address >> 16) & 0xff, (address >> 8) & 0xff,
                       address & 0xff);
}

// --- IPv6 -------------------------------------------------------------------------------

// The IPv6 parser's pointer, the pieces read so far and where "::" stood.
struct Ipv6Reader {
    // The address text between the brackets, without them.
    std::string_view in;
    std::size_t p = 0;
    // The eight 16-bit pieces; zeros where "::" stands once place_compression has run.
    std::array<std::uint16_t, 8> address{};
    // Index of the next piece to write.
    int piece = 0;
    // Piece index where "::" stood, if it appeared.
    std::optional<int> compress;

    // Reading past the end gives eof, so lookahead such as at(p + 1) needs no bounds check.
    int at(std::size_t i) const { return i < in.size() ? static_cast<unsigned char>(in[i]) : eof; }
    static std::unexpected<std::string> fail(const char* why) { return std::unexpected(std::string(why)); }

    Result<void> read_pieces();
    Result<void> read_ipv4_suffix();
    Result<void> place_compression();
};

Result<void> Ipv6Reader::read_pieces() {
    // A leading colon is accepted only as "::".
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail("IPv6-invalid-compression");
        p += 2;
        // compress takes the incremented piece index, 1 for a leading "::", matching the
        // Standard's steps. place_compression relies on this value.
        compress = ++piece;
    }
    while (at(p) != eof) {
        if (piece == 8) return fail("IPv6-too-many-pieces");
        // A colon at the start of a piece follows a separator colon, so this is a second "::".
        if (at(p) == ':') {
            if (compress) return fail("IPv6-multiple-compression");
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // At most four hex digits per piece; a fifth makes the next character neither ':' nor '.',
        // which is refused below.
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return fail("IPv4-in-IPv6-invalid-code-point");
            p -= length;
            return read_ipv4_suffix();
        } else if (at(p) == ':') {
            ++p;
            // A piece followed by a lone trailing colon, as in "1::2:", is refused.
            if (at(p) == eof) return fail("IPv6-invalid-code-point");
        } else if (at(p) != eof) {
            return fail("IPv6-invalid-code-point");
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    return {};
}

// The last two pieces written as a dotted IPv4 address.
Result<void> Ipv6Reader::read_ipv4_suffix() {
    // A dotted tail needs two free pieces.
    if (piece > 6) return fail("IPv4-in-IPv6-too-many-pieces");
    int numbers_seen = 0;
    while (at(p) != eof) {
        std::optional<unsigned> part;
        if (numbers_seen > 0) {
            if (at(p) == '.' && numbers_seen < 4)
                ++p;
            else
                return fail("IPv4-in-IPv6-invalid-code-point");
        }
        if (!is_ascii_digit(at(p))) return fail("IPv4-in-IPv6-invalid-code-point");
        while (is_ascii_digit(at(p))) {
            unsigned number = at(p) - '0';
            // A part that begins with 0 must end there: "01" is refused, "0" is fine.
            if (!part)
                part = number;
            else if (*part == 0)
                return fail("IPv4-in-IPv6-invalid-code-point");
            else
                part = *part * 10 + number;
            if (*part > 255) return fail("IPv4-in-IPv6-out-of-range-part");
            ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
    }
    // Exactly four dotted numbers are required.
    if (numbers_seen != 4) return fail("IPv4-in-IPv6-too-few-parts");
    return {};
}

// The pieces read after "::" move to the end; the zeros between stand for it.
Result<void> Ipv6Reader::place_compression() {
    if (compress) {
        // For "1::2", read_pieces leaves [1,2,0,...], piece 2 and compress 1. The one swap moves
        // address[1] into address[7], giving [1,0,0,0,0,0,0,2].
        int swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail("IPv6-too-few-pieces");
    }
    return {};
}

// The first longest run of two or more zero pieces is written "::"; -1 when there is none.
int first_longest_zero_run(const std::array<std::uint16_t, 8>& address) {
    // best_len starts at 1, so a single zero is never compressed, and the strict '>' keeps the
    // first run on a tie: [1,0,2,0,0,3,0,0] gives 3.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    return best;
}

std::string ipv6_serialised(const std::array<std::uint16_t, 8>& address) {
    const int best = first_longest_zero_run(address);
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        // After the "::" has been written, the zeros of the run are skipped until the first
        // nonzero piece.
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (i == best) {
            // At the start the run needs both colons; elsewhere the previous piece already wrote
            // one. [1,0,0,0,0,0,0,2] gives "[1::2]" and [0,0,0,0,0,0,0,1] gives "[::1]".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        // Lower-case hex without leading zeros: 0x00AB becomes "ab".
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

Result<std::string> ipv6_host(std::string_view in) {
    Ipv6Reader reader;
    reader.in = in;
    if (auto read = reader.read_pieces(); !read) return std::unexpected(read.error());
    if (auto placed = reader.place_compression(); !placed) return std::unexpected(placed.error());
    // The serialised, bracketed form becomes the host text.
    return ipv6_serialised(reader.address);
}

// --- domains ----------------------------------------------------------------------------

// UTS #46 with the Standard's options: non-transitional, CheckBidi and CheckJoiners on,
// UseSTD3ASCIIRules off (the forbidden code points are the parser's own check). ICU cannot
// turn CheckHyphens or VerifyDnsLength off; their errors are dropped below instead. The
// instance is immutable, so every thread may use the one made on first use; it is never
// closed, so that a worker still parsing while the process exits finds it open.
const UIDNA* uts46() {
    static const UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* made = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
            &status);
        // Open fails give nullptr, after which every domain that needs the mapping is refused as
        // "domain-to-ASCII". The static is initialised once even when threads call concurrently.
        return U_FAILURE(status) ? nullptr : made;
    }();
    return idna;
}

// Errors of the checks the Standard leaves off: CheckHyphens (leading, trailing, "--" in
// positions 3 and 4) and VerifyDnsLength (empty labels, label and name lengths).
constexpr std::uint32_t ignored_idna_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                              UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                              UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

using Uts46Step = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

// ICU takes the length, so a U+0000 cannot end the name early; the caller refuses it anyway.
Result<std::string> uts46(Uts46Step step, std::string_view domain) {
    const UIDNA* idna = uts46();
    // The size bound keeps the int32_t casts and the starting buffer size from overflowing.
    if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4))
        return std::unexpected(std::string("domain-to-ASCII"));
    // A first guess at the output size. On overflow ICU returns the length it needs, and the loop
    // retries with exactly that size.
    std::string out(domain.size() * 2 + 64, '\0');
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t length = step(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                              static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(length));
            continue;
        }
        // Any error outside the ignored set, for example a bidi or joiner violation, refuses the
        // domain.
        if (U_FAILURE(status) || (info.errors & ~ignored_idna_errors) != 0)
            return std::unexpected(std::string("domain-to-ASCII"));
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
}

// The comparison is case-sensitive; callers pass text that is already lower-case.
bool has_ace_label(std::string_view domain) {
    for (auto label : split_on(domain, '.'))
        if (label.starts_with("xn--")) return true;
    return false;
}

// With CheckHyphens off, UTS #46 still refuses a label that begins with "xn--" once
// decoded ("xn--xn---3ra" is "xn--ü"); ICU 72 checks that only with the hyphen rules.
Result<std::string> uts46_to_ascii(std::string_view domain) {
    auto ascii = uts46(uidna_nameToASCII_UTF8, domain);
    // With no "xn--" label in the output there is nothing to decode again, so the mapping stands
    // as it is.
    if (!ascii || !has_ace_label(*ascii)) return ascii;
    auto decoded = uts46(uidna_nameToUnicodeUTF8, *ascii);
    if (!decoded || has_ace_label(*decoded)) return std::unexpected(std::string("domain-to-ASCII"));
    return ascii;
}

bool has_forbidden_domain_code_point(std::string_view text) {
    for (unsigned char c : text)
        if (forbidden_domain_code_point(c)) return true;
    return false;
}

// An ASCII domain without an "xn--" label is only lower-cased, which is what the mapping
// would do. The forbidden code points are refused before the mapping as well as after it
// (where a full-width "／" has become "/"): none of them can map to anything else.
Result<std::string> domain_to_ascii(const std::string& domain) {
    // Checked before any mapping, so for example "a b.com" fails here with the code-point error.
    if (has_forbidden_domain_code_point(domain)) return std::unexpected(std::string("domain-invalid-code-point"));
    bool ascii = true;
    for (unsigned char c : domain)
        if (c >= 0x80) ascii = false;
    std::string result;
    bool needs_idna = !ascii;
    if (ascii) {
        // "Example.COM" becomes "example.com" without ICU; "XN--ABC.com" lower-cases to an "xn--"
        // label and still goes through the mapping.
        result = lowered(domain);
        needs_idna = has_ace_label(result);
    }
    if (needs_idna) {
        auto mapped = uts46_to_ascii(domain);
        if (!mapped) return mapped;
        result = lowered(*mapped);
    }
    // A mapping that leaves no text at all is refused.
    if (result.empty()) return std::unexpected(std::string("domain-to-ASCII"));
    if (has_forbidden_domain_code_point(result)) return std::unexpected(std::string("domain-invalid-code-point"));
    return result;
}

// A parsed host: its kind and its serialised text.
struct Host {
    Url::HostKind kind;
    std::string text;
};

// Bracketed input is always IPv6. Opaque hosts, those of non-special schemes, are only checked and
// C0-encoded. Every other host is percent-decoded, made valid UTF-8, mapped to ASCII, and read as
// IPv4 when its last label is numeric.
Result<Host> parse_host(std::string_view input, bool is_opaque) {
    if (input.starts_with('[')) {
        // "[" alone does not end with ']' and is refused here; "[]" reaches the IPv6 reader and
        // fails there for too few pieces.
        if (!input.ends_with(']') || input.size() < 2) return std::unexpected(std::string("IPv6-unclosed"));
        auto v6 = ipv6_host(input.substr(1, input.size() - 2));
        if (!v6) return std::unexpected(v6.error());
        return Host{Url::HostKind::ipv6, *v6};
    }
    if (is_opaque) {
        for (unsigned char c : input)
            if (forbidden_host_code_point(c)) return std::unexpected(std::string("host-invalid-code-point"));
        return Host{Url::HostKind::opaque, encoded(input, EncodeSet::c0_control)};
    }
    // "ex%41mple.com" becomes "exAmple.com", then "example.com". Bytes that are not valid UTF-8
    // become U+FFFD before the mapping sees them.
    const std::string domain = utf8_lossy(percent_decoded(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::unexpected(ascii.error());
    if (ends_in_a_number(*ascii)) {
        auto v4 = ipv4_host(*ascii);
        if (!v4) return std::unexpected(v4.error());
        return Host{Url::HostKind::ipv4, *v4};
    }
    return Host{Url::HostKind::domain, *ascii};
}

// --- paths ------------------------------------------------------------------------------

bool is_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool is_normalized_drive_letter(std::string_view s) { return is_drive_letter(s) && s[1] == ':'; }
// The drive letter must end the text or be followed by a slash, backslash, '?' or '#': "C:/x"
// counts, "C:x" does not.
bool starts_with_drive_letter(std::string_view s) {
    return s.size() >= 2 && is_drive_letter(s.substr(0, 2)) &&
           (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

// "." or its encoded form "%2e" in either case.
bool single_dot(std::string_view s) { return s == "." || lowered(s) == "%2e"; }
bool double_dot(std::string_view s) {
    auto l = lowered(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A file path made of only a normalized drive letter is left alone, so ".." cannot climb above
// "C:".
void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 && is_normalized_drive_letter(url.path[0])) return;
    if (!url.path.empty()) url.path.pop_back();
}

// --- the state machine ------------------------------------------------------------------

enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// The basic URL parser's variables; each state reads the code point at `p` and may move `p`
// back or on, as the Standard's "decrease pointer by 1" does.
struct Parser {
    // The input after trimming, removal of tabs and newlines, and the lossy UTF-8 step.
    std::string in;
    const Url* base = nullptr;
    Url url;
    State state = State::scheme_start;
    // Collects the scheme, authority, host, port, path segment or query text of the current state.
    std::string buffer;
    // Flags of the authority and host states: an '@' already seen, the host reader inside "[...]",
    // and the ':' that splits username from password.
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    // Signed, so scheme_state can set it to -1 and the loop's increment restarts at byte 0.
    std::ptrdiff_t p = 0;

    int at(std::ptrdiff_t i) const {
        return i >= 0 && static_cast<std::size_t>(i) < in.size() ? static_cast<unsigned char>(in[i]) : eof;
    }
    // The input after the current byte, or empty at or past the end.
    std::string_view remaining() const {
        return static_cast<std::size_t>(p + 1) <= in.size() ? std::string_view(in).substr(p + 1) : std::string_view();
    }
    static std::unexpected<std::string> fail(const char* why) { return std::unexpected(std::string(why)); }

    Result<Url> run();
    Result<void> step(int c);

    void start_query() {
        url.query = "";
        state = State::query;
    }
    void start_fragment() {
        url.fragment = "";
        state = State::fragment;
    }
    void copy_base_authority() {
        url.username = base->username;
        url.password = base->password;
        url.host_kind = base->host_kind;
        url.host = base->host;
        url.port = base->port;
    }
    bool ends_authority(int c) const {
        // A backslash ends the authority only for special schemes.
        return c == eof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\');
    }

    void scheme_start_state(int c);
    void scheme_state(int c);
    Result<void> no_scheme_state(int c);
    void special_relative_or_authority_state(int c);
    void path_or_authority_state(int c);
    void relative_state(int c);
    void relative_slash_state(int c);
    void special_authority_slashes_state(int c);
    void special_authority_ignore_slashes_state(int c);
    Result<void> authority_state(int c);
    Result<void> host_state(int c);
    Result<void> port_state(int c);
    void file_state(int c);
    void file_slash_state(int c);
    Result<void> file_host_state(int c);
    void path_start_state(int c);
    void path_state(int c);
    void opaque_path_state(int c);
    void query_state(int c);
    void fragment_state(int c);
};

Result<Url> Parser::run() {
    // p moves on after every step, and a handler that decrements p makes the next step reread the
    // same byte. eof can therefore be fed to several states in turn, so the loop stops only when
    // eof was handled and p was left at or past the end.
    for (p = 0;; ++p) {
        const int c = at(p);
        if (auto stepped = step(c); !stepped) return std::unexpected(stepped.error());
        if (c == eof && p >= static_cast<std::ptrdiff_t>(in.size())) break;
    }
    return url;
}

// Only the states that can fail return a Result; the others always succeed.
Result<void> Parser::step(int c) {
    switch (state) {
        case State::scheme_start: scheme_start_state(c); break;
        case State::scheme: scheme_state(c); break;
        case State::no_scheme: return no_scheme_state(c);
        case State::special_relative_or_authority: special_relative_or_authority_state(c); break;
        case State::path_or_authority: path_or_authority_state(c); break;
        case State::relative: relative_state(c); break;
        case State::relative_slash: relative_slash_state(c); break;
        case State::special_authority_slashes: special_authority_slashes_state(c); break;
        case State::special_authority_ignore_slashes: special_authority_ignore_slashes_state(c); break;
        case State::authority: return authority_state(c);
        case State::host: return host_state(c);
        case State::port: return port_state(c);
        case State::file: file_state(c); break;
        case State::file_slash: file_slash_state(c); break;
        case State::file_host: return file_host_state(c);
        case State::path_start: path_start_state(c); break;
        case State::path: path_state(c); break;
        case State::opaque_path: opaque_path_state(c); break;
        case State::query: query_state(c); break;
        case State::fragment: fragment_state(c); break;
    }
    return {};
}

// --- scheme states

void Parser::scheme_start_state(int c) {
    // A scheme must begin with a letter; otherwise the same byte is reread in no_scheme.
    if (is_alpha(c)) {
        buffer.push_back(lower(static_cast<char>(c)));
        state = State::scheme;
    } else {
        state = State::no_scheme;
        --p;
    }
}

void Parser::scheme_state(int c) {
    if (is_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer.push_back(lower(static_cast<char>(c)));
    } else if (c == ':') {
        url.scheme = std::move(buffer);
        buffer.clear();
        // The scheme chooses the next state: file, same special scheme as the base (maybe
        // relative), other special (authority), non-special followed by '/', or an opaque path.
        if (url.scheme == "file") {
            state = State::file;
        } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
        } else if (url.special()) {
            state = State::special_authority_slashes;
        } else if (remaining().starts_with('/')) {
            state = State::path_or_authority;
            ++p;
        } else {
            // For "mailto:a@b", everything up to '?' or '#' goes into the one path string "a@b".
            url.opaque_path = true;
            url.path = {""};
            state = State::opaque_path;
        }
    } else {
        buffer.clear();
        state = State::no_scheme;
        // A byte that cannot belong to a scheme, or eof before any ':', means there was no scheme:
        // the buffer is dropped and the parse starts again at byte 0, so "abc" is read as a
        // relative reference.
        p = -1;
    }
}

Result<void> Parser::no_scheme_state(int c) {
    // The two refusals people meet most are said in words rather than by the error's name.
    if (!base || (base->opaque_path && c != '#')) return fail("relative URL without a base");
    // "#x" against "mailto:a" keeps the base's scheme, opaque path and query and takes the new
    // fragment.
    if (base->opaque_path && c == '#') {
        url.scheme = base->scheme;
        url.path = base->path;
        url.opaque_path = true;
        url.query = base->query;
        start_fragment();
    } else {
        // The same byte is reread as the start of a relative reference, in the file states when
        // the base is a file URL.
        state = base->scheme != "file" ? State::relative : State::file;
        --p;
    }
    return {};
}

// --- relative and authority-slash states

void Parser::special_relative_or_authority_state(int c) {
    if (c == '/' && remaining().starts_with('/')) {
        state = State::special_authority_ignore_slashes;
        ++p;
    } else {
        state = State::relative;
        --p;
    }
}

void Parser::path_or_authority_state(int c) {
    if (c == '/') {
        state = State::authority;
    } else {
        state = State::path;
        --p;
    }
}

void Parser::relative_state(int c) {
    url.scheme = base->scheme;
    if (c == '/' || (url.special() && c == '\\')) {
        state = State::relative_slash;
        return;
    }
    copy_base_authority();
    url.path = base->path;
    url.query = base->query;
    if (c == '?') {
        start_query();
    } else if (c == '#') {
        start_fragment();
    } else if (c != eof) {
        url.query.reset();
        shorten_path(url);
        state = State::path;
        --p;
    }
}

void Parser::relative_slash_state(int c) {
    if (url.special() && (c == '/' || c == '\\')) {
        state = State::special_authority_ignore_slashes;
    } else if (c == '/') {
        state = State::authority;
    } else {
        // "/x" against a base keeps the base's host and starts a fresh path from the root.
        copy_base_authority();
        state = State::path;
        --p;
    }
}

void Parser::special_authority_slashes_state(int c) {
    // Missing slashes are tolerated: "http:example.com" still reaches the authority, because the
    // byte is reread there.
    state = State::special_authority_ignore_slashes;
    if (c == '/' && remaining().starts_with('/'))
        ++p;
    else
        --p;
}

void Parser::special_authority_ignore_slashes_state(int c) {
    // Any number of slashes and backslashes before the authority is skipped.
    if (c != '/' && c != '\\') {
        state = State::authority;
        --p;
    }
}

// --- authority, host and port states

Result<void> Parser::authority_state(int c) {
    if (c == '@') {
        // A second '@' means the previous one belonged to the user information, so it is restored
        // as "%40" in front of the new part.
        if (at_sign_seen) buffer.insert(0, "%40");
        at_sign_seen = true;
        for (unsigned char b : buffer) {
            // Only the first ':' splits; later ones are encoded. "a:b:c@h" gives username "a" and
            // password "b%3Ac".
            if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b, EncodeSet::userinfo);
        }
        buffer.clear();
    } else if (ends_authority(c)) {
        if (at_sign_seen && buffer.empty()) return fail("empty host");
        // Rewinds over the buffered host text and the byte before it, so after the loop's
        // increment the host state rereads the text from its first byte. The buffer holds only
        // what followed the last '@'.
        p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
        buffer.clear();
        state = State::host;
    } else {
        buffer.push_back(static_cast<char>(c));
    }
    return {};
}

Result<void> Parser::host_state(int c) {
    // A colon inside brackets belongs to an IPv6 address, not to a port.
    if (c == ':' && !inside_brackets) {
        if (buffer.empty()) return fail("empty host");
        auto host = parse_host(buffer, !url.special());
        if (!host) return std::unexpected(host.error());
        url.host_kind = host->kind;
        url.host = std::move(host->text);
        buffer.clear();
        state = State::port;
    } else if (ends_authority(c)) {
        --p;
        if (url.special() && buffer.empty()) return fail("empty host");
        auto host = parse_host(buffer, !url.special());
        if (!host) return std::unexpected(host.error());
        // An empty buffer yields an opaque host with empty text, recorded as the empty kind.
        url.host_kind = buffer.empty() ? Url::HostKind::empty : host->kind;
        url.host = std::move(host->text);
        buffer.clear();
        state = State::path_start;
    } else {
        if (c == '[') inside_brackets = true;
        if (c == ']') inside_brackets = false;
        buffer.push_back(static_cast<char>(c));
    }
    return {};
}

Result<void> Parser::port_state(int c) {
    if (is_ascii_digit(c)) {
        buffer.push_back(static_cast<char>(c));
        return {};
    }
    if (!ends_authority(c)) return fail("port-invalid");
    if (!buffer.empty()) {
        std::uint32_t value = 0;
        for (char d : buffer) {
            // Checked after every digit, so the value never exceeds 655359 and cannot overflow.
            // Leading zeros are allowed: "00080" is 80.
            value = value * 10 + (d - '0');
            if (value > 65535) return fail("port-out-of-range");
        }
        if (default_port(url.scheme) == value)
            url.port.reset();
        else
            url.port = static_cast<std::uint16_t>(value);
        buffer.clear();
    }
    state = State::path_start;
    --p;
    return {};
}

// --- file states

void Parser::file_state(int c) {
    url.scheme = "file";
    // A file URL starts with an empty host; the branches below may copy the base's instead.
    url.host_kind = Url::HostKind::empty;
    url.host.clear();
    if (c == '/' || c == '\\') {
        state = State::file_slash;
    } else if (base && base->scheme == "file") {
        url.host_kind = base->host_kind;
        url.host = base->host;
        url.path = base->path;
        url.query = base->query;
        if (c == '?') {
            start_query();
        } else if (c == '#') {
            start_fragment();
        } else if (c != eof) {
            url.query.reset();
            if (!starts_with_drive_letter(std::string_view(in).substr(p)))
                shorten_path(url);
            else
                url.path.clear();
            state = State::path;
            --p;
        }
    } else {
        state = State::path;
        --p;
    }
}

void Parser::file_slash_state(int c) {
    if (c == '/' || c == '\\') {
        state = State::file_host;
        return;
    }
    if (base && base->scheme == "file") {
        url.host_kind = base->host_kind;
        url.host = base->host;
        if (!starts_with_drive_letter(std::string_view(in).substr(p)) && !base->path.empty() &&
            is_normalized_drive_letter(base->path[0]))
            url.path.push_back(base->path[0]);
    }
    state = State::path;
    --p;
}

Result<void> Parser::file_host_state(int c) {
    if (c != eof && c != '/' && c != '\\' && c != '?' && c != '#') {
        buffer.push_back(static_cast<char>(c));
        return {};
    }
    --p;
    if (is_drive_letter(buffer)) {
        state = State::path;
    } else if (buffer.empty()) {
        url.host_kind = Url::HostKind::empty;
        url.host.clear();
        state = State::path_start;
    } else {
        auto host = parse_host(buffer, false);
        if (!host) return std::unexpected(host.error());
        // "localhost" in a file URL means the local machine and is stored as the empty host.
        if (host->text == "localhost") {
            url.host_kind = Url::HostKind::empty;
            url.host.clear();
        } else {
            url.host_kind = host->kind;
            url.host = std::move(host->text);
        }
        buffer.clear();
        state = State::path_start;
    }
    return {};
}

// --- path states

void Parser::path_start_state(int c) {
    if (url.special()) {
        state = State::path;
        // For special schemes the path always begins with one slash; a slash or backslash here is
        // consumed, and any other byte is reread as path text.
        if (c != '/' && c != '\\') --p;
    } else if (c == '?') {
        start_query();
    } else if (c == '#') {
        start_fragment();
    } else if (c != eof) {
        state = State::path;
        if (c != '/') --p;
    }
}

void Parser::path_state(int c) {
    const bool slash = c == '/' || (url.special() && c == '\\');
    if (c != eof && !slash && c != '?' && c != '#') {
        // Bytes are encoded one at a time; see the note above append_encoded for why that is
        // enough for multi-byte characters.
        append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
        return;
    }
    if (double_dot(buffer)) {
        shorten_path(url);
        // ".." at the end keeps a trailing slash: "/a/b/.." gives [a, ""], written "/a/".
        if (!slash) url.path.emplace_back();
    } else if (single_dot(buffer) && !slash) {
        // A final "." also leaves an empty segment: "/a/." gives [a, ""].
        url.path.emplace_back();
    } else if (!single_dot(buffer)) {
        // The first file segment "C|" is normalised to "C:".
        if (url.scheme == "file" && url.path.empty() && is_drive_letter(buffer)) buffer[1] = ':';
        url.path.push_back(buffer);
    }
    buffer.clear();
    if (c == '?')
        start_query();
    else if (c == '#')
        start_fragment();
}

void Parser::opaque_path_state(int c) {
    if (c == '?')
        start_query();
    else if (c == '#')
        start_fragment();
    else if (c != eof)
        append_encoded(url.path[0], static_cast<unsigned char>(c), EncodeSet::c0_control);
}

// --- query and fragment states

void Parser::query_state(int c) {
    if (c == '#' || c == eof) {
        *url.query += encoded(buffer, url.special() ? EncodeSet::special_query : EncodeSet::query);
        buffer.clear();
        if (c == '#') start_fragment();
    } else {
        buffer.push_back(static_cast<char>(c));
    }
}

void Parser::fragment_state(int c) {
    // Each fragment byte is encoded as it arrives; eof adds nothing.
    if (c != eof) append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
}

Result<Url> run_parser(std::string_view raw, const Url* base) {
    // Leading and trailing C0 controls and spaces go, then every tab and newline.
    Parser parser;
    parser.base = base;
    for (char c : utf8_lossy(trim_c0_control_or_space(raw)))
        if (c != '\t' && c != '\n' && c != '\r') parser.in.push_back(c);
    return parser.run();
}

// Boost.URL holds only RFC 3986 text: what the Standard leaves bare there ("[", "|", a lone
// "%", …) is escaped for it.
std::string rfc3986_text(std::string_view s, std::string_view also_allowed) {
    // RFC 3986 unreserved and sub-delimiter characters plus ':' and '@' are kept. Each caller adds
    // '/' or '?' where its part allows them.
    static constexpr std::string_view allowed = "-._~!$&'()*+,;=:@";
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = s[i];
        // A valid percent triplet is kept as it is, while a lone '%' becomes "%25".
        if (c == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2]))
            out.push_back('%');
        else if (is_alpha(c) || is_ascii_digit(c) || allowed.find(c) != std::string_view::npos ||
                 also_allowed.find(c) != std::string_view::npos)
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace

Result<boost::urls::url> rfc3986_url(const Url& url) {
    // Appended piece by piece: GCC 12 at -O3 takes "?" + a temporary for an overlapping copy.
    std::string text = url.scheme + ":";
    if (url.has_host()) {
        text += "//";
        if (!url.username.empty() || !url.password.empty()) {
            text += rfc3986_text(url.username, "");
            if (!url.password.empty()) {
                text += ':';
                text += rfc3986_text(url.password, "");
            }
            text += "@";
        }
        // The bracketed IPv6 text is already valid RFC 3986, so it is not escaped.
        text += url.host_kind == Url::HostKind::ipv6 ? url.host : rfc3986_text(url.host, "");
        if (url.port) text += fmt::format(":{}", *url.port);
    }
    std::string path = url.pathname();
    // A path such as "//x" with no host gets "/." in front, as href does, so Boost.URL does not
    // read it as an authority.
    if (!url.has_host() && path.starts_with("//")) text += "/.";
    text += rfc3986_text(path, "/");
    if (url.query) {
        text += '?';
        text += rfc3986_text(*url.query, "/?");
    }
    if (url.fragment) {
        text += '#';
        text += rfc3986_text(*url.fragment, "/?");
    }
    // Only absolute URIs are accepted; Boost's own error message becomes the error text.
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return std::unexpected(parsed.error().message());
    return boost::urls::url(*parsed);
}

std::string scheme_of(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme;
    for (char c : text.substr(0, colon)) {
        if (!is_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return {};
        scheme.push_back(lower(c));
    }
    return scheme;
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::pathname() const {
    // An opaque path is one string held in path[0].
    if (opaque_path) return path.empty() ? std::string() : path[0];
    std::string out;
    // Each segment gets its own leading slash: [a, ""] is written "/a/".
    for (const auto& segment : path) out += "/" + segment;
    return out;
}

// Empty when the port is absent, which includes a default port the parser dropped.
std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string Url::host_port() const {
    if (!has_host()) return {};
    // "h" or "h:8080"; empty when the URL has no host.
    return port ? fmt::format("{}:{}", host, *port) : host;
}

std::string Url::href() const {
    // The parts are joined with the separators they were parsed from, so the result parses back to
    // the same Url.
    std::string out = scheme + ":";
    if (has_host()) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += host_port();
    } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
        // Without it, the empty first segment would read back as a host.
        out += "/.";
    }
    out += pathname();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::string Url::origin() const {
    if (scheme == "blob") {
        // A blob URL's origin is that of the http or https URL it wraps; any other inner URL, or
        // one that fails to parse, gives "null".
        auto inner = parse_url(pathname());
        if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
        return "null";
    }
    // Non-special and file URLs have the opaque origin, written "null".
    if (!special() || scheme == "file") return "null";
    return scheme + "://" + host_port();
}

std::string_view trim_c0_control_or_space(std::string_view text) {
    // Every byte up to 0x20 counts: the C0 controls and the space.
    auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
    return text;
}

Result<Url> parse_url(std::string_view input, const Url* base) { return run_parser(input, base); }

// Parsed without a base, so a relative reference fails with "relative URL without a base".
Result<boost::urls::url> parse_absolute_url(std::string_view text) {
    auto url = parse_url(text);
    if (!url) return std::unexpected(url.error());
    return rfc3986_url(*url);
}

// No default for file or for non-special schemes, so their ports are always kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

namespace {
Result<boost::urls::url> joined_onto(const Url& base, std::string_view reference) {
    // The reference is parsed against the base by the Standard's relative rules, then converted
    // for Boost.URL.
    auto joined = parse_url(reference, &base);
    if (!joined) return std::unexpected(joined.error());
    return rfc3986_url(*joined);
}
}  // namespace

Result<boost::urls::url> join_url(const Url& base, std::string_view reference) {
    // A base Boost.URL cannot carry (one with a fragment) is refused whatever the reference,
    // as a join onto the base's Boost.URL form is.
    if (auto carried = rfc3986_url(base); !carried) return std::unexpected(carried.error());
    return joined_onto(base, reference);
}

Result<boost::urls::url> join_url(const boost::urls::url& base, std::string_view reference) {
    // The Boost.URL text is parsed again by the Standard's rules, so this join follows the same
    // relative rules as the Url overload.
    auto parsed_base = parse_url(base.buffer());
    if (!parsed_base) return std::unexpected(parsed_base.error());
    return joined_onto(*parsed_base, reference);
}

}  // namespace lumexa
