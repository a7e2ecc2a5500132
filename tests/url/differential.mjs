// The shell's URL parser against Node's URL (a WHATWG implementation): a corpus made from a
// fixed seed, plus hand-picked hard cases, is given to both; href, origin, host and port
// must agree, or both must refuse the address.
//
//   node differential.mjs <url_probe program>
import { spawnSync } from "node:child_process";

const probe = process.argv[2];
if (!probe) {
  console.error("usage: differential.mjs <url_probe>");
  process.exit(2);
}

// mulberry32: small, and the same corpus on every machine.
function generator(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const random = generator(0x5eed1);
const pick = (list) => list[Math.floor(random() * list.length)];
const chance = (p) => random() < p;

const schemes = ["http", "https", "ws", "wss", "ftp", "file", "HTTP", "HtTpS", "WSS", "lumexa", "sc", "git+ssh"];
const separators = ["://", "://", "://", ":", ":/", ":///", ":\\\\", ":\\/", ":/\\", "://///"];
const userinfos = ["", "", "", "", "user@", "u:p@", "u:p:q@", "@", "a@b@", "us er@", "u%40x@", "ü:ß@", "u[]|^@", ":@", "u:@"];
const hosts = [
  "example.com", "EXAMPLE.com", "sub.example.co.uk", "localhost", "LocalHost", "a", "x-y.z",
  "127.0.0.1", "127.1", "0x7f.0.0.1", "0x7F.1", "0177.0.0.1", "2130706433", "127.0.0.1.", "1.2.3", "1.2.3.4.5",
  "256.0.0.1", "0x100000000", "1.256", "1.65536", "09.1.1.1", "0x", "0x.0x", "1..2", "4294967295", "4294967296",
  "0", "00", "0.0.0.0", "08", "0xffffffff", "1.2.3.4.", "1.2.3.4..", "foo.09", "foo.0x4", "1.2.3.09",
  "[::1]", "[::]", "[1:2:3:4:5:6:7:8]", "[::ffff:127.0.0.1]", "[1::2:0:0:3:0]", "[0:0:0:0:0:0:0:1]", "[FEDC:BA98::]",
  "[::1.2.3.4]", "[1:2::3:4:5:6:7:8]", "[::1", "[g::1]", "[1:2:3:4:5:6:7:8:9]", "[::1.2.3]", "[::1.2.3.256]",
  "[1::2::3]", "[:1]", "[1:]", "[0:0::0:0:0:0:0]", "[::0:0:1]", "[1:0:0:0:1:0:0:0]",
  "münchen.de", "bücher.example", "例子.测试", "пример.рф", "ÄÖÜ.de", "ｅｘａｍｐｌｅ.com", "faß.de",
  "παράδειγμα.δοκιμή", "日本語。jp", "xn--mnchen-3ya.de", "XN--MNCHEN-3YA.DE", "xn--a", "xn--mnchen.de",
  "%65xample.com", "%E4%BE%8B.com", "ex%2Fample.com", "ex ample.com", "exa<mple.com", "a^b.com", "a|b.com",
  "", "%zz.com", "ex_ample.com", "a..b", ".", "..", "ex%00ample", "０x７f.0.0.1", "a.b.c.d.e.f", "ex$ample.com",
  "{x}.com", "a`b.com", "ex\u00adample.com", "a\u200bb.com",
];
const ports = ["", "", "", "", ":", ":80", ":443", ":21", ":8080", ":0", ":65535", ":65536", ":08080", ":x", ":12a",
  ":99999999999", ":00000000000080", ":8123"];
const paths = ["", "", "/", "/a/b", "/p/[x]", "/a|b", "/{x}", "/%zz", "/a b", "/a/../b", "/a/./b", "/%2e%2E/x",
  "/.%2e/", "\\a\\b", "/ä", "/a`b", "/a\"b", "/a^b", "/a<b>", "/c:/x", "/C|/x", "//x", "/a/..", "/a/.", "/..",
  "/./././", "/a%2fb", "/%41", "/€", "/a;b=c", "/@:!$&'()*+,;=", "/~_-.", "/a\u0001b", "/\u007f"];
const queries = ["", "", "", "?", "?ids[]=1", "?q=a|b", "?x={1}", "?y=%zz", "?a b", "?'x'", "?ä", "?a=1&b=2",
  "?\"<>`", "?a\\b", "?%41", "?q=€", "?a?b", "?\u0001"];
const fragments = ["", "", "", "#", "#f", "#a b", "#`x`", "#ä", "#<>", "#%zz", "#a#b", "#{}|[]^", "#\"", "#\u0002"];
const opaque = [
  "about:blank", "about:srcdoc", "About:Blank", "mailto:team@example.com", "mailto:a@b.c?subject=x y",
  "mailto:A@B.C#x", "data:text/plain,a b", "data:text/html,<b>hi</b>", "data:,", "javascript:alert(1)",
  "javascript:void(0)", "JavaScript:alert('x y')", "mailto:?to=a@b", "data:text/plain;base64,aGk=",
  "blob:https://example.com/uuid", "blob:http://127.0.0.1:8123/x", "blob:lumexa://localhost/x", "blob:junk",
  "lumexa://localhost/index.html", "lumexa://localhost/app.js?x=1#y", "lumexa:///x", "lumexa:x", "sc:\\../",
];
const noise = [" ", "\t", "\n", "\r", "\u0001", "\u001f", "  \t", "\u0000"];

function inject(text) {
  if (chance(0.15)) text = pick(noise) + text;
  if (chance(0.15)) text = text + pick(noise);
  if (chance(0.1)) {
    const at = Math.floor(random() * (text.length + 1));
    text = text.slice(0, at) + pick(["\t", "\n", "\r"]) + text.slice(at);
  }
  return text;
}

const cases = [];
for (let i = 0; i < 6000; i++) {
  if (chance(0.08)) {
    let tail = pick(opaque);
    if (chance(0.3)) tail += pick(queries) + pick(fragments);
    cases.push({ input: inject(tail) });
    continue;
  }
  const text = pick(schemes) + pick(separators) + pick(userinfos) + pick(hosts) + pick(ports) + pick(paths) +
    pick(queries) + pick(fragments);
  cases.push({ input: inject(text) });
}

// Relative references against bases of several kinds.
const bases = ["http://example.com/a/b?c#d", "https://u:p@h.test:8443/dir/file", "file:///C:/a/b", "file://host/x/y",
  "lumexa://localhost/index.html", "mailto:x@y", "http://127.0.0.1:8123/chat/1", "sc://h/a/b"];
const references = ["", "../x", "./y", "?q", "#f", "//other/x", "\\\\other\\x", "/abs", "x:y", "..", "/..",
  "http:rel", "https:rel", "file:rel", "\\x", "C|/z", "/d:/x", "?ids[]=1", "p/[x]", " \t/trim ", "//", "///",
  "http://[::1]:80/", "%2e%2e/x", "#", "?", "http:", "https://", "a?b#c"];
for (const base of bases) for (const ref of references) cases.push({ input: ref, base });

// The addresses the shell itself meets, and the Standard's harder corners.
const hard = [
  "http://127.0.0.1:8123/p/[x]", "http://127.0.0.1:8123/?ids[]=1", "http://127.0.0.1:8123/?q=a|b",
  "http://127.0.0.1:8123/?x={1}", "http://127.0.0.1:8123/?y=%zz", "https://a.example/x|y", " https://example.com/d/",
  "https:example.com/d/", "https://例子.测试/d/", "https://example.com:443/d/", "HTTPS://Example.COM:0443/D/",
  "http://127.1:8765", "http://0x7f.0.0.1:8765", "http://127.0.0.1.:8765", "http://0177.0.0.1:8765",
  "http://2130706433:8765", "http://127.0.0.1:080", "http://[::1]:8765", "http:///127.0.0.1:8765",
  "http://127.0.0.1:8765/ is up", "http://127.0.0.1:8765 (ready)", "http:// 127.0.0.1:8765",
  "\u0000\u001f http://example.com/ \u0001", "ht\ttp://exa\nmple.com/pa\rth", "http:\\\\example.com\\a\\b",
  "http://user:pass@example.com:8080/p?q#f", "http://@example.com", "http://a:b@", "http://:@example.com",
  "http://example.com:65536", "http://example.com:-1", "http://[1:2:3:4:5:6:7:8]:0/", "file:///C|/x",
  "file://localhost/etc/passwd", "file:etc/passwd", "file:\\\\server\\share", "file:///./x/../y",
  "non-special://host/a/../b", "non-special://[1:2::3]:80/", "non-special://ho st/", "non-special:/.//p",
  "http://example.com/a%2e%2E/b", "http://ex%41mple.com/", "http://example.com./", "http://example..com/",
  "http://0x100000000/", "http://255.255.255.255/", "http://255.255.255.256/", "http://1.2.3.4.5/",
  "http://[::ffff:192.168.0.1]/", "http://[0:0:0:0:0:ffff:c0a8:1]/", "http://[1:0:0:2::3:0]/", "ws://h:80/",
  "wss://h:443/", "ftp://h:21/", "ws://h:443/", "http://münchen.de/", "http://xn--mnchen-3ya.de/",
];
for (const h of hard) cases.push({ input: h });

// Host classes where IDNA2008's strict rules and the Standard's UTS #46 options part ways,
// each in a special scheme (through IDNA), a non-special one (an opaque host) and file.
const label63 = "a".repeat(63);
const hostClasses = {
  "symbols and emoji": ["☃.example", "i❤.example", "💩.la", "⌘.ws", "a☕b.example", "✓", "🏳️‍🌈.example",
    "ẞ.example", "faẞ.de", "ß.example", "ς.example", "xn--zca.example", "♥.xn--n3h"],
  "leading and trailing hyphens": ["-a.example", "a-.example", "-.example", "-a-.example", "-a.bücher.example",
    "bücher-.example", "-ü.example", "ü-.example", "-", "xn----eha.example", "xn----dha.example"],
  "'--' in positions 3 and 4": ["ab--c.example", "ab--c.bücher.example", "üb--c.example", "a---ü.example",
    "xn--a--b-.example", "XN--A--B-.example", "ab--.ü"],
  "xn-- labels that decode to invalid text": ["xn--n3h.example", "xn--wca.example", "xn--1ug.example",
    "xn--mi7c.example", "xn--a.b-.example", "xn--a-wbb.example", "xn--a-0hc.example", "xn--abc-.example",
    "xn--Ab-.example", "xn--ab-j1t.example", "xn--xn---3ra.example", "xn--kba.example", "xn--fa.example",
    "xn--.example", "xn--a.example", "xn--zz-zzzzzzzzzzz.example", "xn--1-ymc2p.example", "xn--ls8h.la",
    "xn--ab-1ca.example", "xn--99999999.example"],
  "long labels": [label63 + ".example", label63 + "a.example", "a".repeat(300) + ".example",
    "ü" + label63 + ".example", "ü".repeat(70) + ".example", (label63 + ".").repeat(4) + "example",
    (label63 + ".").repeat(4) + "ü", ("ü" + label63.slice(1) + ".").repeat(5) + "de", "a.".repeat(130) + "ü"],
  "joiners": ["a\u200cb.example", "a\u200db.example", "\u200c.example", "\u200d.example", "क्\u200dष.example",
    "क्\u200cष.example", "ب\u200cب.example", "ب\u200dب.example", "a\u200c", "%E2%80%8C.example"],
  "bidi labels": ["אב.example", "aא.example", "א1.example", "1א.example", "אa.example", "ا١٢.example",
    "ا1٢.example", "example.אב", "1.אב", "a.אב", "א.ü", "א\u0301.example", "\u0301.example", "\u0301a.example",
    "ب-.example", "א-ב.example", "%D7%90a.example"],
  "full-width dots": ["example。com", "example．com", "example｡com", "a。b。c", "ex。", "。example", "ü。de",
    "１２７。０。０。１", "127．0．0．1", "example%E3%80%82com", "ex％2Eample.com", "ex／ample.com"],
  "NUL and other controls": ["example.com%00ü.attacker.net", "ex%00ample.com", "127.0.0.1%00ü", "ü%00",
    "%00", "%01ü", "ü%1f.example", "ü%7f.example", "a%7f.example", "ü\u0085.example", "%C2%85.example",
    "ü%C2%A0.example", "a\u00a0b.example", "%E3%80%80.example", "ü%09.example", "ü%20.example", "ü%25.example",
    "a\u0000b.example", "ü\u0000.example", "ü\u0001.example", "ü\u007f.example", "ü\u00ad.example",
    "a\u00adb.example", "\u00ad", "a\u200bb.example", "ü%EF%BF%BD.example", "ü%FF.example", "\ufeffa.example"],
};
const hostClassOf = new Map();
const hostOf = new Map();
for (const [name, list] of Object.entries(hostClasses))
  for (const host of list)
    for (const shape of ["http://H/", "https://H:8443/p?q", "ws://u@H/", "sc://H/x", "file://H/x"]) {
      const input = shape.replace("H", host);
      const c = { input };
      hostClassOf.set(cases.length, name);
      hostOf.set(c, host);
      cases.push(c);
    }

const run = spawnSync(probe, [], {
  input: cases.map((c) => JSON.stringify(c)).join("\n") + "\n",
  encoding: "utf8",
  maxBuffer: 256 * 1024 * 1024,
});
if (run.status !== 0) {
  console.error(`the probe failed: status ${run.status} ${run.stderr}`);
  process.exit(1);
}
const answers = run.stdout.split("\n");
answers.pop();
if (answers.length !== cases.length) {
  console.error(`the probe answered ${answers.length} of ${cases.length} addresses`);
  process.exit(1);
}

function browser(c) {
  try {
    const u = c.base === undefined ? new URL(c.input) : new URL(c.input, c.base);
    return { href: u.href, origin: u.origin, host: u.host, port: u.port };
  } catch {
    return { failure: true };
  }
}

// Where Node's parser (Ada) departs from the Standard, found by this test. Each is accepted
// only in its exact shape, so that any other difference still fails:
// - a non-special URL whose path is only a ".." after the host: the Standard leaves the
//   path "/" ("sc://h/.."), Node leaves none, though "sc://h/a/.." gives "/" in both;
// - a file URL whose first path segment holds a ":" and is followed by "..": the Standard
//   removes the segment like any other, Node keeps it;
// - a relative reference that is not a lone fragment, against a base with an opaque path
//   ("mailto:x@y"): the Standard refuses it, Node sometimes joins it.
// - hosts that UTS #46 refuses and Node's IDNA lets through, listed below by host: Node
//   applies no CheckBidi (an LTR label with an RTL letter, a label that starts with a digit
//   in a name with RTL labels), and it keeps "xn--" labels that decode to ASCII alone,
//   which UTS #46 refuses since they never come out of ToASCII, and those that decode to a
//   label beginning with "xn--", which UTS #46 refuses when CheckHyphens is off.
const nodeIdnaMisses = new Map([
  ["aא.example", "CheckBidi"], ["1א.example", "CheckBidi"], ["1.אב", "CheckBidi"],
  ["xn--a-0hc.example", "CheckBidi"], ["xn--abc-.example", "ASCII-only xn--"],
  ["xn--Ab-.example", "ASCII-only xn--"], ["xn--a--b-.example", "ASCII-only xn--"],
  ["XN--A--B-.example", "ASCII-only xn--"], ["xn--xn---3ra.example", "decodes to xn--"],
]);
function knownDeparture(c, ours, theirs) {
  const same = (a, b) => ["origin", "host", "port"].every((k) => a[k] === b[k]);
  const miss = nodeIdnaMisses.get(hostOf.get(c));
  if (miss && ours.failure && ours.reason === "domain-to-ASCII" && !theirs.failure) return `Node's IDNA: ${miss}`;
  if (ours.failure || theirs.failure) {
    const base = c.base === undefined ? null : (() => { try { return new URL(c.base); } catch { return null; } })();
    if (ours.failure && base && /^[a-z][a-z0-9+.-]*:[^/]/i.test(base.href) && !c.input.trim().startsWith("#"))
      return "opaque base";
    return null;
  }
  if (!same(ours, theirs)) return null;
  if (theirs.href.replace(/^([a-z][a-z0-9+.-]*:\/\/[^/?#]*)/i, "$1/") === ours.href && theirs.origin === "null")
    return "non-special '..'";
  if (theirs.href.replace(/^file:\/\/([^/?#]*)\/[^/?#]*:[^/?#]*(?=\/)/, "file://$1") === ours.href)
    return "file segment with ':'";
  return null;
}

let differences = 0;
let refused = 0;
const classCounts = {};
const departures = {};
for (let i = 0; i < cases.length; i++) {
  const ours = JSON.parse(answers[i]);
  const theirs = browser(cases[i]);
  if (theirs.failure) refused++;
  const same = theirs.failure
    ? ours.failure === true
    : !ours.failure && ["href", "origin", "host", "port"].every((k) => ours[k] === theirs[k]);
  const departure = same ? null : knownDeparture(cases[i], ours, theirs);
  if (departure) departures[departure] = (departures[departure] ?? 0) + 1;
  const hostClass = hostClassOf.get(i);
  if (hostClass) {
    const count = (classCounts[hostClass] ??= { addresses: 0, differ: 0 });
    count.addresses++;
    if (!same && !departure) count.differ++;
  }
  if (!same && !departure) {
    differences++;
    if (differences <= 40)
      console.log(`differs: ${JSON.stringify(cases[i])}\n  ours:  ${JSON.stringify(ours)}\n  node:  ${JSON.stringify(theirs)}`);
  }
}
console.log(`${cases.length} addresses, ${refused} refused by Node, ${differences} differ; ` +
  `Node's known departures from the Standard: ${JSON.stringify(departures)}`);
for (const [name, count] of Object.entries(classCounts))
  console.log(`  hosts with ${name}: ${count.addresses} addresses, ${count.differ} differ`);
process.exit(differences === 0 ? 0 : 1);
