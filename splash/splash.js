// The splash page shows only what the shell pushes over the attached channel; it
// keeps no start-up state of its own. Every text from the shell goes in as
// textContent so that nothing the shell relays can become markup.

const FAILURE_TEXT = "桌面 App 出错了：退出再打开试试";

const MARK_CLASSES = new Map([
  ["✓", "m-ok"],
  ["✗", "m-bad"],
  ["!", "m-wait"],
  ["…", "m-busy"],
  ["↓", "m-busy"],
]);

const statusEl = document.getElementById("status");
const elapsedEl = document.getElementById("elapsed");
const rowsEl = document.getElementById("rows");
const problemEl = document.getElementById("problem");
const problemTextEl = document.getElementById("problem-text");
const retryButton = document.getElementById("retry");
const webview2Button = document.getElementById("webview2");
const openLogButton = document.getElementById("open-log");

// Keyed by label, because the shell sends a changed row again under the same label
// and expects it rewritten where it already stands.
const rowItems = new Map();

let startedAt = Date.now();
let clockTimer = null;

function bridge() {
  const api = window.__LUMEXA__;
  if (!api) {
    throw new Error("the shell's page bridge is missing");
  }
  return api;
}

function renderClock() {
  const seconds = Math.max(0, Math.floor((Date.now() - startedAt) / 1000));
  const minutes = Math.floor(seconds / 60);
  const rest = String(seconds % 60).padStart(2, "0");
  elapsedEl.textContent = `已用 ${minutes}:${rest}`;
}

function tick(running) {
  if (clockTimer !== null) {
    clearInterval(clockTimer);
    clockTimer = null;
  }
  renderClock();
  if (running) {
    clockTimer = setInterval(renderClock, 1000);
  }
}

function upsertRow(row) {
  let item = rowItems.get(row.label);
  if (!item) {
    item = document.createElement("li");
    for (const part of ["mark", "label", "note"]) {
      const span = document.createElement("span");
      span.className = part;
      item.append(span);
    }
    rowItems.set(row.label, item);
    rowsEl.append(item);
  }
  const [markEl, labelEl, noteEl] = item.children;
  const markClass = MARK_CLASSES.get(row.mark);
  markEl.className = markClass ? `mark ${markClass}` : "mark";
  markEl.textContent = row.mark;
  labelEl.textContent = row.label;
  noteEl.textContent = row.note;
}

function applyProblem(problem) {
  problemEl.hidden = !problem;
  if (!problem) {
    // Only a snapshot may restart the clock, so a cleared box leaves it as it was.
    return;
  }
  tick(false);
  problemTextEl.textContent = problem.text;
  retryButton.hidden = problem.retry !== true;
  webview2Button.hidden = problem.webview2 !== true;
}

function applySnapshot(message) {
  rowItems.clear();
  rowsEl.replaceChildren();
  statusEl.textContent = message.status;
  for (const row of message.rows ?? []) {
    upsertRow(row);
  }
  startedAt = message.startedAt;
  tick(!message.problem);
  applyProblem(message.problem);
}

function onMessage(message) {
  switch (message?.kind) {
    case "snapshot":
      applySnapshot(message);
      break;
    case "status":
      statusEl.textContent = message.text;
      break;
    case "row":
      upsertRow(message.row);
      break;
    case "problem":
      applyProblem(message.problem);
      break;
    default:
      // Kinds from a newer shell are not ours to guess at.
      break;
  }
}

function fail(error) {
  console.error("LUMEXA splash: a call to the shell failed:", error);
  applyProblem({ text: FAILURE_TEXT, retry: false, webview2: false });
}

// A call that throws at once (no bridge) is turned into a rejection, so the failure
// path always runs after the start-up steps and the clock it stops stays stopped.
function call(send) {
  let pending;
  try {
    pending = Promise.resolve(send());
  } catch (error) {
    pending = Promise.reject(error);
  }
  pending.catch(fail);
}

call(() => {
  const api = bridge();
  const channel = new api.Channel();
  channel.onmessage = onMessage;
  return api.invoke("attach", { onEvent: channel });
});

tick(true);

retryButton.addEventListener("click", () => call(() => bridge().invoke("retry")));
openLogButton.addEventListener("click", () => call(() => bridge().invoke("open_log")));
webview2Button.addEventListener("click", () => call(() => bridge().invoke("open_webview2_download")));
