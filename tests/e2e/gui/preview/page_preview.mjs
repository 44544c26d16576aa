// Renders the built page (page/build) in WebKitGTK's MiniBrowser under Xvfb with a stand-in
// bridge, walks it from sign-in to the result and writes screenshots of each view at the
// window's usual and minimum sizes. It looks at the page alone; the GUI test proper drives the
// real desktop program.
//
//   node preview/page_preview.mjs [screenshot dir]

import { createServer } from 'node:http';
import { readFileSync, existsSync } from 'node:fs';
import { join, extname, normalize, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { once } from 'node:events';
import {
  By, LIMIT, buttonByText, closeSession, openSession, screenshot, startDriver, startXvfb, stopAll,
  typeInto, waitFor, waitText,
} from '../lib/harness.mjs';
import { DONE_UNREACHABLE, STAGES } from '../lib/stages.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const buildDir = join(here, '../../../../page/build');
const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
if (process.argv[2]) process.env.QUILBAN_GUI_SCREENSHOT_DIR = process.argv[2];

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };

function serve() {
  const fake =
    `window.__previewStages = ${JSON.stringify(STAGES)};\n` +
    `window.__previewUnreachable = ${JSON.stringify(DONE_UNREACHABLE)};\n` +
    readFileSync(join(here, 'fake-bridge.js'), 'utf8');
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    if (path === '/fake-bridge.js') {
      res.writeHead(200, { 'content-type': TYPES['.js'] });
      return res.end(fake);
    }
    const rel = normalize(path === '/' ? '/index.html' : path);
    const file = join(buildDir, rel);
    if (!file.startsWith(buildDir) || !existsSync(file)) {
      res.writeHead(404);
      return res.end();
    }
    let body = readFileSync(file);
    if (rel === '/index.html') {
      body = Buffer.from(body.toString().replace('<head>', '<head>\n    <script src="/fake-bridge.js"></script>'));
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(body);
  });
  server.listen(0, '127.0.0.1');
  return server;
}

async function walk(session, url, size) {
  await session.manage().window().setRect({ width: size[0], height: size[1] });
  await session.get(url);
  const tag = `${size[0]}x${size[1]}`;
  await waitText(session, 'Вход в аккаунт');
  await screenshot(session, `preview-signin-${tag}`);

  await typeInto(session, 'input[autocomplete="username"]', 'anna');
  await typeInto(session, 'input[autocomplete="current-password"]', 'secret');
  await (await buttonByText(session, 'Войти')).click();
  await waitText(session, 'Код 2FA');
  await typeInto(session, 'input[autocomplete="one-time-code"]', '123456');
  await screenshot(session, `preview-signin-code-${tag}`);
  await (await buttonByText(session, 'Подтвердить')).click();
  await waitText(session, 'Развернуть сервер группы');

  await typeInto(session, 'input[placeholder="203.0.113.10"]', '203.0.113.10');
  await (await buttonByText(session, 'Проверить host key')).click();
  await waitText(session, 'SHA256:');
  await session.findElement(By.css('.confirm input')).click();
  await typeInto(session, '.single-field input[autocomplete="username"]', 'deployer');
  await typeInto(session, '.single-field input[autocomplete="off"]', 'ssh-password');
  await typeInto(session, 'textarea', 'eyJ2IjoxLCJncm91cF9pZCI6IjdmMWMyYTRlIiwidGl0bGUiOiLQmtC70YPQsSJ9');
  await session.executeScript('document.querySelector(".workspace").scrollTop = 0');
  await screenshot(session, `preview-form-${tag}`);
  await session.executeScript('document.querySelector(".workspace").scrollTop = 10000');
  await screenshot(session, `preview-form-scrolled-${tag}`);

  const token = await session.findElement(By.css('textarea')).getAttribute('value');
  await typeInto(session, 'textarea', 'fail');
  await (await buttonByText(session, 'Развернуть')).click();
  await waitText(session, 'useradd');
  await screenshot(session, `preview-failed-${tag}`);
  await typeInto(session, 'textarea', token);
  await (await buttonByText(session, 'Развернуть')).click();
  await waitText(session, 'Сервер готов');
  await screenshot(session, `preview-result-${tag}`);
  await (await buttonByText(session, 'Добавить другую группу')).click();
  await waitFor('the form again', async () => (await session.findElements(By.css('.deploy-form'))).length > 0);
  await session.findElement(By.css('.sign-out')).click();
  await waitText(session, 'Вход в аккаунт');
}

const server = serve();
await once(server, 'listening');
const url = `http://127.0.0.1:${server.address().port}/`;
let session;
let status = 0;
try {
  const { display } = await startXvfb();
  const { url: driverUrl } = await startDriver({ ...process.env, DISPLAY: display });
  session = await openSession(driverUrl, MINIBROWSER);
  for (const size of [[1120, 760], [900, 620]]) await walk(session, url, size);
  console.log('preview screenshots written');
} catch (e) {
  console.error(e);
  status = 1;
} finally {
  await closeSession(session);
  server.close();
  stopAll();
}
process.exit(status);
