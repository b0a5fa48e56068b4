// The status page's HTML, style and script. Every value from the bridge is
// set as text (textContent), never parsed as markup, so a record or an error
// text cannot inject anything into the page.
#include "app/status/status_page_html.h"

namespace pyx {
namespace {

// The script re-renders every JSON message from /events. A message that fails to parse is dropped,
// and the previous state stays. fit() binary-searches the kept character count between 0 and
// length-1; for 10 characters it first tries 5 (head 3, tail 2). renderError adds the whole
// seconds since receipt to lastErrorAge, once per second. On a stream error the page dims, and it
// reconnects after 3 s only when the stream is CLOSED. `locking` prevents overlapping wake-lock
// requests, and a refusal is not retried until the page becomes visible again or the bridge stops.
constexpr std::string_view kPage = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover">
<meta name="color-scheme" content="light dark">
<title>PYX - Bridge</title>
<style>
:root {
  --margin: 16px;
  --text: #000;
  --background: #fff;
  --secondary: rgba(60, 60, 67, 0.6);
  --fill: rgba(116, 116, 128, 0.08);
  --green: #34c759;
  --grey: #8e8e93;
  --orange: #ff9500;
  --accent: #007aff;
  --mono: ui-monospace, SFMono-Regular, Menlo, Consolas, "DejaVu Sans Mono", "Liberation Mono", monospace;
}
@media (prefers-color-scheme: dark) {
  :root {
    --text: #fff;
    --background: #000;
    --secondary: rgba(235, 235, 245, 0.6);
    --fill: rgba(118, 118, 128, 0.18);
    --green: #30d158;
    --orange: #ff9f0a;
    --accent: #0a84ff;
  }
}
* { box-sizing: border-box; }
html, body { margin: 0; }
body {
  background: var(--background);
  color: var(--text);
  font: 17px/1.3 system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
  -webkit-text-size-adjust: 100%;
}
main {
  display: flex;
  flex-direction: column;
  align-items: center;
  gap: 22px;
  padding: var(--margin);
  transition: opacity 0.2s;
}
/* Values no longer arrive (the program stopped or the network went away). */
main.stale { opacity: 0.5; }
header { align-self: stretch; display: flex; align-items: center; gap: 8px; }
h1 { margin: 0; font-size: 22px; font-weight: 600; flex: 1; min-width: 0; }
.indicator { display: flex; align-items: center; gap: 8px; color: var(--secondary); white-space: nowrap; }
.dot { width: 12px; height: 12px; border-radius: 50%; background: var(--grey); flex: none; }
.dot.on { background: var(--green); }
.dot.warn { background: var(--orange); }
.status-line {
  align-self: stretch;
  margin: 0 var(--margin);
  font: 13px/1.35 var(--mono);
  color: var(--orange);
  text-align: center;
  overflow-wrap: anywhere;
}
.status-line.on { color: var(--green); }
.card {
  align-self: stretch;
  display: flex;
  flex-direction: column;
  gap: 10px;
  padding: var(--margin);
  background: var(--fill);
  border-radius: 14px;
  font: 17px/1.3 var(--mono);
}
.row { display: flex; align-items: baseline; gap: 12px; }
.label { color: var(--secondary); flex: none; white-space: nowrap; }
.value { flex: 1; min-width: 0; text-align: right; white-space: nowrap; overflow: hidden; font-weight: 500; }
button {
  font: inherit;
  font-weight: 600;
  color: #fff;
  background: var(--accent);
  border: 0;
  border-radius: 10px;
  padding: 10px 20px;
  cursor: pointer;
}
button:disabled { opacity: 0.5; cursor: default; }
button[hidden] { display: none; }
</style>
</head>
<body>
<main id="main" class="stale">
  <header>
    <h1>PYX - Bridge</h1>
    <span class="indicator"><span class="dot" id="dot"></span><span id="connection">Idle</span></span>
  </header>
  <div class="status-line" id="statusLine"></div>
  <section class="card">
    <div class="row"><span class="label">Active feed</span><span class="value" id="activeFeed"></span></div>
    <div class="row"><span class="label">Published</span><span class="value" id="published"></span></div>
    <div class="row"><span class="label">Rate</span><span class="value" id="rate"></span></div>
    <div class="row"><span class="label">Handed to client</span><span class="value" id="handedToClient"></span></div>
    <div class="row"><span class="label">Buffered</span><span class="value" id="buffered"></span></div>
    <div class="row"><span class="label">Last record</span><span class="value" id="lastRecord"></span></div>
    <div class="row"><span class="label">Last error</span><span class="value" id="lastError"></span></div>
  </section>
  <button type="button" id="startButton" hidden>Start Bridge</button>
</main>
<script>
'use strict';
(() => {
  const byId = (id) => document.getElementById(id);
  const main = byId('main');
  const button = byId('startButton');
  const values = ['activeFeed', 'published', 'rate', 'handedToClient', 'buffered', 'lastRecord', 'lastError']
    .map(byId);
  let state = null;
  // When the latest snapshot arrived: the last error's age counts on from
  // there, by this browser's clock, whatever the device's clock says.
  let receivedAt = 0;

  // Shows the value on one line, shortened in the middle with an ellipsis
  // when it does not fit: the longest head + "\u2026" + tail that fits.
  function fit(element) {
    const full = element.dataset.full || '';
    element.textContent = full;
    if (element.scrollWidth <= element.clientWidth) return;
    const chars = Array.from(full);
    const shortened = (keep) => {
      const head = Math.ceil(keep / 2);
      return chars.slice(0, head).join('') + '\u2026' + chars.slice(chars.length - (keep - head)).join('');
    };
    let low = 0;
    let high = chars.length - 1;
    while (low < high) {
      const middle = Math.ceil((low + high) / 2);
      element.textContent = shortened(middle);
      if (element.scrollWidth <= element.clientWidth) low = middle; else high = middle - 1;
    }
    element.textContent = shortened(low);
  }

  function setValue(element, text) {
    if (element.dataset.full === text) return;
    element.dataset.full = text;
    element.title = text;
    fit(element);
  }

  function ago(seconds) {
    if (seconds < 60) return `${seconds} s ago`;
    if (seconds < 3600) return `${Math.floor(seconds / 60)} min ago`;
    return `${Math.floor(seconds / 3600)} h ago`;
  }

  function renderError(s) {
    if (typeof s.lastError !== 'string') {
      setValue(byId('lastError'), '\u2014');
      return;
    }
    const age = s.lastErrorAge + Math.floor((performance.now() - receivedAt) / 1000);
    setValue(byId('lastError'), `${ago(age)}, ${s.lastErrorFeed}: ${s.lastError}`);
  }

  function render(s) {
    const dot = byId('dot');
    dot.classList.toggle('on', s.connectionLevel === 'ok');
    dot.classList.toggle('warn', s.connectionLevel === 'warn');
    byId('connection').textContent = s.connection;
    const statusLine = byId('statusLine');
    statusLine.textContent = s.statusLine;
    statusLine.classList.toggle('on', s.connectionLevel === 'ok');
    setValue(byId('activeFeed'), s.activeFeed);
    setValue(byId('published'), s.published);
    setValue(byId('rate'), s.rate);
    setValue(byId('handedToClient'), s.handedToClient);
    setValue(byId('buffered'), s.buffered);
    setValue(byId('lastRecord'), s.lastRecord);
    renderError(s);
    button.hidden = s.running;
  }

  // The screen stays on while the bridge runs. The browser drops the lock by
  // itself when the page is hidden; it is asked for again when the page comes
  // back. Where the lock is not offered (a page that is not a secure context,
  // say) the screen may lock as usual.
  let lock = null;
  let locking = false;
  let lockRefused = false;
  async function syncWakeLock() {
    const running = !!(state && state.running);
    if (!running) {
      lockRefused = false;
      if (lock) {
        const held = lock;
        lock = null;
        held.release().catch(() => {});
      }
      return;
    }
    if (lock || locking || lockRefused || document.visibilityState !== 'visible' || !navigator.wakeLock) return;
    locking = true;
    let granted = null;
    try {
      granted = await navigator.wakeLock.request('screen');
    } catch (error) {
      lockRefused = true;
    }
    locking = false;
    if (granted) {
      lock = granted;
      granted.addEventListener('release', () => { if (lock === granted) lock = null; });
      syncWakeLock();  // the bridge may have stopped while the lock was asked for
    }
  }

  async function start() {
    button.disabled = true;
    try {
      await fetch('/start', { method: 'POST', cache: 'no-store' });
    } catch (error) {
      // The next snapshot shows whether the bridge runs.
    }
    button.disabled = false;
  }

  button.addEventListener('click', start);
  window.addEventListener('resize', () => values.forEach(fit));
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'visible') return;
    lockRefused = false;
    if (state && state.autoStart && !state.running) start();
    syncWakeLock();
  });

  function listen() {
    const events = new EventSource('/events');
    events.onmessage = (event) => {
      let next;
      try {
        next = JSON.parse(event.data);
      } catch (error) {
        return;
      }
      state = next;
      receivedAt = performance.now();
      main.classList.remove('stale');
      render(state);
      syncWakeLock();
    };
    events.onerror = () => {
      main.classList.add('stale');
      // A refused stream (the server busy, or restarting) is not retried by
      // the browser itself.
      if (events.readyState === EventSource.CLOSED) setTimeout(listen, 3000);
    };
  }
  setInterval(() => { if (state) renderError(state); }, 1000);
  listen();
})();
</script>
</body>
</html>
)PAGE";

}  // namespace

// The literal has static storage, so the returned view stays valid for the whole program and needs
// no copy per call.
std::string_view statusPageHtml() { return kPage; }

}  // namespace pyx
