/*
 * Tests of the URL parser against the URL Standard's serializations. Each case gives an input, its
 * href or nullptr if it must be refused, and the expected host-with-port and origin; check parses
 * with an optional base and compares all three. Later tests cover the RFC 3986 form carried by
 * Boost.URL. They check that parse_absolute_url and join_url resolve references and that joining
 * onto a parsed record agrees with joining onto its RFC 3986 text. The last tests cover scheme_of
 * and url_origin.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/origin.hpp"
#include "base/url.hpp"

namespace lumexa {
namespace {

// host and origin default to empty, so a refused case needs only its input and nullptr. An opaque
// origin is written as the text "null".
struct UrlCase {
    const char* input;
    const char* href;  // nullptr: refused
    const char* host = "";
    const char* origin = "";
};

// The streamed href is evaluated only when EXPECT_FALSE fails, that is when the URL did parse, so
// it never touches a failed result. ASSERT_TRUE returns on a failed parse before any dereference.
void check(const UrlCase& c, const Url* base = nullptr) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input, base);
    if (c.href == nullptr) {
        EXPECT_FALSE(url) << url->href();
        return;
    }
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->host_port(), c.host);
    EXPECT_EQ(url->origin(), c.origin);
}

// Leading and trailing controls and spaces are dropped, and tab, newline and carriage return are
// removed anywhere. Backslashes act as slashes in special schemes, a missing "//" is supplied,
// scheme and host are lowercased, and default ports are dropped. 021 is read as 21, ftp's default.
// A port above 65535 or with a non-digit is refused, as are an empty host and text with no scheme.
TEST(UrlParser, TrimmingAndRemovedCharacters) {
    for (const auto& c : std::initializer_list<UrlCase>{
             {" \x01https://example.com/d \x1f", "https://example.com/d", "example.com", "https://example.com"},
             {"ht\ttp://exa\nmple.com/pa\rth", "http://example.com/path", "example.com", "http://example.com"},
             {"http:\\\\example.com\\a\\b", "http://example.com/a/b", "example.com", "http://example.com"},
             {"https:example.com/d", "https://example.com/d", "example.com", "https://example.com"},
             {"HTTP://EXAMPLE.com:80/", "http://example.com/", "example.com", "http://example.com"},
             {"wss://h:443/", "wss://h/", "h", "wss://h"},
             {"ftp://h:021/", "ftp://h/", "h", "ftp://h"},
             {"http://h:65536/", nullptr},
             {"http://h:8x/", nullptr},
             {"http://", nullptr},
             {"word", nullptr},
         })
        check(c);
}

TEST(UrlParser, Ipv4NumberForms) {
    for (const auto& c : std::initializer_list<UrlCase>{
             {"http://127.1:8765", "http://127.0.0.1:8765/", "127.0.0.1:8765", "http://127.0.0.1:8765"},
             {"http://0x7f.0.0.1/", "http://127.0.0.1/", "127.0.0.1", "http://127.0.0.1"},
             {"http://0177.0.0.1/", "http://127.0.0.1/", "127.0.0.1", "http://127.0.0.1"},
             {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1", "http://127.0.0.1"},
             {"http://127.0.0.1./", "http://127.0.0.1/", "127.0.0.1", "http://127.0.0.1"},
             {"http://1.2.3/", "http://1.2.0.3/", "1.2.0.3", "http://1.2.0.3"},
             {"http://0x/", "http://0.0.0.0/", "0.0.0.0", "http://0.0.0.0"},
             {"http://０x７f.0.0.1/", "http://127.0.0.1/", "127.0.0.1", "http://127.0.0.1"},
             {"http://4294967296/", nullptr},
             {"http://1.2.3.4.5/", nullptr},
             {"http://256.0.0.1/", nullptr},
             {"http://09.1.1.1/", nullptr},
             {"http://1..2/", nullptr},
             {"http://foo.09/", nullptr},
         })
        check(c);
}

// Output uses lowercase hex, and the longest run of zero pieces becomes "::". In 1:0:0:2::3:0 two
// runs of two zeros tie and the first one is compressed. An embedded IPv4 tail is written as two
// hex pieces, and the brackets stay in host and origin. Refused: an unclosed bracket, two "::", a
// three-part IPv4 tail, and nine pieces.
TEST(UrlParser, Ipv6Hosts) {
    for (const auto& c : std::initializer_list<UrlCase>{
             {"http://[0:0:0:0:0:0:0:1]:9/", "http://[::1]:9/", "[::1]:9", "http://[::1]:9"},
             {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/", "[1::2:0:0:3:0]", "http://[1::2:0:0:3:0]"},
             {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]", "http://[::ffff:7f00:1]"},
             {"http://[FEDC:BA98::]/", "http://[fedc:ba98::]/", "[fedc:ba98::]", "http://[fedc:ba98::]"},
             {"http://[::1/", nullptr},
             {"http://[1::2::3]/", nullptr},
             {"http://[::1.2.3]/", nullptr},
             {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
         })
        check(c);
}

// Unicode hosts come out in xn-- ASCII form, full-width letters and the ideographic full stop are
// mapped, uppercase xn-- labels are lowercased, and percent escapes are decoded before the host is
// checked. Refused: an invalid xn-- label, a space or forbidden character such as '|' or '^', a
// bad escape, and an escaped slash, which becomes forbidden once decoded.
TEST(UrlParser, InternationalAndForbiddenHosts) {
    for (const auto& c : std::initializer_list<UrlCase>{
             {"https://例子.测试/d/", "https://xn--fsqu00a.xn--0zwm56d/d/", "xn--fsqu00a.xn--0zwm56d",
              "https://xn--fsqu00a.xn--0zwm56d"},
             {"http://faß.de/", "http://xn--fa-hia.de/", "xn--fa-hia.de", "http://xn--fa-hia.de"},
             {"http://ＥＸＡＭＰＬＥ。com/", "http://example.com/", "example.com", "http://example.com"},
             {"http://XN--MNCHEN-3YA.de/", "http://xn--mnchen-3ya.de/", "xn--mnchen-3ya.de",
              "http://xn--mnchen-3ya.de"},
             {"http://%65xample.com/", "http://example.com/", "example.com", "http://example.com"},
             {"http://xn--a/", nullptr},
             {"http://ex ample.com/", nullptr},
             {"http://a|b.com/", nullptr},
             {"http://a^b.com/", nullptr},
             {"http://%zz.com/", nullptr},
             {"http://ex%2Fample.com/", nullptr},
             {"http://a\xe2\x80\x8d"
              "b.com/",
              nullptr},
         })
        check(c);
}

// UTS #46 with the Standard's options: hyphens and DNS lengths unchecked, joiners and bidi
// checked, and nothing that ends the name early.
TEST(UrlParser, HostsAsBrowsersReadThem) {
    // Lengths beyond the DNS limits on label and name size, which the parser must not enforce.
    const std::string long_label(70, 'a');
    const std::string long_name = "a" + std::string(300, 'b') + ".example";
    const std::string long_unicode = "\xc3\xbc" + long_label + ".example";  // ü…
    const std::string long_unicode_ascii = "xn--" + long_label + "-tgh.example";
    // A label given in xn-- form must decode to text that ToASCII would itself produce from
    // Unicode input, so each refused xn-- row names a label the Unicode path could never emit.
    // Percent-decoded controls and the no-break space in a host refuse the whole URL.
    for (const auto& c : std::initializer_list<UrlCase>{
             // symbols and emoji
             {"https://☃.example/", "https://xn--n3h.example/", "xn--n3h.example", "https://xn--n3h.example"},
             {"https://i❤.example/", "https://xn--i-7iq.example/", "xn--i-7iq.example", "https://xn--i-7iq.example"},
             {"https://xn--n3h.example/", "https://xn--n3h.example/", "xn--n3h.example", "https://xn--n3h.example"},
             {"https://ẞ.example/", "https://ss.example/", "ss.example", "https://ss.example"},
             // hyphens anywhere
             {"https://-a.bücher.example/", "https://-a.xn--bcher-kva.example/", "-a.xn--bcher-kva.example",
              "https://-a.xn--bcher-kva.example"},
             {"https://a-.ü/", "https://a-.xn--tda/", "a-.xn--tda", "https://a-.xn--tda"},
             {"https://ab--c.bücher.example/", "https://ab--c.xn--bcher-kva.example/", "ab--c.xn--bcher-kva.example",
              "https://ab--c.xn--bcher-kva.example"},
             // xn-- labels that decode to what ToASCII never gives
             {"https://xn--wca.example/", nullptr},       // "Ü": mapped, not valid
             {"https://xn--1ug.example/", nullptr},       // a lone ZWJ
             {"https://xn--a-0hc.example/", nullptr},     // "aא": bidi
             {"https://xn--abc-.example/", nullptr},      // ASCII alone
             {"https://xn--xn---3ra.example/", nullptr},  // "xn--ü"
             {"https://xn--ab-1ca.example/", nullptr},    // "a", a no-break space, "b": mapped
             // joiners
             {"https://क्\u200dष.example/", "https://xn--11b2ezcw70k.example/", "xn--11b2ezcw70k.example",
              "https://xn--11b2ezcw70k.example"},
             {"https://ب\u200cب.example/", "https://xn--ngba799q.example/", "xn--ngba799q.example",
              "https://xn--ngba799q.example"},
             {"https://a\u200cb.example/", nullptr},
             // bidi
             {"https://אב.example/", "https://xn--4dbc.example/", "xn--4dbc.example", "https://xn--4dbc.example"},
             {"https://aא.example/", nullptr},
             {"https://1.אב/", nullptr},
             // full-width dots
             {"https://ü。de/", "https://xn--tda.de/", "xn--tda.de", "https://xn--tda.de"},
             {"https://ü／x.de/", nullptr},
             // NUL and other controls: refused, never cut off
             {"https://example.com%00\xc3\xbc.attacker.net/", nullptr},
             {"http://127.0.0.1%00\xc3\xbc:8123", nullptr},
             {"https://ex%00ample.com/", nullptr},
             {"https://\xc3\xbc%01.example/", nullptr},
             {"https://\xc3\xbc%7F.example/", nullptr},
             {"https://\xc3\xbc%C2%85.example/", nullptr},
             {"https://\xc3\xbc%C2%A0.example/", nullptr},
         })
        check(c);
    // No DNS lengths: long labels and long names pass, through the fast path and through ICU.
    check({("https://" + long_label + ".example/").c_str(), ("https://" + long_label + ".example/").c_str(),
           (long_label + ".example").c_str(), ("https://" + long_label + ".example").c_str()});
    // A name over 300 bytes is kept whole in href, host and origin.
    check({("https://" + long_name + "/").c_str(), ("https://" + long_name + "/").c_str(), long_name.c_str(),
           ("https://" + long_name).c_str()});
    // The non-ASCII letter sends this long label through conversion rather than the ASCII path of
    // the two checks above.
    check({("https://" + long_unicode + "/").c_str(), ("https://" + long_unicode_ascii + "/").c_str(),
           long_unicode_ascii.c_str(), ("https://" + long_unicode_ascii).c_str()});
    // A NUL written raw, not encoded, is no end of the text either.
    EXPECT_FALSE(parse_url(std::string_view("https://example.com\0\xc3\xbc.attacker.net/", 36)));
}

// Each component has its own percent-encode set. The path escapes braces, backtick, quote, angle
// brackets, space and non-ASCII, but keeps brackets, pipe and caret. A special-scheme query
// escapes the apostrophe and a non-special one does not. The fragment escapes space, backtick and
// angle brackets, not braces. Userinfo also escapes '@' and ':', and only the last '@' ends it.
// Existing escapes, even %zz, pass through, and dot segments, including encoded ones, are
// resolved.
TEST(UrlParser, PercentEncodeSets) {
    for (const auto& c : std::initializer_list<UrlCase>{
             {"http://h/p/[x]|^{}`\"<> ä", "http://h/p/[x]|^%7B%7D%60%22%3C%3E%20%C3%A4", "h", "http://h"},
             {"http://h/?ids[]=1&q=a|b&x={1}&y=%zz'", "http://h/?ids[]=1&q=a|b&x={1}&y=%zz%27", "h", "http://h"},
             {"sc://h/?y='", "sc://h/?y='", "h", "null"},
             {"http://h/#a b`<>{}", "http://h/#a%20b%60%3C%3E{}", "h", "http://h"},
             {"http://u s:p@ss:w@h/", "http://u%20s:p%40ss%3Aw@h/", "h", "http://h"},
             {"http://a@b@h/", "http://a%40b@h/", "h", "http://h"},
             {"http://h/a/../b/./c/%2e%2E/d", "http://h/b/d", "h", "http://h"},
         })
        check(c);
}

// Non-special schemes, the lumexa scheme included, get an opaque origin even with a host, so
// origin reads "null". Only about's scheme is lowercased, not its path. File URLs turn a drive
// letter's '|' into ':' and drop a localhost host. A blob URL takes the origin of the URL it
// wraps.
TEST(UrlParser, SchemesTheShellMeets) {
    for (const auto& c : std::initializer_list<UrlCase>{
             {"lumexa://localhost/index.html", "lumexa://localhost/index.html", "localhost", "null"},
             {"about:blank", "about:blank", "", "null"},
             {"About:SrcDoc", "about:SrcDoc", "", "null"},
             {"mailto:team@example.com?subject=a b", "mailto:team@example.com?subject=a%20b", "", "null"},
             {"data:text/plain,a b", "data:text/plain,a b", "", "null"},
             {"javascript:alert(1)", "javascript:alert(1)", "", "null"},
             {"file:///C|/x", "file:///C:/x", "", "null"},
             {"file://localhost/etc/passwd", "file:///etc/passwd", "", "null"},
             {"blob:https://example.com/uuid", "blob:https://example.com/uuid", "", "https://example.com"},
         })
        check(c);
}

// The corners where Node's parser, which the differential test compares with, departs from
// the Standard: here the Standard's answers.
TEST(UrlParser, WhereNodeDeparts) {
    // ".." at the root of a non-special path stays at the root. In a file URL, "u:p" is an
    // ordinary path segment that ".." removes.
    check({"sc://h/..", "sc://h/", "h", "null"});
    check({"file:///u:p/../x", "file:///x", "", "null"});
    // A mailto base has an opaque path, so only a fragment-only reference can resolve against it.
    // A relative path with query and fragment is refused.
    auto mailto = parse_url("mailto:x@y");
    ASSERT_TRUE(mailto);
    check({"a?b#c", nullptr}, &*mailto);
    check({"#f", "mailto:x@y#f", "", "null"}, &*mailto);
}

// Against a base with query and fragment: ".." leaves the directory, a query replaces the base's
// query, and a fragment keeps it. A double backslash starts a new host, "http:rel" with the base's
// own special scheme is read as relative, and the empty reference drops only the fragment.
TEST(UrlParser, RelativeReferences) {
    auto base = parse_url("http://example.com/a/b?c#d");
    ASSERT_TRUE(base);
    for (const auto& c : std::initializer_list<UrlCase>{
             {"../x", "http://example.com/x", "example.com", "http://example.com"},
             {"?q", "http://example.com/a/b?q", "example.com", "http://example.com"},
             {"#f", "http://example.com/a/b?c#f", "example.com", "http://example.com"},
             {"\\\\other\\x", "http://other/x", "other", "http://other"},
             {"http:rel", "http://example.com/a/rel", "example.com", "http://example.com"},
             {"", "http://example.com/a/b?c", "example.com", "http://example.com"},
         })
        check(c, &*base);
}

// The RFC 3986 form has an ASCII host and percent-encodes the brackets in the path. join_url then
// resolves the reference after the base's trailing '/', so "d[1]" stays in the result.
TEST(UrlParser, JoinsKeepTheBasesLastSegmentAndCarryWhatRfc3986Refuses) {
    auto base = parse_absolute_url("https://例子.测试/d[1]/");
    ASSERT_TRUE(base) << base.error();
    EXPECT_EQ(base->buffer(), "https://xn--fsqu00a.xn--0zwm56d/d%5B1%5D/");
    auto joined = join_url(*base, "1.2.3/manifest.json");
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ(joined->buffer(), "https://xn--fsqu00a.xn--0zwm56d/d%5B1%5D/1.2.3/manifest.json");
}

// A base parsed once gives the same addresses as one carried by Boost.URL and read again.
TEST(UrlParser, JoinsOntoAParsedBaseAgreeWithJoinsOntoItsRfc3986Text) {
    // The bases cover a Unicode host, path brackets, an invalid escape with '|' and '^', userinfo
    // with an IPv6 host and port, and a query with fragment. The references are a file, a
    // directory, a nested file, a parent step and an absolute path.
    const char* bases[] = {"https://例子.测试/d[1]/", "https://example.com/dist/", "https://a/%zz|^/",
                           "https://u:p@[::1]:8443/x%5B/", "https://example.com/d?q#f"};
    const char* references[] = {"platform.json", "1.10.0rc2/", "1.10.0rc2/install.sh", "../up", "/root"};
    for (const char* base : bases) {
        auto parsed = parse_url(base);
        ASSERT_TRUE(parsed) << base;
        auto carried = parse_absolute_url(base);
        if (!carried) {
            // Boost.URL carries no fragment: the base is refused for every join, as before.
            EXPECT_EQ(rfc3986_url(*parsed), std::unexpected(carried.error())) << base;
            for (const char* reference : references)
                EXPECT_EQ(join_url(*parsed, reference), std::unexpected(carried.error())) << base << " + " << reference;
            continue;
        }
        // The record's RFC 3986 text must match the carried one exactly before joins are compared.
        EXPECT_EQ(rfc3986_url(*parsed)->buffer(), carried->buffer()) << base;
        for (const char* reference : references) {
            SCOPED_TRACE(fmt::format("{} + {}", base, reference));
            auto from_record = join_url(*parsed, reference);
            auto from_text = join_url(*carried, reference);
            // Ends the test on a failed join before either result is dereferenced.
            ASSERT_TRUE(from_record && from_text);
            EXPECT_EQ(from_record->buffer(), from_text->buffer());
        }
    }
}

// Read no further than the first ":", so that an address the parser refuses is still named.
TEST(UrlScheme, TheTextBeforeTheFirstColon) {
    // The scheme is lowercased and returned even when the rest would be refused, and a leading
    // digit is accepted. A character outside the scheme alphabet before the colon, a colon at the
    // start, or no colon at all gives the empty text.
    const std::pair<const char*, const char*> cases[] = {
        {"HTTPS://example.com/", "https"},
        {"https://exa mple.com/", "https"},
        {"mailto:team@example.com", "mailto"},
        {"web+app.x-1:rest", "web+app.x-1"},
        {"1abc:rest", "1abc"},
        {":rest", ""},
        {"no colon at all", ""},
        {"ht tp://example.com/", ""},
        {"/path:with:colons", ""},
        {"", ""},
    };
    for (const auto& [text, scheme] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(scheme_of(text), scheme);
    }
}

TEST(UrlOrigin, FromTheParser) {
    // url_origin returns the tuple origin with the host normalized, or nothing when the origin is
    // opaque, as for file and about. The port is present even when it is the scheme's default, as
    // 443 for https.
    EXPECT_EQ(url_origin(std::string_view("http://0x7f.1:8123/?x={1}")), (Origin{"http", "127.0.0.1", 8123}));
    EXPECT_EQ(url_origin(std::string_view("https://EXAMPLE.com:443/")), (Origin{"https", "example.com", 443}));
    EXPECT_EQ(url_origin(std::string_view("file:///etc/passwd")), std::nullopt);
    EXPECT_EQ(url_origin(std::string_view("about:blank")), std::nullopt);
}

}  // namespace
}  // namespace lumexa
