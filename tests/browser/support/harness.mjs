// Shared pieces of the browser tests: a server that hands out the real splash files
// with the shell's content security policy, headless Chromium, and a page wired to a
// stand-in for the shell's page bridge.

import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFile, mkdir } from "node:fs/promises";
import http from "node:http";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

export const sourceDir = process.env.LUMEXA_SOURCE_DIR ?? path.resolve(here, "..", "..", "..");
export const splashDir = path.join(sourceDir, "splash");
export const artifactsDir = path.join(
  process.env.LUMEXA_BUILD_DIR ?? path.join(sourceDir, "build"),
  "browser-artifacts",
);

// run.sh installs the packages outside the source tree; resolve from there so the
// tests never pick up a stray copy of another version.
function loadPlaywright() {
  const base = process.env.LUMEXA_BROWSER_MODULES ?? path.resolve(here, "..");
  return createRequire(path.join(base, "package.json"))("playwright-core");
}

const SERVED = new Map([
  ["/index.html", "text/html; charset=utf-8"],
  ["/splash.css", "text/css; charset=utf-8"],
  ["/splash.js", "text/javascript; charset=utf-8"],
]);

export function contentSecurityPolicy(scriptBytes) {
  const hash = createHash("sha256").update(scriptBytes).digest("base64");
  return [
    "default-src 'self'",
    `script-src 'self' 'sha256-${hash}'`,
    "style-src 'self'",
    "img-src 'self'",
    "connect-src ipc: http://ipc.localhost",
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join("; ");
}

export async function startServer() {
  const bodies = new Map();
  for (const name of SERVED.keys()) {
    bodies.set(name, await readFile(path.join(splashDir, name.slice(1))));
  }
  const csp = contentSecurityPolicy(bodies.get("/splash.js"));
  // Anything but the three files is a request the page must not make; the browser's
  // own favicon probe is not the page's doing.
  const strayRequests = [];
  const server = http.createServer((request, response) => {
    const { pathname } = new URL(request.url, "http://127.0.0.1");
    const body = bodies.get(pathname);
    if (pathname === "/favicon.ico") {
      response.writeHead(204, { "Content-Security-Policy": csp });
      response.end();
      return;
    }
    if (!body) {
      strayRequests.push(pathname);
      response.writeHead(404, { "Content-Security-Policy": csp });
      response.end();
      return;
    }
    response.writeHead(200, {
      "Content-Type": SERVED.get(pathname),
      "Content-Security-Policy": csp,
      "Cache-Control": "no-store",
    });
    response.end(body);
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    url: `http://127.0.0.1:${port}/index.html`,
    csp,
    strayRequests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export async function launchBrowser() {
  const { chromium } = loadPlaywright();
  // Without userDataDir Playwright starts Chromium on a new temporary profile and
  // removes it afterwards, so no state leaks between runs.
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
}

// Runs in the page before any of its scripts. It plays the shell's side of the
// bridge: records every invoke, keeps the channel that "attach" hands over and lets
// the test deliver messages on it, and refuses the commands it is told to refuse.
function standInBridge(config) {
  const calls = [];
  const violations = [];
  let attached = null;

  document.addEventListener("securitypolicyviolation", (event) => {
    violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });

  class Channel {
    constructor() {
      this.onmessage = null;
    }
  }

  function invoke(command, args) {
    calls.push({
      command,
      argumentCount: arguments.length,
      args: args === undefined ? "<none>" : JSON.parse(JSON.stringify(args ?? null)),
      onEventIsChannel: args?.onEvent instanceof Channel,
    });
    if (command === "attach" && args?.onEvent instanceof Channel) attached = args.onEvent;
    switch (config.refuse?.[command]) {
      case "error":
        return Promise.reject(new Error(`stand-in refused ${command}`));
      case "string":
        return Promise.reject(`stand-in refused ${command}`);
      case "throw":
        throw new Error(`stand-in threw on ${command}`);
      default:
        return Promise.resolve(null);
    }
  }

  if (!config.missing) {
    window.__LUMEXA__ = Object.freeze({ invoke, Channel });
  }
  Object.defineProperty(window, "__standIn", {
    value: {
      calls,
      violations,
      push(message) {
        if (typeof attached?.onmessage !== "function") throw new Error("no channel attached");
        attached.onmessage(message);
      },
    },
  });
  // Taken last, so that only what the page's own scripts add shows up as new.
  window.__standIn.globalsBeforeScripts = Object.getOwnPropertyNames(window);
}

// A fixed start for the fake clock: the page's load time in every test.
export const LOAD_TIME = Date.UTC(2025, 0, 15, 9, 30, 0);

// Opens the splash page in a new context with the stand-in bridge and a paused fake
// clock at LOAD_TIME. `expectedConsoleErrors` lists patterns of the console errors
// the test provokes on purpose; `finish` fails on any other error or CSP violation.
export async function openSplash(browser, server, options = {}) {
  const {
    bridge = {},
    colorScheme = "light",
    reducedMotion = "no-preference",
    viewport = { width: 800, height: 640 },
  } = options;
  const context = await browser.newContext({ viewport, colorScheme, reducedMotion, deviceScaleFactor: 1 });
  const page = await context.newPage();
  // Tests run one at a time, so the server's requests from here on are this page's.
  const strayBefore = server.strayRequests.length;
  const consoleErrors = [];
  const pageErrors = [];
  page.on("console", (message) => {
    if (message.type() === "error" || message.type() === "warning") consoleErrors.push(message.text());
  });
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  await page.addInitScript(standInBridge, bridge);
  // The installed clock runs in real time until paused, and pausing cannot go back: start
  // it a while before the load time so a busy machine never overshoots it.
  await context.clock.install({ time: LOAD_TIME - 60_000 });
  await context.clock.pauseAt(LOAD_TIME);
  await page.goto(server.url);

  const splash = {
    page,
    context,
    consoleErrors,
    push: (message) => page.evaluate((m) => window.__standIn.push(m), message),
    calls: () => page.evaluate(() => window.__standIn.calls),
    now: () => page.evaluate(() => Date.now()),
    state: () => page.evaluate(readState),
    async finish({ expectedConsoleErrors = [], expectedViolations = [] } = {}) {
      try {
        const violations = await page.evaluate(() => window.__standIn.violations);
        assert.equal(violations.length, expectedViolations.length, `CSP violations: ${violations.join(" | ")}`);
        expectedViolations.forEach((pattern, i) => assert.match(violations[i], pattern));
        assert.deepEqual(pageErrors, [], "uncaught errors in the page");
        assert.equal(
          consoleErrors.length,
          expectedConsoleErrors.length,
          `console errors: ${consoleErrors.join(" | ")}`,
        );
        expectedConsoleErrors.forEach((pattern, i) => assert.match(consoleErrors[i], pattern));
        assert.deepEqual(server.strayRequests.slice(strayBefore), [], "requests for files other than the three");
      } finally {
        await context.close();
      }
    },
  };
  return splash;
}

// What a person sees: visibility is taken from layout, so a stylesheet that let a
// hidden element show would be caught too.
function readState() {
  const shown = (id) => document.getElementById(id).checkVisibility();
  return {
    status: document.getElementById("status").textContent,
    elapsed: document.getElementById("elapsed").textContent,
    rows: [...document.querySelectorAll("#rows > li")].map((item) => ({
      mark: item.children[0].textContent,
      markClass: item.children[0].className,
      label: item.children[1].textContent,
      note: item.children[2].textContent,
    })),
    problemShown: shown("problem"),
    problemText: document.getElementById("problem-text").textContent,
    buttons: ["retry", "webview2", "open-log"].filter(shown),
  };
}

// Polls until `read` gives a value deep-equal to `expected`, or fails at the deadline: a
// guard against a hang, far above the slowest run on busy cores, never a figure to judge by.
export async function eventually(read, expected, { timeout = 120000, interval = 25 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await read();
    try {
      assert.deepEqual(last, expected);
      return;
    } catch (error) {
      if (Date.now() >= deadline) throw error;
    }
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

export async function screenshotPath(name) {
  await mkdir(artifactsDir, { recursive: true });
  return path.join(artifactsDir, name);
}
