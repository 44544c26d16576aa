// The page's form state and every rule that changes it. The component renders this state and
// calls these functions; nothing here touches the DOM, so the rules can be tested directly.
//
// Secrets (passwords, TOTP code, private key, passphrase, sudo password, deployment token) live
// only in this in-memory state; the only thing the page ever stores is the device identifier.

import type { Bridge, Unlisten } from './bridge';

export type AuthKind = 'password' | 'key';
export type StepId = 'account' | 'server' | 'deploy';

export interface HostKeyInfo {
  host?: string;
  port?: number;
  algorithm: string;
  fingerprint: string;
}

export interface ProgressEvent {
  stage: string;
  message: string;
}

export interface DeployResult {
  groupId?: string;
  title: string;
  baseUrl: string;
  tlsPin: string;
  connectionLink: string;
  reachable: boolean;
  serviceStatus: string;
}

export interface LoginResult {
  authenticated?: boolean;
  totpRequired?: boolean;
  loginChallenge?: string;
  user?: unknown;
}

export interface PageState {
  user: unknown;
  booting: boolean;
  loginBusy: boolean;
  loginUsername: string;
  loginPassword: string;
  showPassword: boolean;
  totpCode: string;
  loginChallenge: string;
  loginError: string;
  host: string;
  sshPort: number | null;
  servicePort: number | null;
  sshLogin: string;
  authKind: AuthKind;
  sshPassword: string;
  showSshPassword: boolean;
  privateKey: string;
  keyFileName: string;
  keyPassphrase: string;
  sudoPassword: string;
  deploymentToken: string;
  hostInfo: HostKeyInfo | null;
  fingerprintConfirmed: boolean;
  inspecting: boolean;
  deploying: boolean;
  workError: string;
  progressRows: ProgressEvent[];
  deployResult: DeployResult | null;
}

export function initialState(): PageState {
  return {
    user: null,
    booting: true,
    loginBusy: false,
    loginUsername: '',
    loginPassword: '',
    showPassword: false,
    totpCode: '',
    loginChallenge: '',
    loginError: '',
    host: '',
    sshPort: 22,
    servicePort: 7443,
    sshLogin: 'root',
    authKind: 'password',
    sshPassword: '',
    showSshPassword: false,
    privateKey: '',
    keyFileName: '',
    keyPassphrase: '',
    sudoPassword: '',
    deploymentToken: '',
    hostInfo: null,
    fingerprintConfirmed: false,
    inspecting: false,
    deploying: false,
    workError: '',
    progressRows: [],
    deployResult: null,
  };
}

export interface Step {
  id: StepId;
  title: string;
  number: string;
}

export const STEPS: readonly Step[] = [
  { id: 'account', title: 'Аккаунт', number: '01' },
  { id: 'server', title: 'Сервер', number: '02' },
  { id: 'deploy', title: 'Деплой', number: '03' },
];

export const DEVICE_ID_KEY = 'quilban_tovik_device_id';
const DEVICE_ID_PREFIX = 'tovik-';

// ---- derived values ----

export function activeStep(s: Pick<PageState, 'user' | 'deployResult'>): StepId {
  if (s.user == null) return 'account';
  return s.deployResult ? 'deploy' : 'server';
}

export function stepComplete(id: StepId, s: Pick<PageState, 'user' | 'deployResult'>): boolean {
  return (id === 'account' && s.user != null) || (id === 'server' && s.deployResult != null);
}

function field(record: unknown, key: string): string {
  if (record === null || typeof record !== 'object') return '';
  const value = (record as Record<string, unknown>)[key];
  return typeof value === 'string' ? value : '';
}

export function displayName(user: unknown): string {
  const full = [field(user, 'first_name'), field(user, 'last_name')].filter((p) => p !== '').join(' ');
  if (full !== '') return full;
  return field(user, 'username') || 'Sandrilo';
}

/** The "@" line of the account block: "@" alone when the record has no user name. */
export function userHandle(user: unknown): string {
  return '@' + field(user, 'username');
}

/** The avatar's letter: the first character (not UTF-16 unit) of the display name, upper case. */
export function avatarLetter(user: unknown): string {
  const [first = ''] = displayName(user);
  return first.toUpperCase();
}

export function canDeploy(s: PageState): boolean {
  if (s.user == null || s.hostInfo == null || !s.fingerprintConfirmed) return false;
  if (s.deploymentToken.trim() === '' || s.sshLogin.trim() === '') return false;
  if (s.authKind === 'password') return s.sshPassword !== '';
  if (s.authKind === 'key') return s.privateKey !== '';
  return false;
}

/** The sudo field shows for any login other than exactly "root" as typed. */
export function showSudoField(sshLogin: string): boolean {
  return sshLogin !== 'root';
}

export function loginSubmitDisabled(s: PageState): boolean {
  return (
    s.loginBusy ||
    s.loginUsername.trim() === '' ||
    s.loginPassword === '' ||
    (s.loginChallenge !== '' && s.totpCode.trim() === '')
  );
}

export function loginSubmitText(s: PageState): string {
  if (s.loginBusy) return 'Проверка...';
  return s.loginChallenge !== '' ? 'Подтвердить' : 'Войти';
}

/** The hint under a result whose node port is closed; an empty port field adds nothing. */
export function unreachableHint(servicePort: number | null): string {
  return `Разрешите входящий TCP-порт ${servicePort ?? ''} в панели VPS-провайдера и повторно откройте ссылку.`;
}

// ---- conversions ----

/** Ordinary number conversion of a port field: an empty field is 0, anything else as it is. */
export function portNumber(value: number | string | null | undefined): number {
  return Number(value ?? 0);
}

export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return 'Неизвестная ошибка';
}

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function ensureDeviceId(storage: KeyValueStorage, randomUUID: () => string): string {
  let id = storage.getItem(DEVICE_ID_KEY);
  if (!id) {
    id = DEVICE_ID_PREFIX + randomUUID();
    storage.setItem(DEVICE_ID_KEY, id);
  } else if (!id.startsWith(DEVICE_ID_PREFIX)) {
    id = DEVICE_ID_PREFIX + id;
    storage.setItem(DEVICE_ID_KEY, id);
  }
  return id;
}

// ---- command records (keys in the order the program's readers document) ----

export function loginArgs(s: PageState, deviceId: string) {
  return {
    input: {
      username: s.loginUsername,
      password: s.loginPassword,
      deviceId,
      totpCode: s.totpCode === '' ? null : s.totpCode,
      loginChallenge: s.loginChallenge === '' ? null : s.loginChallenge,
    },
  };
}

export function hostArgs(s: PageState) {
  return { input: { host: s.host, port: portNumber(s.sshPort) } };
}

export function deployArgs(s: PageState) {
  return {
    input: {
      host: s.host,
      sshPort: portNumber(s.sshPort),
      servicePort: portNumber(s.servicePort),
      username: s.sshLogin,
      authKind: s.authKind,
      password: s.sshPassword,
      privateKey: s.privateKey,
      keyPassphrase: s.keyPassphrase,
      sudoPassword: s.sudoPassword,
      expectedFingerprint: s.hostInfo?.fingerprint ?? '',
      deploymentToken: s.deploymentToken,
    },
  };
}

// ---- rules that change the state ----

/** One row per stage: the stage's earlier row goes, the new message is appended at the end. */
export function applyProgress(rows: readonly ProgressEvent[], event: ProgressEvent): ProgressEvent[] {
  return [...rows.filter((row) => row.stage !== event.stage), { stage: event.stage, message: event.message }];
}

function toProgressEvent(payload: unknown): ProgressEvent | null {
  if (payload === null || typeof payload !== 'object') return null;
  const { stage, message } = payload as Record<string, unknown>;
  if (typeof stage !== 'string' || typeof message !== 'string') return null;
  return { stage, message };
}

export function onProgress(s: PageState, payload: unknown): void {
  const event = toProgressEvent(payload);
  if (event) s.progressRows = applyProgress(s.progressRows, event);
}

/** An edit of the host or the SSH port makes the checked key and any result stale. */
export function onHostEdited(s: PageState): void {
  s.hostInfo = null;
  s.fingerprintConfirmed = false;
  s.deployResult = null;
}

export function clearAfterSignOut(s: PageState): void {
  s.user = null;
  s.deployResult = null;
  s.progressRows = [];
  s.sshPassword = '';
  s.sudoPassword = '';
  s.privateKey = '';
}

export function clearAfterDeploy(s: PageState, result: DeployResult): void {
  s.deployResult = result;
  s.sshPassword = '';
  s.sudoPassword = '';
  s.keyPassphrase = '';
  s.deploymentToken = '';
}

export function addAnotherGroup(s: PageState): void {
  s.deployResult = null;
  s.progressRows = [];
  s.hostInfo = null;
  s.fingerprintConfirmed = false;
}

// ---- flows that call the program ----

function userOf(answer: unknown): unknown {
  if (answer === null || typeof answer !== 'object') return null;
  return (answer as LoginResult).user ?? null;
}

/**
 * Asks the program for the session and subscribes to deploy progress. Resolves to the
 * subscription's drop function, or null when there is none.
 */
export async function start(s: PageState, b: Bridge): Promise<Unlisten | null> {
  let unlisten: Unlisten | null = null;
  try {
    const answer = await b.invoke('auth_status', {});
    const authenticated = answer !== null && typeof answer === 'object' && (answer as LoginResult).authenticated === true;
    s.user = authenticated ? userOf(answer) : null;
    unlisten = await b.listen('injector-progress', (payload) => onProgress(s, payload));
  } catch (e) {
    s.loginError = errorText(e);
  } finally {
    s.booting = false;
  }
  return unlisten;
}

export interface SignInEnv {
  storage: KeyValueStorage;
  randomUUID: () => string;
}

export async function signIn(s: PageState, b: Bridge, env: SignInEnv): Promise<void> {
  s.loginError = '';
  s.loginBusy = true;
  try {
    const deviceId = ensureDeviceId(env.storage, env.randomUUID);
    const answer = (await b.invoke('login', loginArgs(s, deviceId))) as LoginResult | null;
    if (answer?.totpRequired === true) {
      s.loginChallenge = answer.loginChallenge ?? '';
      s.totpCode = '';
      return;
    }
    s.user = userOf(answer);
    s.loginPassword = '';
    s.totpCode = '';
    s.loginChallenge = '';
  } catch (e) {
    s.loginError = errorText(e);
  } finally {
    s.loginBusy = false;
  }
}

/**
 * Signs out at once. The program drops its session as soon as `logout` starts; the request to
 * the account service that follows may take long, and its outcome is ignored, so it is not awaited.
 */
export function signOut(s: PageState, b: Bridge): void {
  new Promise((resolve) => resolve(b.invoke('logout', {}))).catch(() => {
    // A failed sign-out changes nothing here: the page has signed out already.
  });
  clearAfterSignOut(s);
}

export async function checkHost(s: PageState, b: Bridge): Promise<void> {
  s.workError = '';
  s.hostInfo = null;
  s.fingerprintConfirmed = false;
  s.inspecting = true;
  const args = hostArgs(s);
  try {
    const info = (await b.invoke('inspect_host', args)) as HostKeyInfo;
    // The fields may have been edited while the host answered; a key checked for an address the
    // form no longer shows must not be offered for confirmation.
    const now = hostArgs(s).input;
    if (now.host === args.input.host && now.port === args.input.port) s.hostInfo = info;
  } catch (e) {
    s.workError = errorText(e);
  } finally {
    s.inspecting = false;
  }
}

export async function deploy(s: PageState, b: Bridge): Promise<void> {
  if (s.hostInfo == null || !canDeploy(s)) return;
  s.workError = '';
  s.deployResult = null;
  s.progressRows = [];
  s.deploying = true;
  try {
    const result = (await b.invoke('deploy', deployArgs(s))) as DeployResult;
    clearAfterDeploy(s, result);
  } catch (e) {
    s.workError = errorText(e);
  } finally {
    s.deploying = false;
  }
}

/** Reads a chosen private key file; choosing nothing changes nothing. */
export async function chooseKeyFile(s: PageState, file: File | null | undefined): Promise<void> {
  if (!file) return;
  const text = await file.text();
  s.privateKey = text;
  s.keyFileName = file.name;
}

export async function openConnectionLink(s: PageState, b: Bridge): Promise<void> {
  if (!s.deployResult) return;
  try {
    await b.openUrl(s.deployResult.connectionLink);
  } catch {
    // The shell refuses what its scope does not admit; the page shows nothing for it.
  }
}

export async function copyConnectionLink(
  s: PageState,
  clipboard: Pick<Clipboard, 'writeText'> | undefined,
): Promise<void> {
  if (!s.deployResult) return;
  try {
    await clipboard?.writeText(s.deployResult.connectionLink);
  } catch {
    // A refused clipboard write is not shown; nothing on the page changes.
  }
}
