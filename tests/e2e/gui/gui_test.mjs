// GUI end to end: the real desktop program in a private X server, driven through WebKitWebDriver.
// Sign-in with the TOTP step against the loopback account stand-in, the host check against a
// test host's real sshd, a deploy as a sudo user that asks for its password (the real install
// script and the real node), the progress rows, the result with pin and link, copy and open of
// the link, and sign-out clearing the secrets without waiting for a slow account service.
// Screenshots of the sign-in view, the filled form and the result at 1120x760 and 900x620 go to
// QUILBAN_GUI_SCREENSHOT_DIR.
//
// Environment: QUILBAN_TOVIK (the program), QUILBAN_GUI_FAKE_ACCOUNT (gui_fake_account),
// QUILBAN_TESTHOST (tests/e2e/testhost/testhost), QUILBAN_GUI_SCREENSHOT_DIR.
// Exit 0 on success, 1 on failure, 77 when this machine cannot run it (not root, no driver).

import { execFileSync, spawnSync } from 'node:child_process';
import { createHash, randomBytes, X509Certificate } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import https from 'node:https';
import assert from 'node:assert/strict';
import {
  By, Fatal, Key, LIMIT, buttonByText, closeSession, freePort, openSession, screenshot, screenshotDir, startDriver, startProcess,
  startXvfb, stopAll, stopProcess, typeInto, waitFor, waitText,
} from './lib/harness.mjs';
import { DONE_UNREACHABLE, STAGES } from './lib/stages.mjs';

const SKIP = 77;
const SIGN_OUT_SHOWS = 10_000;
const SIZES = [
  [1120, 760],
  [900, 620],
];

const program = process.env.QUILBAN_TOVIK;
const fakeAccountBin = process.env.QUILBAN_GUI_FAKE_ACCOUNT;
const testhost = process.env.QUILBAN_TESTHOST;

function skip(why) {
  console.log(`skipped: ${why}`);
  process.exit(SKIP);
}

if (process.getuid?.() !== 0) skip('the test host needs root');
for (const [what, path] of [
  ['QUILBAN_TOVIK', program],
  ['QUILBAN_GUI_FAKE_ACCOUNT', fakeAccountBin],
  ['QUILBAN_TESTHOST', testhost],
]) {
  if (!path || !existsSync(path)) {
    console.error(`${what} does not name an existing file: ${path}`);
    process.exit(1);
  }
}
for (const tool of ['Xvfb', 'WebKitWebDriver', 'xclip']) {
  if (spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0) skip(`${tool} is not installed`);
}

const b64url = (buf) => Buffer.from(buf).toString('base64url');

/** A deployment token as the account service issues one for a self-hosted group. */
function makeToken(groupId, title) {
  const token = {
    v: 1,
    group_id: groupId,
    title,
    owner: { display_name: 'Анна Тестова', username: 'anna', avatar_url: '' },
    secret: b64url(randomBytes(32)),
  };
  return b64url(JSON.stringify(token));
}

/** "SHA256:" + unpadded base64 of the key blob's SHA-256, as ssh-keygen -l prints it. */
function fingerprintOf(pubLine) {
  const blob = Buffer.from(pubLine.trim().split(/\s+/)[1], 'base64');
  return 'SHA256:' + createHash('sha256').update(blob).digest('base64').replace(/=+$/, '');
}

function startTestHost(name) {
  const out = execFileSync(testhost, ['start', name, '--owner', String(process.pid)], {
    encoding: 'utf8',
    timeout: LIMIT.start * 2,
  });
  const info = Object.fromEntries(out.trim().split('\n').map((l) => l.split('=', 2)));
  const accounts = Object.fromEntries(
    readFileSync(join(info.dir, 'accounts'), 'utf8').trim().split('\n').map((l) => {
      const at = l.indexOf('=');
      return [l.slice(0, at), l.slice(at + 1)];
    }),
  );
  const keysDir = join(info.dir, 'keys');
  const fingerprints = readdirSync(keysDir)
    .filter((f) => f.endsWith('.pub'))
    .map((f) => fingerprintOf(readFileSync(join(keysDir, f), 'utf8')));
  return { name, port: Number(info.port), dir: info.dir, accounts, fingerprints };
}

function hostExec(host, ...cmd) {
  return execFileSync(testhost, ['exec', host.name, ...cmd], { encoding: 'utf8', timeout: LIMIT.step });
}

async function startFakeAccount(user, password, code) {
  const child = startProcess(fakeAccountBin, [user, password, code], { stdio: ['pipe', 'pipe', 'pipe'] });
  const requests = [];
  let base;
  createInterface({ input: child.stdout }).on('line', (line) => {
    if (base === undefined) base = line.trim();
    else requests.push(JSON.parse(line));
  });
  await waitFor('the account stand-in to start', () => {
    if (child.exitCode !== null) throw new Fatal(`gui_fake_account ended: ${child.output}`);
    return base;
  }, LIMIT.start);
  return { child, base, requests };
}

/** GET /health over TLS with the node's certificate as the only trusted root. */
function nodeAnswers(port, certPem) {
  return new Promise((resolve) => {
    const req = https.get({ host: '127.0.0.1', port, path: '/health', ca: certPem, timeout: 12_000 }, (res) => {
      res.resume();
      resolve(res.statusCode >= 200 && res.statusCode <= 299);
    });
    req.on('timeout', () => req.destroy());
    req.on('error', () => resolve(false));
  });
}

async function pageText(session) {
  return session.findElement(By.css('body')).getText();
}

async function valueOf(session, selector) {
  return session.findElement(By.css(selector)).getAttribute('value');
}

async function resize(session, [width, height]) {
  await session.manage().window().setRect({ width, height });
  await waitFor(`the page to be ${width}x${height}`, async () => {
    const [w, h] = await session.executeScript('return [window.innerWidth, window.innerHeight]');
    return w === width && h === height;
  });
}

/** Screenshots at both sizes, back at the usual size afterwards. */
async function shots(session, name, prepare = async () => {}) {
  for (const size of SIZES) {
    await resize(session, size);
    await prepare();
    await screenshot(session, `${name}-${size[0]}x${size[1]}`);
  }
  await resize(session, SIZES[0]);
}

async function signIn(session, creds, { enter = false } = {}) {
  await waitText(session, 'Вход в аккаунт', LIMIT.start);
  await typeInto(session, 'input[autocomplete="username"]', creds.user);
  await typeInto(session, 'input[autocomplete="current-password"]', creds.password);
  await (await buttonByText(session, 'Войти')).click();
  await waitText(session, 'Код 2FA');
  assert.equal(await session.findElement(By.css('input[autocomplete="username"]')).isEnabled(), false);
  const code = await typeInto(session, 'input[autocomplete="one-time-code"]', creds.code);
  if (enter) await code.sendKeys(Key.ENTER);
  else await (await buttonByText(session, 'Подтвердить')).click();
  await waitText(session, 'Развернуть сервер группы');
}

function step(name) {
  console.log(`# ${name}`);
}

const home = mkdtempSync(join(tmpdir(), 'quilban-gui-'));
const openLog = join(home, 'opened-urls');
const creds = { user: 'anna', password: b64url(randomBytes(12)), code: String(100000 + (randomBytes(3).readUIntBE(0, 3) % 900000)) };
const groupId = '3d7c1e0a-5b2f-4a8e-9c61-0f2b7d4e8a19';
const title = 'Клуб <самостоятельного> хостинга';
let host;
let fake;
let session;
let status = 1;

rmSync(join(screenshotDir(), 'failure.png'), { force: true });
try {
  step('start the test host, the account stand-in, Xvfb and the driver');
  host = startTestHost(`gui-${process.pid}`);
  fake = await startFakeAccount(creds.user, creds.password, creds.code);
  const { display } = await startXvfb();
  const env = {
    PATH: process.env.PATH,
    DISPLAY: display,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_RUNTIME_DIR: home,
    QUILBAN_SSH_API_BASE: fake.base + '/',
    QUILBAN_TOVIK_OPEN_URL_LOG: openLog,
  };
  const { url: driverUrl, driver } = await startDriver(env);
  session = await openSession(driverUrl, program);

  step('sign-in view and the TOTP step');
  await resize(session, SIZES[0]);
  await waitText(session, 'Вход в аккаунт', LIMIT.start);
  await shots(session, 'signin');
  await signIn(session, creds);
  const logins = fake.requests.filter((r) => r.target === '/api/v1/auth/login').map((r) => JSON.parse(r.body));
  assert.equal(logins.length, 2);
  assert.equal(logins[0].totp_code, undefined);
  assert.equal(logins[1].totp_code, creds.code);
  assert.equal(logins[1].login_challenge, 'gui-challenge-1');
  const deviceId = await session.executeScript('return localStorage.getItem("quilban_tovik_device_id")');
  assert.match(deviceId, /^tovik-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(logins.map((l) => l.client_device_id), [deviceId, deviceId]);
  // Read from the DOM: WebDriver's visible text leaves out the ellipsis-cut lines of the block.
  const names = await session.executeScript(
    'return [...document.querySelectorAll(".account-names > *")].map((e) => e.textContent)',
  );
  assert.deepEqual(names, ['Анна Тестова', '@anna'], 'the account block shows the user');

  step('host check against the test host');
  const servicePort = await freePort();
  await typeInto(session, 'input[placeholder="203.0.113.10"]', '127.0.0.1');
  const portFields = await session.findElements(By.css('input[type="number"]'));
  await portFields[0].clear();
  await portFields[0].sendKeys(String(host.port));
  await portFields[1].clear();
  await portFields[1].sendKeys(String(servicePort));
  await (await buttonByText(session, 'Проверить host key')).click();
  const shown = await waitFor('the host key', async () => {
    const els = await session.findElements(By.css('.fingerprint-text code'));
    return els.length ? els[0].getText() : null;
  }, LIMIT.step);
  assert.ok(host.fingerprints.includes(shown), `fingerprint ${shown} is one of the host's keys`);
  await session.findElement(By.css('.confirm input')).click();
  await waitText(session, 'Host key подтверждён');

  step('SSH access as a sudo user with a password, and the token');
  await typeInto(session, '.single-field input[autocomplete="username"]', 'sudoask');
  const secretFields = await session.findElements(By.css('.single-field input[autocomplete="off"]'));
  assert.equal(secretFields.length, 2, 'SSH password and sudo password fields');
  await secretFields[0].sendKeys(host.accounts.sudoask);
  await secretFields[1].sendKeys(host.accounts.sudoask);
  await typeInto(session, 'textarea', makeToken(groupId, title));
  await shots(session, 'form', () => session.executeScript('document.querySelector(".workspace").scrollTop = 0'));
  await shots(session, 'form-end', () => session.executeScript('document.querySelector(".workspace").scrollTop = 1e6'));

  step('narrow layout at the minimum width');
  await resize(session, SIZES[1]);
  const [hostTop, sshTop] = await session.executeScript(
    'return [...document.querySelectorAll(".connection-fields label")].slice(0, 2).map((l) => l.getBoundingClientRect().top)',
  );
  assert.ok(sshTop > hostTop, 'the host field has a row of its own at 900 wide');
  await resize(session, SIZES[0]);

  step('deploy with progress rows');
  await session.executeScript(`
    window.__progressSeen = [];
    new MutationObserver(() => {
      const rows = [...document.querySelectorAll('.progress li')].map((li) => li.textContent.trim());
      if (rows.length) window.__progressSeen.push(rows);
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  `);
  await (await buttonByText(session, 'Развернуть')).click();
  await waitFor('the deploy to end', async () => {
    const text = await pageText(session);
    if (text.includes('Сервер готов')) return true;
    const errors = await session.findElements(By.css('.deploy-form .error-box'));
    if (errors.length) throw new Fatal(`deploy failed: ${await errors[0].getText()}`);
    return false;
  }, LIMIT.deploy);
  // The page must tell what is true of the node: ask it directly with the installed certificate.
  const certPem = hostExec(host, 'cat', '/etc/quilban-group/tls.crt');
  const reachable = await nodeAnswers(servicePort, certPem);
  console.log(`# the node ${reachable ? 'answers' : 'does not answer'} over TLS`);
  const seen = await session.executeScript('return window.__progressSeen');
  const expectedRows = STAGES.map(([, m]) => m);
  if (!reachable) expectedRows[expectedRows.length - 1] = DONE_UNREACHABLE;
  assert.deepEqual(seen[seen.length - 1], expectedRows, 'one row per stage, in order');

  step('result view with the pin and the link');
  const result = await pageText(session);
  assert.ok(result.includes(title), 'the group title, shown as text');
  assert.ok(result.includes(reachable ? 'Узел доступен и отвечает' : 'Сервис работает, но порт недоступен извне'));
  assert.equal(result.includes(`Разрешите входящий TCP-порт ${servicePort} в панели`), !reachable);
  assert.ok(result.includes(`https://127.0.0.1:${servicePort}`));
  assert.ok(result.includes('active / enabled'), 'the service check as systemd reported it');
  const pin = createHash('sha256').update(new X509Certificate(certPem).raw).digest('hex');
  assert.equal(await session.findElement(By.css('.result-list .mono')).getText(), pin);
  await shots(session, 'result');

  await (await buttonByText(session, 'Копировать ссылку')).click();
  const clip = await waitFor('the link on the clipboard', () => {
    const r = spawnSync('xclip', ['-o', '-selection', 'clipboard'], { env: { ...process.env, DISPLAY: display }, timeout: 10_000 });
    return r.status === 0 && r.stdout.length ? r.stdout.toString() : null;
  });
  const link = new URL(clip);
  assert.equal(`${link.protocol}//${link.host}${link.pathname}`, 'sandrilo://selfhost/connect');
  assert.deepEqual([...link.searchParams.keys()], ['group', 'base', 'pin']);
  assert.equal(link.searchParams.get('group'), groupId);
  assert.equal(link.searchParams.get('base'), `https://127.0.0.1:${servicePort}`);
  assert.equal(link.searchParams.get('pin'), pin);
  assert.ok(clip.includes(`base=https%3A%2F%2F127.0.0.1%3A${servicePort}`), 'base is percent-encoded');

  await (await buttonByText(session, 'Открыть в Sandrilo')).click();
  await waitFor('the opener to be asked', () => existsSync(openLog) && readFileSync(openLog, 'utf8').trim());
  assert.equal(readFileSync(openLog, 'utf8').trim(), clip);

  step('sign-out clears the secrets and keeps the rest');
  await (await buttonByText(session, 'Добавить другую группу')).click();
  await waitText(session, 'Развернуть сервер группы');
  assert.equal(await valueOf(session, 'textarea'), '', 'the token went with the deploy');
  const again = await session.findElements(By.css('.single-field input[autocomplete="off"]'));
  await again[0].sendKeys('typed-again');
  await again[1].sendKeys('typed-again');
  // A slow account service: its answer to the sign-out request is held back until released.
  // The page must not wait for it; the limit is well under the program's own 30 s limit for
  // that request, which is all an awaited sign-out would end with.
  fake.child.stdin.write('hold logout\n');
  await session.findElement(By.css('.sign-out')).click();
  await waitText(session, 'Вход в аккаунт', SIGN_OUT_SHOWS);
  await waitFor('the sign-out request', () =>
    fake.requests.some((r) => r.target === '/api/v1/auth/logout' && JSON.parse(r.body).refresh_token === 'gui-refresh-token'),
  );
  assert.ok(!fake.requests.some((r) => r.released), 'the sign-out answer is still held');
  const stored = await session.executeScript('return Object.keys(localStorage)');
  assert.deepEqual(stored, ['quilban_tovik_device_id'], 'nothing but the device id is stored');
  await signIn(session, creds, { enter: true });
  const after = await session.findElements(By.css('.single-field input[autocomplete="off"]'));
  assert.equal(await after[0].getAttribute('value'), '', 'SSH password cleared');
  assert.equal(await after[1].getAttribute('value'), '', 'sudo password cleared');
  assert.equal(await valueOf(session, 'input[placeholder="203.0.113.10"]'), '127.0.0.1', 'host kept');
  assert.equal(await valueOf(session, '.single-field input[autocomplete="username"]'), 'sudoask', 'login kept');
  const lastLogin = JSON.parse(fake.requests.filter((r) => r.target === '/api/v1/auth/login').at(-1).body);
  assert.equal(lastLogin.client_device_id, deviceId, 'the same device id on a later sign-in');
  // The old sign-out's answer comes only now, after the new sign-in; it must not undo it.
  fake.child.stdin.write('release logout\n');
  await waitFor('the held sign-out answer', () => fake.requests.some((r) => r.released === '/api/v1/auth/logout'));

  step('a reload keeps the sign-in and loses the form');
  await session.navigate().refresh();
  await waitText(session, 'Развернуть сервер группы', LIMIT.start);
  assert.equal(await valueOf(session, 'input[placeholder="203.0.113.10"]'), '', 'the form starts anew');
  assert.equal(await session.executeScript('return localStorage.getItem("quilban_tovik_device_id")'), deviceId);

  await closeSession(session);
  session = undefined;
  await stopProcess(driver);
  status = 0;
  console.log('1 passed, 0 failed');
} catch (e) {
  console.error(e);
  if (session) {
    await screenshot(session, 'failure').catch(() => {});
  }
  console.log('0 passed, 1 failed');
} finally {
  await closeSession(session);
  if (fake) fake.child.stdin.end();
  if (host) spawnSync(testhost, ['stop', host.name], { timeout: LIMIT.start });
  stopAll();
  rmSync(home, { recursive: true, force: true });
}
process.exit(status);
