// The real splash files in headless Chromium, served with the shell's content
// security policy, talking to a stand-in for the shell's page bridge.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  LOAD_TIME,
  eventually,
  launchBrowser,
  openSplash,
  screenshotPath,
  startServer,
} from "./support/harness.mjs";

const FAILURE_TEXT = "桌面 App 出错了：退出再打开试试";

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// Opens a page, runs the body and then checks the page stayed free of CSP
// violations and unexpected console errors. A failing body closes the page without
// letting those checks hide its own error.
async function withSplash(options, body, expectations = {}) {
  const splash = await openSplash(browser, server, options);
  try {
    await body(splash);
  } catch (error) {
    await splash.context.close().catch(() => {});
    throw error;
  }
  await splash.finish(expectations);
}

function snapshot({ startedAt = LOAD_TIME, status = "正在打开", rows = [], problem = null } = {}) {
  return { kind: "snapshot", startedAt, status, rows, problem };
}

const row = (mark, label, note = "") => ({ mark, label, note });
const problemOf = (text, retry = true, webview2 = false) => ({ text, retry, webview2 });

// Calls after the one "attach" that every load makes.
async function commandCalls(splash) {
  const calls = await splash.calls();
  assert.equal(calls[0]?.command, "attach");
  return calls.slice(1);
}

// The platform fonts Chromium used to draw the text of one element.
async function renderedFontFamilies(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    const { root } = await cdp.send("DOM.getDocument");
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
    const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
    return fonts.map((font) => font.familyName);
  } finally {
    await cdp.detach();
  }
}

describe("page at load", () => {
  test("shows the initial state and attaches once with a channel", async () => {
    await withSplash({}, async (splash) => {
      assert.deepEqual(await splash.state(), {
        status: "正在打开",
        elapsed: "已用 0:00",
        rows: [],
        problemShown: false,
        problemText: "",
        buttons: [],
      });
      const calls = await splash.calls();
      assert.equal(calls.length, 1);
      assert.equal(calls[0].command, "attach");
      assert.deepEqual(Object.keys(calls[0].args), ["onEvent"]);
      assert.equal(calls[0].onEventIsChannel, true);
    });
  });

  test("has the document structure, texts and accessible names", async () => {
    await withSplash({}, async (splash) => {
      const { page } = splash;
      const doc = await page.evaluate(() => {
        const describeEl = (el) =>
          [el.localName, el.id && `#${el.id}`, ...[...el.classList].map((c) => `.${c}`)].join("");
        const byId = (id) => document.getElementById(id);
        const script = document.querySelector("script");
        const viewport = document.querySelector('meta[name="viewport"]');
        const logo = document.querySelector(".splash > .logo");
        return {
          lang: document.documentElement.lang,
          charset: document.characterSet,
          title: document.title,
          viewport: viewport?.content.replace(/\s+/g, ""),
          scripts: [...document.scripts].map((s) => [s.type, s.getAttribute("src")]),
          scriptInHead: script.parentElement === document.head,
          stylesheets: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute("href")),
          body: [...document.body.children].map(describeEl),
          container: [...document.querySelector(".splash").children].map(describeEl),
          statusLine: [...document.querySelector("p.status").children].map(describeEl),
          problem: [...byId("problem").children].map(describeEl),
          actions: [...document.querySelector("#problem > .actions").children].map(describeEl),
          buttonTexts: [...document.querySelectorAll(".actions button")].map((b) => b.textContent),
          logo: {
            viewBox: logo.getAttribute("viewBox"),
            ariaHidden: logo.getAttribute("aria-hidden"),
            shapes: [...logo.children].map((s) => s.getAttribute("class")),
          },
          wordmark: [...document.querySelector("h1.wordmark").children].map((s) => [
            s.className,
            s.textContent,
            s.getAttribute("aria-hidden"),
          ]),
          live: {
            status: [byId("status").getAttribute("role"), byId("status").getAttribute("aria-live")],
            rows: [byId("rows").getAttribute("aria-live"), byId("rows").getAttribute("aria-relevant")],
            elapsedHidden: byId("elapsed").getAttribute("aria-hidden"),
            problemTextRole: byId("problem-text").getAttribute("role"),
          },
        };
      });
      assert.deepEqual(doc, {
        lang: "zh-CN",
        charset: "UTF-8",
        title: "LUMEXA",
        viewport: "width=device-width,initial-scale=1",
        scripts: [["module", "splash.js"]],
        scriptInHead: true,
        stylesheets: ["splash.css"],
        body: ["div.splash"],
        container: ["svg.logo", "h1.wordmark", "p.status", "ul#rows.rows", "section#problem.problem"],
        statusLine: ["span#status", "span#elapsed.elapsed"],
        problem: ["p#problem-text.problem-text", "div.actions"],
        actions: ["button#retry.primary", "button#webview2.primary", "button#open-log"],
        buttonTexts: ["重试", "下载 WebView2", "打开日志"],
        logo: { viewBox: "0 0 64 64", ariaHidden: "true", shapes: ["a", "b", "c"] },
        wordmark: [
          ["", "LUME", "true"],
          ["accent", "XA", "true"],
        ],
        live: {
          status: ["status", "polite"],
          rows: ["polite", "additions"],
          elapsedHidden: "true",
          problemTextRole: "alert",
        },
      });

      // The names assistive technology gets, as Chromium computes them.
      assert.equal(await page.getByRole("heading", { level: 1, name: "LUMEXA", exact: true }).count(), 1);
      assert.equal(await page.getByRole("status").getAttribute("id"), "status");
      assert.equal(await page.getByRole("list", { name: "进度", exact: true }).getAttribute("id"), "rows");
      assert.equal(await page.getByRole("img").count(), 0, "the brand mark is hidden from assistive technology");
    });
  });

  test("defines no globals of its own", async () => {
    await withSplash({}, async (splash) => {
      const added = await splash.page.evaluate(() => {
        const before = new Set(window.__standIn.globalsBeforeScripts);
        // Playwright's fake clock installs itself after the stand-in.
        before.add("__pwClock");
        return Object.getOwnPropertyNames(window).filter((name) => !before.has(name));
      });
      assert.deepEqual(added, []);
    });
  });

  test("runs under the served CSP, which really is in force", async () => {
    await withSplash(
      {},
      async (splash) => {
        // A page that tripped the policy itself would be caught by the violation check
        // in every other test; here we make sure that check can fire at all.
        const effects = await splash.page.evaluate(() => {
          const script = document.createElement("script");
          script.textContent = "window.__inlineRan = true;";
          document.body.append(script);
          const styled = document.createElement("div");
          styled.setAttribute("style", "width: 123px");
          document.body.append(styled);
          return { inlineRan: window.__inlineRan === true, width: styled.getBoundingClientRect().width };
        });
        assert.equal(effects.inlineRan, false);
        assert.notEqual(effects.width, 123);
        await eventually(async () => (await splash.page.evaluate(() => window.__standIn.violations)).length, 2);
      },
      {
        expectedViolations: [/^script-src-elem inline$/, /^style-src-attr inline$/],
        expectedConsoleErrors: [/inline script.*Content Security Policy/, /inline style.*Content Security Policy/],
      },
    );
  });
});

describe("messages from the shell", () => {
  test("a snapshot sets status and rows, restarts the clock and hides the box", async () => {
    await withSplash({}, async (splash) => {
      await splash.push(snapshot({ problem: problemOf("服务停了：点重试") }));
      assert.equal((await splash.state()).problemShown, true);

      const now = await splash.now();
      await splash.push(
        snapshot({
          startedAt: now - 3000,
          status: "查新版本",
          rows: [row("✓", "uv", "0.5.1"), row("…", "Python", "")],
        }),
      );
      assert.deepEqual(await splash.state(), {
        status: "查新版本",
        elapsed: "已用 0:03",
        rows: [
          { mark: "✓", markClass: "mark m-ok", label: "uv", note: "0.5.1" },
          { mark: "…", markClass: "mark m-busy", label: "Python", note: "" },
        ],
        problemShown: false,
        problemText: "服务停了：点重试",
        buttons: [],
      });
      await splash.page.clock.runFor(2000);
      assert.equal((await splash.state()).elapsed, "已用 0:05");
    });
  });

  test("a status message changes only the status line", async () => {
    await withSplash({}, async (splash) => {
      await splash.push(snapshot({ rows: [row("✓", "uv", "0.5.1")] }));
      const before = await splash.state();
      await splash.push({ kind: "status", text: "准备 Git、Claude Code 与 Codex" });
      assert.deepEqual(await splash.state(), { ...before, status: "准备 Git、Claude Code 与 Codex" });
    });
  });

  test("row messages append new labels and rewrite known ones in place", async () => {
    await withSplash({}, async (splash) => {
      await splash.push(snapshot({ rows: [row("…", "uv", "下载中")] }));
      const steps = [
        {
          why: "a new label goes to the end",
          push: row("…", "Python", "3.12"),
          rows: [
            ["…", "uv", "下载中"],
            ["…", "Python", "3.12"],
          ],
        },
        {
          why: "a known label keeps its place",
          push: row("✓", "uv", "0.5.1"),
          rows: [
            ["✓", "uv", "0.5.1"],
            ["…", "Python", "3.12"],
          ],
        },
        {
          why: "labels differing in case are different rows",
          push: row("!", "UV", "慢"),
          rows: [
            ["✓", "uv", "0.5.1"],
            ["…", "Python", "3.12"],
            ["!", "UV", "慢"],
          ],
        },
        {
          why: "a rewritten note may become empty",
          push: row("✓", "Python", ""),
          rows: [
            ["✓", "uv", "0.5.1"],
            ["✓", "Python", ""],
            ["!", "UV", "慢"],
          ],
        },
      ];
      for (const step of steps) {
        await splash.push({ kind: "row", row: step.push });
        const rows = (await splash.state()).rows.map((r) => [r.mark, r.label, r.note]);
        assert.deepEqual(rows, step.rows, step.why);
      }
    });
  });

  test("a snapshot clears every row before adding its own", async () => {
    await withSplash({}, async (splash) => {
      await splash.push(snapshot({ rows: [row("✓", "A", "1"), row("✓", "B", "2"), row("✓", "C", "3")] }));
      // Labels that come back start over in the snapshot's order, not in their old places.
      await splash.push(snapshot({ rows: [row("…", "C", "again"), row("…", "A", "")] }));
      assert.deepEqual(
        (await splash.state()).rows.map((r) => [r.label, r.note]),
        [
          ["C", "again"],
          ["A", ""],
        ],
      );
      // The row map was cleared too: a row for a label that did not come back is new.
      await splash.push({ kind: "row", row: row("✓", "B", "new") });
      assert.deepEqual(
        (await splash.state()).rows.map((r) => r.label),
        ["C", "A", "B"],
      );
      await splash.push(snapshot());
      assert.deepEqual((await splash.state()).rows, []);
    });
  });

  test("marks get their colour class, others none", async () => {
    const cases = [
      ["✓", "mark m-ok"],
      ["✗", "mark m-bad"],
      ["!", "mark m-wait"],
      ["…", "mark m-busy"],
      ["↓", "mark m-busy"],
      ["?", "mark"],
      ["...", "mark"],
      ["✓✓", "mark"],
      ["", "mark"],
    ];
    await withSplash({}, async (splash) => {
      for (const [i, [mark]] of cases.entries()) {
        await splash.push({ kind: "row", row: row(mark, `row ${i}`) });
      }
      assert.deepEqual(
        (await splash.state()).rows.map((r) => [r.mark, r.markClass]),
        cases,
      );
      // A rewritten row loses its earlier colour.
      await splash.push({ kind: "row", row: row("?", "row 0") });
      assert.equal((await splash.state()).rows[0].markClass, "mark");
    });
  });

  test("a message of another kind is ignored", async () => {
    await withSplash({}, async (splash) => {
      await splash.push(snapshot({ status: "正在启动", rows: [row("✓", "uv")] }));
      const before = await splash.state();
      await splash.push({ kind: "reset", status: "x", rows: [], problem: problemOf("x") });
      await splash.push({ status: "no kind at all" });
      assert.deepEqual(await splash.state(), before);
    });
  });

  test("texts from the shell are shown literally, never as markup", async () => {
    const nasty = (what) => `<b>${what}</b> & <img src="x" onerror="window.__injected=1"> "quoted" 'single'\nnext line`;
    await withSplash({}, async (splash) => {
      await splash.push(
        snapshot({
          status: nasty("status"),
          rows: [{ mark: "<i>", label: nasty("label"), note: nasty("note") }],
        }),
      );
      await splash.push({ kind: "status", text: nasty("status2") });
      await splash.push({ kind: "problem", problem: problemOf(nasty("problem")) });
      const state = await splash.state();
      assert.equal(state.status, nasty("status2"));
      assert.deepEqual(state.rows, [
        { mark: "<i>", markClass: "mark", label: nasty("label"), note: nasty("note") },
      ]);
      assert.equal(state.problemText, nasty("problem"));
      const injected = await splash.page.evaluate(() => ({
        elements: document.querySelectorAll(".splash b, .splash i, .splash img").length,
        ran: window.__injected,
      }));
      assert.deepEqual(injected, { elements: 0, ran: undefined });
    });
  });
});

describe("problem box", () => {
  test("shows the text and the buttons its flags ask for, and stops the clock", async () => {
    // Applied one after another on one page, so each flag is also switched back.
    const cases = [
      { retry: true, webview2: false, buttons: ["retry", "open-log"] },
      { retry: false, webview2: false, buttons: ["open-log"] },
      { retry: false, webview2: true, buttons: ["webview2", "open-log"] },
      { retry: true, webview2: true, buttons: ["retry", "webview2", "open-log"] },
      { retry: true, webview2: false, buttons: ["retry", "open-log"] },
    ];
    await withSplash({}, async (splash) => {
      const now = await splash.now();
      await splash.push(snapshot({ startedAt: now - 4000, rows: [row("✗", "服务")] }));
      for (const [i, c] of cases.entries()) {
        const text = `第 ${i} 个问题`;
        await splash.push({ kind: "problem", problem: problemOf(text, c.retry, c.webview2) });
        const state = await splash.state();
        assert.deepEqual(
          { shown: state.problemShown, text: state.problemText, buttons: state.buttons },
          { shown: true, text, buttons: c.buttons },
          JSON.stringify(c),
        );
      }
      await splash.page.clock.runFor(10_000);
      const state = await splash.state();
      assert.equal(state.elapsed, "已用 0:04", "the clock stopped when the first problem came");
      assert.deepEqual(state.rows.map((r) => r.label), ["服务"], "a problem leaves the rows alone");
      assert.equal(state.status, "正在打开");
    });
  });

  test("a snapshot with a problem shows the box at once and stops the clock", async () => {
    await withSplash({}, async (splash) => {
      await splash.page.clock.runFor(20_000);
      const now = await splash.now();
      await splash.push(snapshot({ startedAt: now - 5000, status: "服务停了", problem: problemOf("服务停了：点重试") }));
      const state = await splash.state();
      assert.equal(state.problemShown, true);
      assert.equal(state.problemText, "服务停了：点重试");
      assert.deepEqual(state.buttons, ["retry", "open-log"]);
      assert.equal(state.elapsed, "已用 0:05");
      await splash.page.clock.runFor(10_000);
      assert.equal((await splash.state()).elapsed, "已用 0:05");
    });
  });

  test("a problem message without a problem hides the box and leaves the clock as it was", async () => {
    await withSplash({}, async (splash) => {
      // Stopped stays stopped.
      await splash.push(snapshot({ problem: problemOf("装平台失败") }));
      await splash.page.clock.runFor(3000);
      await splash.push({ kind: "problem", problem: null });
      let state = await splash.state();
      assert.equal(state.problemShown, false);
      assert.deepEqual(state.buttons, []);
      await splash.page.clock.runFor(5000);
      assert.equal((await splash.state()).elapsed, "已用 0:00");

      // Only a snapshot without a problem starts it again.
      const now = await splash.now();
      await splash.push(snapshot({ startedAt: now }));
      await splash.page.clock.runFor(2000);
      assert.equal((await splash.state()).elapsed, "已用 0:02");

      // Running stays running.
      await splash.push({ kind: "problem", problem: null });
      await splash.page.clock.runFor(2000);
      state = await splash.state();
      assert.equal(state.elapsed, "已用 0:04");
      assert.equal(state.problemShown, false);
    });
  });
});

describe("clock", () => {
  test("shows whole minutes and two-digit seconds since the attempt's start", async () => {
    const cases = [
      { ago: 7_000, text: "已用 0:07" },
      { ago: 7_999, text: "已用 0:07" },
      { ago: 59_000, text: "已用 0:59" },
      { ago: 60_000, text: "已用 1:00" },
      { ago: 750_000, text: "已用 12:30" },
      { ago: 4_500_000, text: "已用 75:00" },
      { ago: 0, text: "已用 0:00" },
      { ago: -30_000, text: "已用 0:00", why: "a start in the future" },
    ];
    await withSplash({}, async (splash) => {
      const now = await splash.now();
      for (const c of cases) {
        await splash.push(snapshot({ startedAt: now - c.ago }));
        assert.equal((await splash.state()).elapsed, c.text, c.why ?? `${c.ago} ms ago`);
      }
    });
  });

  test("counts every second from the page's load until a snapshot names a start", async () => {
    await withSplash({}, async (splash) => {
      const readings = [];
      for (const step of [1000, 1000, 63_000]) {
        await splash.page.clock.runFor(step);
        readings.push((await splash.state()).elapsed);
      }
      assert.deepEqual(readings, ["已用 0:01", "已用 0:02", "已用 1:05"]);
    });
  });

  test("a start in the future stays at 0:00 until it is reached", async () => {
    await withSplash({}, async (splash) => {
      const now = await splash.now();
      await splash.push(snapshot({ startedAt: now + 30_000 }));
      const readings = [];
      for (const step of [0, 29_000, 2000]) {
        await splash.page.clock.runFor(step);
        readings.push((await splash.state()).elapsed);
      }
      assert.deepEqual(readings, ["已用 0:00", "已用 0:00", "已用 0:01"]);
    });
  });
});

describe("failure path", () => {
  const cases = [
    { why: "the bridge is missing", bridge: { missing: true }, console: /bridge/i },
    { why: "attach is refused with an Error", bridge: { refuse: { attach: "error" } }, console: /stand-in refused attach/ },
    { why: "attach is refused with a string", bridge: { refuse: { attach: "string" } }, console: /stand-in refused attach/ },
    { why: "invoke throws at once", bridge: { refuse: { attach: "throw" } }, console: /stand-in threw on attach/ },
  ];
  for (const c of cases) {
    test(`shows the fixed text and stops the clock when ${c.why}`, async () => {
      await withSplash(
        { bridge: c.bridge },
        async (splash) => {
          await eventually(async () => (await splash.state()).problemShown, true);
          await splash.page.clock.runFor(5000);
          assert.deepEqual(await splash.state(), {
            status: "正在打开",
            elapsed: "已用 0:00",
            rows: [],
            problemShown: true,
            problemText: FAILURE_TEXT,
            buttons: ["open-log"],
          });
          if (!c.bridge.missing) {
            // The log button stays usable.
            await splash.page.click("#open-log");
            await eventually(async () => (await commandCalls(splash)).map((call) => call.command), ["open_log"]);
          }
        },
        { expectedConsoleErrors: [c.console] },
      );
    });
  }
});

describe("buttons", () => {
  const buttons = [
    { id: "retry", command: "retry" },
    { id: "open-log", command: "open_log" },
    { id: "webview2", command: "open_webview2_download" },
  ];

  test("each invokes its command with no arguments", async () => {
    await withSplash({}, async (splash) => {
      await splash.push(snapshot({ problem: problemOf("出错了", true, true) }));
      for (const b of buttons) {
        await splash.page.click(`#${b.id}`);
      }
      const calls = await commandCalls(splash);
      assert.deepEqual(
        calls.map((call) => call.command),
        buttons.map((b) => b.command),
      );
      for (const call of calls) {
        const noArguments = call.args === "<none>" || (call.args !== null && Object.keys(call.args).length === 0);
        assert.ok(noArguments, `${call.command} was sent ${JSON.stringify(call.args)}`);
      }
      // A successful call changes nothing on the page: the shell answers with messages.
      const state = await splash.state();
      assert.equal(state.problemText, "出错了");
      assert.deepEqual(state.buttons, ["retry", "webview2", "open-log"]);
    });
  });

  for (const b of buttons) {
    test(`a refused ${b.command} takes the failure path`, async () => {
      await withSplash(
        { bridge: { refuse: { [b.command]: "error" } } },
        async (splash) => {
          await splash.push(snapshot({ status: "正在启动", problem: problemOf("出错了", true, true) }));
          await splash.page.click(`#${b.id}`);
          await eventually(async () => {
            const state = await splash.state();
            return { text: state.problemText, buttons: state.buttons, status: state.status };
          }, { text: FAILURE_TEXT, buttons: ["open-log"], status: "正在启动" });
        },
        { expectedConsoleErrors: [new RegExp(`stand-in refused ${b.command}`)] },
      );
    });
  }
});

describe("look", () => {
  const palettes = {
    light: {
      background: "rgb(245, 246, 248)",
      foreground: "rgb(28, 34, 48)",
      muted: "rgb(91, 98, 112)",
      primary: "rgb(47, 75, 201)",
      primaryForeground: "rgb(255, 255, 255)",
      border: "rgb(217, 221, 228)",
      card: "rgb(255, 255, 255)",
      ok: "rgb(31, 122, 109)",
      wait: "rgb(184, 116, 26)",
      bad: "rgb(168, 58, 46)",
      marks: ["rgb(47, 75, 201)", "rgb(105, 73, 223)", "rgb(50, 142, 242)"],
    },
    dark: {
      background: "rgb(23, 26, 32)",
      foreground: "rgb(230, 232, 238)",
      muted: "rgb(154, 161, 174)",
      primary: "rgb(143, 163, 245)",
      primaryForeground: "rgb(15, 21, 48)",
      border: "rgb(44, 49, 59)",
      card: "rgb(30, 34, 42)",
      ok: "rgb(95, 194, 176)",
      wait: "rgb(226, 167, 81)",
      bad: "rgb(224, 122, 110)",
      marks: ["rgb(111, 135, 243)", "rgb(155, 124, 244)", "rgb(79, 168, 248)"],
    },
  };

  for (const [scheme, palette] of Object.entries(palettes)) {
    test(`uses the ${scheme} colours when the system prefers ${scheme}`, async () => {
      await withSplash({ colorScheme: scheme }, async (splash) => {
        await splash.push(
          snapshot({
            rows: [row("✓", "a", "note"), row("!", "b"), row("✗", "c"), row("…", "d"), row("?", "e")],
            problem: problemOf("出错了", true, false),
          }),
        );
        const seen = await splash.page.evaluate(() => {
          const style = (selector, pseudo) => getComputedStyle(document.querySelector(selector), pseudo);
          const marks = [...document.querySelectorAll("#rows .mark")].map((m) => getComputedStyle(m).color);
          return {
            background: style("body").backgroundColor,
            foreground: style("body").color,
            problemText: style("#problem-text").color,
            muted: [style("p.status").color, style("#rows .note").color],
            primary: [style(".wordmark .accent").color, style("#retry").backgroundColor],
            primaryForeground: style("#retry").color,
            plainButton: [style("#open-log").backgroundColor, style("#open-log").borderColor, style("#open-log").color],
            marks,
            problemMark: [style("#problem-text", "::before").content, style("#problem-text", "::before").color],
            logo: ["a", "b", "c"].map((c) => style(`.logo .${c}`).fill),
          };
        });
        assert.deepEqual(seen, {
          background: palette.background,
          foreground: palette.foreground,
          problemText: palette.foreground,
          muted: [palette.muted, palette.muted],
          primary: [palette.primary, palette.primary],
          primaryForeground: palette.primaryForeground,
          plainButton: [palette.card, palette.border, palette.foreground],
          marks: [palette.ok, palette.wait, palette.bad, palette.primary, palette.foreground],
          problemMark: ['"✗ "', palette.bad],
          logo: palette.marks,
        });
      });
    });
  }

  test("rows animate and buttons transition unless reduced motion is asked for", async () => {
    const cases = [
      { reducedMotion: "no-preference", animation: "0.2s", transition: "0.15s" },
      { reducedMotion: "reduce", animation: "none", transition: "0s" },
    ];
    for (const c of cases) {
      await withSplash({ reducedMotion: c.reducedMotion }, async (splash) => {
        await splash.push(snapshot({ rows: [row("…", "uv")], problem: problemOf("x") }));
        const seen = await splash.page.evaluate(() => {
          const item = getComputedStyle(document.querySelector("#rows li"));
          return {
            animation: item.animationName === "none" ? "none" : item.animationDuration,
            transition: getComputedStyle(document.querySelector("#retry")).transitionDuration,
          };
        });
        assert.deepEqual(seen, { animation: c.animation, transition: c.transition }, c.reducedMotion);
      });
    }
  });

  test("long texts wrap inside the column instead of widening the page", async () => {
    const viewports = [
      { width: 800, height: 640, column: 480 },
      { width: 360, height: 640, column: 312 },
    ];
    for (const viewport of viewports) {
      await withSplash({ viewport }, async (splash) => {
        await splash.push(
          snapshot({
            status: "正在启动",
            rows: [row("!", "平台", "x".repeat(400)), row("…", "很长的名字".repeat(6), "很长的说明".repeat(30))],
            problem: problemOf("y".repeat(300)),
          }),
        );
        const seen = await splash.page.evaluate(() => ({
          overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
          rows: document.getElementById("rows").getBoundingClientRect().width,
          problem: document.getElementById("problem").getBoundingClientRect().width,
          widestRow: Math.max(...[...document.querySelectorAll("#rows li")].map((li) => li.scrollWidth)),
        }));
        assert.deepEqual(
          seen,
          { overflow: 0, rows: viewport.column, problem: viewport.column, widestRow: viewport.column },
          `${viewport.width} px wide`,
        );
      });
    }
  });

  test("screenshots in the light and dark schemes", async () => {
    const content = (now) =>
      snapshot({
        startedAt: now - 83_000,
        status: "准备 Git、Claude Code 与 Codex",
        rows: [
          row("✓", "uv", "0.5.1"),
          row("✓", "Python", "3.12.7 已就绪"),
          row("↓", "Git", "正在下载 18.4 MB / 42.0 MB"),
          row("!", "Claude Code", "网络慢，正在重试"),
          row("…", "Codex", ""),
          row("✗", "平台", "安装失败：磁盘空间不足"),
          row("?", "其他", "没有颜色的标记"),
        ],
      });
    for (const scheme of ["light", "dark"]) {
      await withSplash({ colorScheme: scheme }, async (splash) => {
        const { page } = splash;
        await splash.push(content(await splash.now()));
        await page.screenshot({ path: await screenshotPath(`splash-${scheme}-progress.png`), animations: "disabled" });
        await splash.push({ kind: "problem", problem: problemOf("服务停了：点重试", true, false) });
        await page.focus("#retry");
        await page.keyboard.press("Tab");
        await page.keyboard.press("Shift+Tab");
        await page.screenshot({ path: await screenshotPath(`splash-${scheme}-problem.png`), animations: "disabled" });
        // Chinese must come out in a font that has its glyphs, not as empty boxes.
        const families = await renderedFontFamilies(page, "#problem-text");
        assert.ok(
          families.some((family) => /CJK|PingFang|YaHei|Hei|Song|Ming/i.test(family)),
          `the problem text was drawn with ${families.join(", ")}`,
        );
      });
    }
  });
});
