// The status page in a real browser: Debian's chromium, driven by
// playwright-core, against the status fixture (a status server over a
// scripted fake model). Checks that the page renders the model's values as
// text, follows their changes live, shows "Start Bridge" only while stopped,
// starts the bridge when pressed or when it becomes visible with auto start
// on, and holds a screen wake lock only while the bridge runs. Saves
// screenshots as test artefacts.
//
//   node status_page.test.mjs FIXTURE ARTIFACT_DIR
//
// Exit status 77 (skipped) when chromium is not installed.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

const [fixturePath, artifactDir] = process.argv.slice(2);
if (!fixturePath || !artifactDir) {
  console.error('usage: node status_page.test.mjs FIXTURE ARTIFACT_DIR');
  process.exit(2);
}
const chromiumPath = process.env.PYX_CHROMIUM || '/usr/bin/chromium';
if (!existsSync(chromiumPath)) {
  console.log(`SKIP: ${chromiumPath} is not installed (scripts/install-deps installs chromium)`);
  process.exit(77);
}
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (error) {
  console.error('playwright-core is missing: run "npm ci" in tests/browser (scripts/test does)');
  process.exit(1);
}

const kWait = 15000;  // a cap that turns a hang into a failure, not a timing check

// The fixture: its URL, its "started N" lines, and commands to it.
class Fixture {
  constructor(executable) {
    this.lines = [];
    this.waiters = [];
    this.process = spawn(executable, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.exited = new Promise((resolve) => this.process.on('exit', resolve));
    createInterface({ input: this.process.stdout }).on('line', (line) => {
      this.lines.push(line);
      this.waiters = this.waiters.filter((waiter) => !waiter());
    });
  }

  // The first line matching `pattern`, waited for.
  line(pattern) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = this.lines.find((line) => pattern.test(line));
        if (found !== undefined) resolve(found);
        return found !== undefined;
      };
      if (check()) return;
      this.waiters.push(check);
      setTimeout(() => reject(new Error(`the fixture never printed ${pattern}; it printed: ${this.lines.join(' | ')}`)),
                 kWait).unref();
    });
  }

  send(command) { this.process.stdin.write(`${command}\n`); }

  async stop() {
    if (this.process.exitCode !== null || this.process.signalCode !== null) return;
    this.process.stdin.end();
    const timer = setTimeout(() => this.process.kill('SIGKILL'), 5000);
    await this.exited;
    clearTimeout(timer);
  }
}

// Stands in for the browser's wake lock (headless has no screen to keep on)
// and for the page's visibility, and counts the page's start requests.
function instrumentPage() {
  window.__locks = { requests: 0, releases: 0, held: false };
  const wakeLock = {
    request: async (type) => {
      const sentinel = new EventTarget();
      sentinel.type = type;
      sentinel.released = false;
      sentinel.release = async () => {
        if (sentinel.released) return;
        sentinel.released = true;
        window.__locks.releases += 1;
        window.__locks.held = false;
        sentinel.dispatchEvent(new Event('release'));
      };
      window.__locks.requests += 1;
      window.__locks.held = true;
      return sentinel;
    },
  };
  Object.defineProperty(Navigator.prototype, 'wakeLock', { get: () => wakeLock, configurable: true });
  window.__visibility = 'visible';
  Object.defineProperty(Document.prototype, 'visibilityState', { get: () => window.__visibility, configurable: true });
  window.__startRequests = 0;
  const realFetch = window.fetch.bind(window);
  window.fetch = (input, init) => {
    if (String(input).endsWith('/start')) window.__startRequests += 1;
    return realFetch(input, init);
  };
}

const fixture = new Fixture(fixturePath);
const profile = mkdtempSync(path.join(tmpdir(), 'pyx-chromium-'));
let context;
let failed = false;
try {
  const url = (await fixture.line(/^url /)).slice(4);
  mkdirSync(artifactDir, { recursive: true });

  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    colorScheme: 'light',
    viewport: { width: 420, height: 640 },
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
    ],
  });
  await context.addInitScript(instrumentPage);
  const page = context.pages()[0] ?? await context.newPage();
  const outside = [];
  page.on('request', (request) => { if (!request.url().startsWith(url)) outside.push(request.url()); });
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));

  const text = (selector) => page.locator(selector).textContent();
  // Waits until every selector shows its text; fails naming what it shows.
  async function expectTexts(expected) {
    try {
      await page.waitForFunction((pairs) => pairs.every(([selector, value]) =>
        document.querySelector(selector)?.textContent === value), Object.entries(expected), { timeout: kWait });
    } catch (error) {
      const shown = {};
      for (const selector of Object.keys(expected)) shown[selector] = await text(selector);
      assert.deepEqual(shown, expected);
    }
  }
  const buttonShown = () => page.locator('#startButton').isVisible();
  async function expectButton(shown) {
    await page.locator('#startButton').waitFor({ state: shown ? 'visible' : 'hidden', timeout: kWait });
  }
  const style = (selector, property) =>
    page.locator(selector).evaluate((element, name) => getComputedStyle(element)[name], property);
  const locks = () => page.evaluate(() => ({ ...window.__locks }));
  // The page going to the background and coming back; returns how many start
  // requests it has made so far.
  const hideAndShow = () => page.evaluate(() => {
    window.__visibility = 'hidden';
    document.dispatchEvent(new Event('visibilitychange'));
    window.__visibility = 'visible';
    document.dispatchEvent(new Event('visibilitychange'));
    return window.__startRequests;
  });

  // The model's values as the page first shows them.
  await page.goto(url);
  assert.equal(await page.title(), 'PYX - Bridge');
  assert.equal(await text('h1'), 'PYX - Bridge');
  await expectTexts({
    '#connection': 'Idle', '#statusLine': 'idle', '#activeFeed': 'Kafka (primary)', '#published': '0',
    '#rate': '0 msg/s', '#handedToClient': '0', '#buffered': '0', '#lastRecord': '\u2014', '#lastError': '\u2014',
  });
  await expectButton(true);
  assert.equal(await text('#startButton'), 'Start Bridge');
  assert.equal(await style('#dot', 'backgroundColor'), 'rgb(142, 142, 147)');  // grey
  assert.equal(await style('#dot', 'width'), '12px');
  assert.equal(await style('#dot', 'height'), '12px');
  assert.equal(await style('#statusLine', 'color'), 'rgb(255, 149, 0)');  // orange
  assert.equal(await style('.card', 'borderTopLeftRadius'), '14px');
  assert.equal(await style('main', 'rowGap'), '22px');
  assert.equal((await locks()).requests, 0, 'no wake lock while stopped');

  // Live updates; text from the model is shown as text, never as markup.
  const markup = '<img src=x onerror="window.__injected=1">lap 12';
  fixture.send('set published 1234');
  fixture.send('set rate 12.6');
  fixture.send('set activeSource backup');
  fixture.send(`set lastRecord ${markup}`);
  fixture.send('set statusLine backup feed: update 17');
  await expectTexts({
    '#published': '1234', '#rate': '13 msg/s', '#activeFeed': 'FTP (backup)', '#statusLine': 'backup feed: update 17',
  });
  await page.waitForFunction((expected) => document.querySelector('#lastRecord').title === expected, markup,
                             { timeout: kWait });
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.equal(await page.locator('#lastRecord img').count(), 0);

  // A value too long for its row is shortened in the middle.
  const long = `START-${'x'.repeat(300)}-END`;
  fixture.send(`set lastRecord ${long}`);
  // The value before may have been shortened too: wait for this one.
  await page.waitForFunction((value) => {
    const element = document.querySelector('#lastRecord');
    return element.title === value && element.textContent.includes('\u2026');
  }, long, { timeout: kWait });
  const shortened = await text('#lastRecord');
  assert.ok(shortened.startsWith('START-') && shortened.endsWith('-END') && shortened.length < long.length, shortened);
  assert.ok(await page.locator('#lastRecord').evaluate((e) => e.scrollWidth <= e.clientWidth));
  assert.equal(await page.locator('#lastRecord').getAttribute('title'), long);
  fixture.send('set lastRecord car 7 lap 12');
  await expectTexts({ '#lastRecord': 'car 7 lap 12' });
  await page.screenshot({ path: path.join(artifactDir, 'status_page_stopped.png') });

  // With auto start off, coming back to the foreground starts nothing.
  assert.equal(await hideAndShow(), 0);

  // The button starts the bridge and goes away while it runs; the screen is
  // kept on meanwhile.
  await page.locator('#startButton').click();
  await fixture.line(/^started 1$/);
  await expectButton(false);
  await expectTexts({ '#connection': 'Connected', '#statusLine': 'connected to 127.0.0.1:8883' });
  assert.equal(await style('#dot', 'backgroundColor'), 'rgb(52, 199, 89)');  // green
  assert.equal(await style('#statusLine', 'color'), 'rgb(52, 199, 89)');
  await page.waitForFunction(() => window.__locks.held, null, { timeout: kWait });
  await page.screenshot({ path: path.join(artifactDir, 'status_page.png') });

  // The broker away while the bridge runs: said plainly, never green; what
  // only waits in the outbox is apart from what was published.
  fixture.send('set connected false');
  fixture.send('set handedToClient 1300');
  fixture.send('set buffered 66');
  await expectTexts({ '#connection': 'Not connected', '#published': '1234', '#handedToClient': '1300',
                      '#buffered': '66' });
  assert.equal(await style('#dot', 'backgroundColor'), 'rgb(255, 149, 0)');  // orange
  assert.equal(await style('#statusLine', 'color'), 'rgb(255, 149, 0)');
  fixture.send('set connected true');
  fixture.send('set lastError backup 530 Login incorrect');
  await expectTexts({ '#connection': 'Feed failing' });
  // Its age counts on between snapshots (the full text is the title: the row may shorten it).
  await page.waitForFunction(() => /^[1-9]\d* s ago, backup: 530 Login incorrect$/.test(
    document.querySelector('#lastError').title), null, { timeout: kWait });
  assert.equal(await style('#dot', 'backgroundColor'), 'rgb(255, 149, 0)');
  await page.screenshot({ path: path.join(artifactDir, 'status_page_feed_failing.png') });
  fixture.send('set activeSource primary');
  await expectTexts({ '#connection': 'Connected' });

  // After a stop the button is back and the lock is let go.
  fixture.send('set running false');
  fixture.send('set connected false');
  await expectButton(true);
  await page.waitForFunction(() => !window.__locks.held, null, { timeout: kWait });
  assert.deepEqual(await locks(), { requests: 1, releases: 1, held: false });

  // With auto start on, coming back to the foreground starts the bridge...
  fixture.send('set autoStart true');
  fixture.send('set statusLine auto start on');
  await expectTexts({ '#statusLine': 'auto start on' });  // the page has the new setting
  const requestsBefore = await page.evaluate(() => window.__startRequests);
  assert.equal(await hideAndShow(), requestsBefore + 1);
  await fixture.line(/^started 2$/);
  await expectButton(false);
  await page.waitForFunction(() => window.__locks.held, null, { timeout: kWait });

  // ...but not while it runs already.
  assert.equal(await hideAndShow(), requestsBefore + 1);

  // A page opened while the bridge runs keeps the screen on from the start.
  const second = await context.newPage();
  await second.goto(url);
  await second.waitForFunction(() => window.__locks.held, null, { timeout: kWait });
  assert.equal(await second.locator('#startButton').isVisible(), false);
  await second.close();

  assert.equal(await buttonShown(), false);
  assert.deepEqual(outside, [], 'the page fetched something from elsewhere');
  assert.deepEqual(pageErrors, []);
  console.log('status page: all checks passed; screenshots in', artifactDir);
} catch (error) {
  failed = true;
  console.error(error);
} finally {
  if (context) await context.close().catch(() => {});
  await fixture.stop();
  rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
