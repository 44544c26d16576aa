// Shared pieces of the GUI tests: a private X server, WebKitWebDriver, a WebDriver session on a
// WebKitGTK program started for automation, waits on conditions, and screenshots.
//
// Every wait is bounded and polls a condition; nothing here sleeps to synchronise.

import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { once } from 'node:events';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import wd from 'selenium-webdriver';
import http from 'selenium-webdriver/http/index.js';

const { WebDriver, Capabilities, By, Key, until } = wd;
export { By, Key, until };

/** Generous limits: the machine may be loaded; none of these is a speed goal. */
export const LIMIT = {
  start: 60_000,
  step: 30_000,
  deploy: 240_000,
};

const children = new Set();

/** Ends every process this test started, each by its own pid. */
export function stopAll() {
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
  children.clear();
}
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => {
    stopAll();
    process.exit(130);
  });
}
process.on('exit', stopAll);

export function startProcess(cmd, args, options = {}) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  children.add(child);
  child.output = '';
  const keep = (chunk) => {
    child.output += chunk.toString();
    if (child.output.length > 200_000) child.output = child.output.slice(-100_000);
  };
  child.stdout?.on('data', keep);
  child.stderr?.on('data', keep);
  child.on('exit', () => children.delete(child));
  return child;
}

export async function stopProcess(child, signal = 'SIGTERM') {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, 'exit');
  child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
  await exited;
  clearTimeout(timer);
}

/**
 * A port for a server of the test's own, taken below the range the kernel hands out to outgoing
 * connections (one of those could take a port from that range before the server binds it), at
 * random and checked by listening on it on every interface: other tests pick at the same time.
 */
export async function freePort() {
  let low = 32768;
  try {
    low = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || low;
  } catch {}
  const first = 10000;
  for (let attempt = 0; attempt < 200; attempt++) {
    const wanted = low > first + 1000 ? first + Math.floor(Math.random() * (low - first)) : 0;
    const server = createServer();
    const listening = once(server, 'listening').then(() => true, () => false);
    server.listen(wanted, '0.0.0.0');
    if (!(await listening)) continue;
    const { port } = server.address();
    server.close();
    await once(server, 'close');
    return port;
  }
  throw new Error('no free port');
}

/** Thrown from a probe to end the wait at once (other errors are retried until the limit). */
export class Fatal extends Error {}

/** Polls `probe` until it returns a truthy value; fails with `what` after `ms`. */
export async function waitFor(what, probe, ms = LIMIT.step) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (e) {
      if (e instanceof Fatal) throw e;
      last = e;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}${last ? `: ${last.message ?? last}` : ''}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Starts Xvfb on a display it picks itself and resolves to ":N". */
export async function startXvfb() {
  const xvfb = startProcess('Xvfb', ['-displayfd', '1', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const display = await waitFor('Xvfb to report its display', () => {
    if (xvfb.exitCode !== null) throw new Fatal(`Xvfb ended: ${xvfb.output}`);
    const m = /^(\d+)\s*$/m.exec(xvfb.output);
    return m ? `:${m[1]}` : null;
  }, LIMIT.start);
  return { xvfb, display };
}

/** Starts WebKitWebDriver on a free loopback port and waits until it answers /status. */
export async function startDriver(env) {
  const port = await freePort();
  const driver = startProcess('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { env });
  const url = `http://127.0.0.1:${port}`;
  await waitFor('WebKitWebDriver to answer', async () => {
    if (driver.exitCode !== null) throw new Fatal(`WebKitWebDriver ended: ${driver.output}`);
    const res = await fetch(`${url}/status`, { signal: AbortSignal.timeout(2000) });
    return res.ok;
  }, LIMIT.start);
  return { driver, url };
}

/** Opens a session on `binary` started with --automation (plus `args`). */
export async function openSession(driverUrl, binary, args = []) {
  const caps = new Capabilities();
  caps.set('webkitgtk:browserOptions', { binary, args: ['--automation', ...args] });
  const executor = new http.Executor(new http.HttpClient(driverUrl));
  const session = WebDriver.createSession(executor, caps);
  const timeout = new Promise((_, reject) =>
    setTimeout(() => reject(new Error('no WebDriver session within the start limit')), LIMIT.start).unref(),
  );
  await Promise.race([session.getSession(), timeout]);
  await session.manage().setTimeouts({ script: LIMIT.step, pageLoad: LIMIT.start, implicit: 0 });
  return session;
}

export async function closeSession(session) {
  if (!session) return;
  await Promise.race([session.quit().catch(() => {}), new Promise((r) => setTimeout(r, 15_000).unref())]);
}

export function screenshotDir() {
  const dir = process.env.QUILBAN_GUI_SCREENSHOT_DIR || join(process.cwd(), 'gui-screenshots');
  mkdirSync(dir, { recursive: true });
  return dir;
}

export async function screenshot(session, name) {
  // Let the web view paint what the last script changed before the picture is taken.
  await session.executeAsyncScript(
    'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));',
  );
  const png = await session.takeScreenshot();
  const file = join(screenshotDir(), `${name}.png`);
  writeFileSync(file, Buffer.from(png, 'base64'));
  return file;
}

/** Sets a field's value the way typing does, so the page's input handlers run. */
export async function typeInto(session, selector, text) {
  const el = await session.findElement(By.css(selector));
  await el.clear();
  if (text !== '') await el.sendKeys(text);
  return el;
}

export async function textOf(session, selector) {
  const els = await session.findElements(By.css(selector));
  return els.length ? els[0].getText() : null;
}

export async function buttonByText(session, text) {
  return waitFor(`button "${text}"`, async () => {
    for (const b of await session.findElements(By.css('button'))) {
      if ((await b.getText()).trim() === text) return b;
    }
    return null;
  });
}

export async function waitText(session, text, ms = LIMIT.step) {
  return waitFor(`text "${text}"`, async () => {
    const body = await session.findElement(By.css('body')).getText();
    return body.includes(text) ? body : null;
  }, ms);
}

let checks = { passed: 0, failed: 0 };

/** Runs one named check and keeps going so one failure does not hide the rest. */
export async function check(name, fn) {
  try {
    await fn();
    checks.passed++;
    console.log(`ok - ${name}`);
  } catch (e) {
    checks.failed++;
    console.log(`not ok - ${name}\n  ${String(e?.stack ?? e).split('\n').join('\n  ')}`);
  }
}

export function summary() {
  console.log(`${checks.passed} passed, ${checks.failed} failed`);
  return checks.failed === 0 ? 0 : 1;
}
