import { describe, expect, it } from 'vitest';
import {
  DEVICE_ID_KEY,
  activeStep,
  addAnotherGroup,
  applyProgress,
  avatarLetter,
  canDeploy,
  checkHost,
  copyConnectionLink,
  deploy,
  deployArgs,
  displayName,
  ensureDeviceId,
  errorText,
  hostArgs,
  initialState,
  loginSubmitDisabled,
  onHostEdited,
  onProgress,
  openConnectionLink,
  portNumber,
  showSudoField,
  signIn,
  signOut,
  start,
  unreachableHint,
  userHandle,
  type DeployResult,
  type PageState,
} from '../src/state';
import { FakeBridge, deferred } from './fake_bridge';

const RESULT: DeployResult = {
  groupId: 'g-1',
  title: 'Клуб',
  baseUrl: 'https://203.0.113.10:7443',
  tlsPin: 'ab'.repeat(32),
  connectionLink: 'sandrilo://selfhost/connect?group=g-1&base=https%3A%2F%2F203.0.113.10%3A7443&pin=ab',
  reachable: true,
  serviceStatus: 'active',
};

function memoryStorage(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return {
    items,
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, v),
  };
}

/** Lets every settled promise run its handlers. */
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

/** A signed-in form with everything a password deploy needs. */
function readyForm(over: Partial<PageState> = {}): PageState {
  return {
    ...initialState(),
    booting: false,
    user: { username: 'anna' },
    host: '203.0.113.10',
    sshLogin: 'deployer',
    sshPassword: 'ssh-pass',
    sudoPassword: 'sudo-pass',
    keyPassphrase: 'phrase',
    privateKey: 'KEY',
    keyFileName: 'id_ed25519',
    deploymentToken: 'token',
    hostInfo: { algorithm: 'ssh-ed25519', fingerprint: 'SHA256:abc' },
    fingerprintConfirmed: true,
    ...over,
  };
}

describe('displayName', () => {
  it.each([
    [{ first_name: 'Анна', last_name: 'Петрова', username: 'anna' }, 'Анна Петрова'],
    [{ first_name: 'Анна', last_name: '', username: 'anna' }, 'Анна'],
    [{ last_name: 'Петрова' }, 'Петрова'],
    [{ first_name: '', last_name: '', username: 'anna' }, 'anna'],
    [{ first_name: 7, username: 'anna' }, 'anna'],
    [{ username: '' }, 'Sandrilo'],
    [{}, 'Sandrilo'],
    [null, 'Sandrilo'],
    ['anna', 'Sandrilo'],
  ])('%j gives %s', (user, expected) => {
    expect(displayName(user)).toBe(expected);
  });

  it('gives the avatar letter and the @ line', () => {
    expect(avatarLetter({ first_name: 'ёж' })).toBe('Ё');
    expect(avatarLetter({ username: '😀x' })).toBe('😀');
    expect(avatarLetter({})).toBe('S');
    expect(userHandle({ username: 'anna' })).toBe('@anna');
    expect(userHandle({ first_name: 'Анна' })).toBe('@');
  });
});

describe('canDeploy', () => {
  it.each<[string, Partial<PageState>, boolean]>([
    ['complete password form', {}, true],
    ['signed out', { user: null }, false],
    ['host not checked', { hostInfo: null }, false],
    ['fingerprint not ticked', { fingerprintConfirmed: false }, false],
    ['blank token', { deploymentToken: ' \t\n' }, false],
    ['blank login', { sshLogin: '  ' }, false],
    ['empty SSH password', { sshPassword: '' }, false],
    ['SSH password of spaces is used as typed', { sshPassword: '   ' }, true],
    ['key method with a key', { authKind: 'key' }, true],
    ['key method without a key, password typed', { authKind: 'key', privateKey: '' }, false],
    ['password method without a password, key chosen', { authKind: 'password', sshPassword: '' }, false],
  ])('%s', (_, over, expected) => {
    expect(canDeploy(readyForm(over))).toBe(expected);
  });
});

describe('progress rule', () => {
  it('keeps one row per stage, moved to the end on a repeat', () => {
    let rows = applyProgress([], { stage: 'validate', message: 'a' });
    rows = applyProgress(rows, { stage: 'connect', message: 'b' });
    rows = applyProgress(rows, { stage: 'validate', message: 'c' });
    expect(rows).toEqual([
      { stage: 'connect', message: 'b' },
      { stage: 'validate', message: 'c' },
    ]);
  });

  it('takes events with no deploy running and ignores payloads that are no progress event', () => {
    const s = initialState();
    onProgress(s, { stage: 'done', message: 'ok', extra: 1 });
    onProgress(s, 'text');
    onProgress(s, { stage: 'x' });
    expect(s.progressRows).toEqual([{ stage: 'done', message: 'ok' }]);
  });
});

describe('ensureDeviceId', () => {
  it.each([
    ['missing', undefined, 'tovik-0f8e3c1a-0000-4000-8000-000000000001', true],
    ['empty', '', 'tovik-0f8e3c1a-0000-4000-8000-000000000001', true],
    ['without the prefix', 'abc', 'tovik-abc', true],
    ['already prefixed', 'tovik-abc', 'tovik-abc', false],
  ])('%s', (_, stored, expected, writes) => {
    const storage = memoryStorage(stored === undefined ? {} : { [DEVICE_ID_KEY]: stored });
    let writesSeen = 0;
    const setItem = storage.setItem;
    storage.setItem = (k, v) => {
      writesSeen++;
      setItem(k, v);
    };
    expect(ensureDeviceId(storage, () => '0f8e3c1a-0000-4000-8000-000000000001')).toBe(expected);
    expect(storage.items.get(DEVICE_ID_KEY)).toBe(expected);
    expect(writesSeen > 0).toBe(writes);
  });

  it('sends the same identifier on every later sign-in', async () => {
    const storage = memoryStorage();
    const b = new FakeBridge({ login: () => ({ authenticated: false, totpRequired: false, loginChallenge: '', user: null }) });
    const s = { ...initialState(), loginUsername: 'anna', loginPassword: 'pw' };
    let n = 0;
    const env = { storage, randomUUID: () => `uuid-${++n}` };
    await signIn(s, b, env);
    s.loginPassword = 'pw';
    await signIn(s, b, env);
    expect(b.inputsOf('login').map((i) => i.deviceId)).toEqual(['tovik-uuid-1', 'tovik-uuid-1']);
  });
});

describe('port conversion', () => {
  it.each([
    [null, 0],
    [22, 22],
    [22.5, 22.5],
  ])('%j becomes %j', (field, sent) => {
    expect(portNumber(field)).toBe(sent);
  });

  it('sends 0 for cleared port fields in both records', () => {
    const s = readyForm({ sshPort: null, servicePort: null });
    expect(hostArgs(s)).toEqual({ input: { host: '203.0.113.10', port: 0 } });
    expect(deployArgs(s).input.sshPort).toBe(0);
    expect(deployArgs(s).input.servicePort).toBe(0);
  });

  it('shows nothing for an empty node port in the hint', () => {
    expect(unreachableHint(null)).toBe(
      'Разрешите входящий TCP-порт  в панели VPS-провайдера и повторно откройте ссылку.',
    );
    expect(unreachableHint(7443)).toContain('TCP-порт 7443 в панели');
  });
});

describe('deploy record', () => {
  it('always sends all eleven fields in order, as typed', () => {
    const s = readyForm({ host: ' 203.0.113.10 ', sshLogin: ' deployer', authKind: 'key', sshPassword: '' });
    const input = deployArgs(s).input;
    expect(Object.keys(input)).toEqual([
      'host', 'sshPort', 'servicePort', 'username', 'authKind', 'password', 'privateKey',
      'keyPassphrase', 'sudoPassword', 'expectedFingerprint', 'deploymentToken',
    ]);
    expect(input).toMatchObject({
      host: ' 203.0.113.10 ',
      username: ' deployer',
      authKind: 'key',
      password: '',
      privateKey: 'KEY',
      expectedFingerprint: 'SHA256:abc',
    });
  });
});

describe('sudo field', () => {
  it.each([
    ['root', false],
    ['Root', true],
    [' root', true],
    ['root ', true],
    ['', true],
    ['deployer', true],
  ])('login %j shows it: %s', (login, shown) => {
    expect(showSudoField(login)).toBe(shown);
  });
});

describe('sign-in', () => {
  it('goes through the code step and sends the code with the challenge', async () => {
    const b = new FakeBridge({
      login: ({ input }) =>
        (input as { totpCode: string | null }).totpCode === null
          ? { authenticated: false, totpRequired: true, loginChallenge: 'ch-1', user: null }
          : { authenticated: true, totpRequired: false, loginChallenge: '', user: { username: 'anna' } },
    });
    const s = { ...initialState(), booting: false, loginUsername: ' anna ', loginPassword: 'pw' };
    const env = { storage: memoryStorage(), randomUUID: () => 'u' };
    await signIn(s, b, env);
    expect(s).toMatchObject({ loginChallenge: 'ch-1', totpCode: '', user: null, loginBusy: false, loginPassword: 'pw' });

    s.totpCode = '123456';
    await signIn(s, b, env);
    expect(b.inputsOf('login')).toEqual([
      { username: ' anna ', password: 'pw', deviceId: 'tovik-u', totpCode: null, loginChallenge: null },
      { username: ' anna ', password: 'pw', deviceId: 'tovik-u', totpCode: '123456', loginChallenge: 'ch-1' },
    ]);
    expect(s).toMatchObject({ user: { username: 'anna' }, loginPassword: '', totpCode: '', loginChallenge: '' });
    expect(s.loginUsername).toBe(' anna ');
  });

  it('keeps the challenge after a wrong code and shows the text', async () => {
    const b = new FakeBridge({
      login: () => {
        throw 'Неверный код';
      },
    });
    const s = { ...initialState(), loginUsername: 'anna', loginPassword: 'pw', loginChallenge: 'ch-1', totpCode: '000000' };
    await signIn(s, b, { storage: memoryStorage(), randomUUID: () => 'u' });
    expect(s).toMatchObject({ loginError: 'Неверный код', loginChallenge: 'ch-1', totpCode: '000000', loginBusy: false });
  });

  it('disables the button for a blank name, an empty password or a blank pending code', () => {
    const base = { ...initialState(), loginUsername: 'anna', loginPassword: 'pw' };
    expect(loginSubmitDisabled(base)).toBe(false);
    expect(loginSubmitDisabled({ ...base, loginUsername: '   ' })).toBe(true);
    expect(loginSubmitDisabled({ ...base, loginPassword: '' })).toBe(true);
    expect(loginSubmitDisabled({ ...base, loginChallenge: 'c', totpCode: ' ' })).toBe(true);
    expect(loginSubmitDisabled({ ...base, loginBusy: true })).toBe(true);
  });
});

describe('start', () => {
  it('subscribes after the session query, also when signed out', async () => {
    const b = new FakeBridge({ auth_status: () => ({ authenticated: false, totpRequired: false, loginChallenge: '', user: { username: 'x' } }) });
    const s = initialState();
    const unlisten = await start(s, b);
    expect(s).toMatchObject({ user: null, booting: false, loginError: '' });
    expect(b.listeners.has('injector-progress')).toBe(true);
    unlisten?.();
    expect(b.dropped).toEqual(['injector-progress']);
  });

  it('shows a failed session query on the sign-in view and does not subscribe', async () => {
    const b = new FakeBridge({
      auth_status: () => {
        throw 'auth state is unavailable';
      },
    });
    const s = initialState();
    expect(await start(s, b)).toBeNull();
    expect(s).toMatchObject({ user: null, booting: false, loginError: 'auth state is unavailable' });
    expect(b.listeners.size).toBe(0);
  });

  it.each([
    ['plain text', 'Сессия Sandrilo недействительна', 'Сессия Sandrilo недействительна'],
    ['an error object', new Error('boom'), 'boom'],
    ['anything else', { code: 1 }, 'Неизвестная ошибка'],
  ])('error text of %s', (_, e, text) => {
    expect(errorText(e)).toBe(text);
  });
});

describe('clearing rules', () => {
  it('sign-out clears the session, result, rows and three secrets and keeps the rest, even when logout fails', async () => {
    const b = new FakeBridge({
      logout: () => {
        throw 'network down';
      },
    });
    const s = readyForm({ deployResult: RESULT, progressRows: [{ stage: 'done', message: 'x' }] });
    signOut(s, b);
    await flush();
    expect(s).toMatchObject({
      user: null,
      deployResult: null,
      progressRows: [],
      sshPassword: '',
      sudoPassword: '',
      privateKey: '',
      keyPassphrase: 'phrase',
      deploymentToken: 'token',
      keyFileName: 'id_ed25519',
      hostInfo: { fingerprint: 'SHA256:abc' },
      fingerprintConfirmed: true,
      host: '203.0.113.10',
    });
  });

  it.each([
    ['answers later', (d: ReturnType<typeof deferred>) => d.resolve(null)],
    ['fails later', (d: ReturnType<typeof deferred>) => d.reject('error sending request')],
  ])('sign-out does not wait for logout, and a logout that %s changes nothing', async (_, settle) => {
    const pending = deferred();
    const b = new FakeBridge({
      logout: () => pending.promise,
      login: () => ({ authenticated: true, user: { username: 'boris' } }),
    });
    const s = readyForm({ deployResult: RESULT });
    signOut(s, b);
    expect(b.calls).toEqual([{ cmd: 'logout', args: {} }]);
    expect(s).toMatchObject({ user: null, deployResult: null, sshPassword: '' });
    expect(activeStep(s)).toBe('account');

    // Signing in again while the old sign-out is still on its way keeps the new session.
    s.loginUsername = 'boris';
    s.loginPassword = 'pw';
    await signIn(s, b, { storage: memoryStorage(), randomUUID: () => 'u' });
    settle(pending);
    await flush();
    expect(s.user).toEqual({ username: 'boris' });
    expect(s.loginError).toBe('');
  });

  it('sign-out signs out locally when the bridge throws at once', () => {
    const b = new FakeBridge();
    b.invoke = () => {
      throw 'Мост программы недоступен';
    };
    const s = readyForm();
    signOut(s, b);
    expect(s.user).toBeNull();
  });

  it('a successful deploy clears four secrets and keeps the key', async () => {
    const b = new FakeBridge({ deploy: () => RESULT });
    const s = readyForm({ progressRows: [{ stage: 'old', message: 'x' }], workError: 'old' });
    await deploy(s, b);
    expect(s).toMatchObject({
      deployResult: RESULT,
      deploying: false,
      workError: '',
      sshPassword: '',
      sudoPassword: '',
      keyPassphrase: '',
      deploymentToken: '',
      privateKey: 'KEY',
      keyFileName: 'id_ed25519',
    });
    expect(activeStep(s)).toBe('deploy');
  });

  it('a failed deploy keeps its rows and every secret', async () => {
    const b = new FakeBridge({
      deploy: () => {
        b.emit('injector-progress', { stage: 'connect', message: 'Подключение к SSH-серверу' });
        throw 'SSH-сервер отклонил вход';
      },
    });
    const s = readyForm();
    b.listeners.set('injector-progress', (p) => onProgress(s, p));
    await deploy(s, b);
    expect(s).toMatchObject({
      workError: 'SSH-сервер отклонил вход',
      deployResult: null,
      deploying: false,
      progressRows: [{ stage: 'connect', message: 'Подключение к SSH-серверу' }],
      sshPassword: 'ssh-pass',
      sudoPassword: 'sudo-pass',
      keyPassphrase: 'phrase',
      deploymentToken: 'token',
    });
  });

  it('a deploy that is not allowed makes no call', async () => {
    const b = new FakeBridge({ deploy: () => RESULT });
    await deploy(readyForm({ fingerprintConfirmed: false }), b);
    await deploy(readyForm({ hostInfo: null }), b);
    expect(b.calls).toEqual([]);
  });

  it('"Добавить другую группу" drops the result and the host check and keeps the form', () => {
    const s = readyForm({ deployResult: RESULT, progressRows: [{ stage: 'done', message: 'x' }], sshPassword: '' });
    addAnotherGroup(s);
    expect(s).toMatchObject({
      deployResult: null,
      progressRows: [],
      hostInfo: null,
      fingerprintConfirmed: false,
      host: '203.0.113.10',
      sshLogin: 'deployer',
      privateKey: 'KEY',
    });
    expect(activeStep(s)).toBe('server');
  });

  it('an edit of the host or SSH port drops the check, the tick and the result', () => {
    const s = readyForm({ deployResult: RESULT });
    onHostEdited(s);
    expect(s).toMatchObject({ hostInfo: null, fingerprintConfirmed: false, deployResult: null });
    expect(canDeploy(s)).toBe(false);
  });

  it('drops a host key that arrives after the address was edited', async () => {
    const answers: ((v: unknown) => void)[] = [];
    const b = new FakeBridge({ inspect_host: () => new Promise((resolve) => answers.push(resolve)) });
    const s = readyForm({ hostInfo: null, fingerprintConfirmed: false });
    const first = checkHost(s, b);
    s.host = '198.51.100.7';
    onHostEdited(s);
    answers[0]({ algorithm: 'ssh-ed25519', fingerprint: 'SHA256:old' });
    await first;
    expect(s).toMatchObject({ hostInfo: null, inspecting: false, workError: '' });

    const second = checkHost(s, b);
    s.host = '203.0.113.10';
    s.host = '198.51.100.7';
    answers[1]({ algorithm: 'ssh-ed25519', fingerprint: 'SHA256:new' });
    await second;
    expect(s.hostInfo).toEqual({ algorithm: 'ssh-ed25519', fingerprint: 'SHA256:new' });
  });

  it('a host check starts from nothing and keeps the error of a failure', async () => {
    const b = new FakeBridge({
      inspect_host: () => {
        throw 'SSH-сервер не ответил за 15 секунд';
      },
    });
    const s = readyForm({ workError: 'old' });
    await checkHost(s, b);
    expect(s).toMatchObject({
      hostInfo: null,
      fingerprintConfirmed: false,
      inspecting: false,
      workError: 'SSH-сервер не ответил за 15 секунд',
    });
  });
});

describe('result actions', () => {
  it('hand the link over and stay silent when the opener or the clipboard refuses', async () => {
    const b = new FakeBridge();
    const s = readyForm({ deployResult: RESULT });
    const written: string[] = [];
    await openConnectionLink(s, b);
    await copyConnectionLink(s, { writeText: async (t: string) => void written.push(t) });
    expect(b.opened).toEqual([RESULT.connectionLink]);
    expect(written).toEqual([RESULT.connectionLink]);

    b.openUrl = async (url) => {
      throw 'Not allowed to open url ' + url;
    };
    const before = structuredClone(s);
    await openConnectionLink(s, b);
    await copyConnectionLink(s, { writeText: () => Promise.reject(new Error('denied')) });
    await copyConnectionLink(s, undefined);
    expect(s).toEqual(before);
  });

  it('do nothing without a result', async () => {
    const b = new FakeBridge();
    const written: string[] = [];
    await openConnectionLink(readyForm(), b);
    await copyConnectionLink(readyForm(), { writeText: async (t: string) => void written.push(t) });
    expect(b.opened).toEqual([]);
    expect(written).toEqual([]);
  });
});
