import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import App from '../src/App.svelte';
import { setBridge } from '../src/bridge';
import { DEVICE_ID_KEY } from '../src/state';
import { FakeBridge, deferred } from './fake_bridge';

const USER = { first_name: 'Анна', last_name: '', username: 'anna' };
const SIGNED_IN = { authenticated: true, totpRequired: false, loginChallenge: '', user: USER };
const SIGNED_OUT = { authenticated: false, totpRequired: false, loginChallenge: '', user: null };
const HOST_KEY = { host: '203.0.113.10', port: 22, algorithm: 'ssh-ed25519', fingerprint: 'SHA256:' + 'A'.repeat(43) };
const RESULT = {
  groupId: 'g-1',
  title: 'Клуб любителей',
  baseUrl: 'https://203.0.113.10:7443',
  tlsPin: '0f'.repeat(32),
  connectionLink: 'sandrilo://selfhost/connect?base=https%3A%2F%2F203.0.113.10%3A7443&group=g-1&pin=0f',
  reachable: false,
  serviceStatus: 'active',
};

let b: FakeBridge;

beforeEach(() => {
  localStorage.clear();
  b = new FakeBridge({
    auth_status: () => SIGNED_IN,
    inspect_host: () => HOST_KEY,
    logout: () => null,
  });
  setBridge(b);
});

afterEach(() => {
  cleanup();
  setBridge(null);
});

function input(label: string): HTMLInputElement {
  return screen.getByLabelText(label, { selector: 'input, textarea' }) as HTMLInputElement;
}

async function type(label: string, value: string) {
  await fireEvent.input(input(label), { target: { value } });
}

async function signedInForm() {
  render(App);
  await screen.findByText('Развернуть сервер группы');
  await type('IP или DNS', '203.0.113.10');
  await fireEvent.click(screen.getByRole('button', { name: 'Проверить host key' }));
  await screen.findByText(HOST_KEY.fingerprint);
}

describe('sign-in view', () => {
  it('stores the device id and runs the code step', async () => {
    b.answers.auth_status = () => SIGNED_OUT;
    b.answers.login = ({ input }) =>
      (input as { loginChallenge: string | null }).loginChallenge
        ? SIGNED_IN
        : { authenticated: false, totpRequired: true, loginChallenge: 'ch-9', user: null };
    render(App);
    expect(screen.getByText('QUILBANtovik')).toBeInTheDocument();
    const submit = await screen.findByRole('button', { name: 'Войти' });
    expect(submit).toBeDisabled();

    await type('Юзернейм', '   ');
    await type('Пароль', 'secret');
    expect(submit).toBeDisabled();
    await type('Юзернейм', ' anna ');
    expect(submit).toBeEnabled();

    await fireEvent.click(screen.getByRole('button', { name: 'Показать пароль' }));
    expect(input('Пароль').type).toBe('text');

    await fireEvent.submit(submit.closest('form')!);
    const code = await screen.findByLabelText('Код 2FA');
    expect(code).toHaveAttribute('maxlength', '8');
    expect(code).toHaveAttribute('autocomplete', 'one-time-code');
    expect(input('Юзернейм')).toBeDisabled();
    expect(input('Пароль')).toBeDisabled();
    const confirm = screen.getByRole('button', { name: 'Подтвердить' });
    expect(confirm).toBeDisabled();

    await type('Код 2FA', '123456');
    await fireEvent.submit(confirm.closest('form')!);
    await screen.findByText('Развернуть сервер группы');

    const stored = localStorage.getItem(DEVICE_ID_KEY)!;
    expect(stored).toMatch(/^tovik-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(b.inputsOf('login')).toEqual([
      { username: ' anna ', password: 'secret', deviceId: stored, totpCode: null, loginChallenge: null },
      { username: ' anna ', password: 'secret', deviceId: stored, totpCode: '123456', loginChallenge: 'ch-9' },
    ]);
  });

  it('shows a failed start on the sign-in view', async () => {
    b.answers.auth_status = () => {
      throw 'auth state is unavailable';
    };
    render(App);
    expect(await screen.findByRole('alert')).toHaveTextContent('auth state is unavailable');
    expect(b.listeners.size).toBe(0);
  });
});

describe('working view', () => {
  it('shows the account block and drops the subscription when destroyed', async () => {
    const { unmount } = render(App);
    expect(await screen.findByText('Анна')).toBeInTheDocument();
    expect(screen.getByText('@anna')).toBeInTheDocument();
    expect(screen.getByText('А')).toHaveClass('avatar');
    expect(screen.getByText('Аккаунт').closest('li')).toHaveClass('complete');
    expect(screen.getByText('Сервер').closest('li')).toHaveClass('active');
    unmount();
    expect(b.dropped).toEqual(['injector-progress']);
  });

  it('sends port 0 for a cleared SSH port', async () => {
    render(App);
    await screen.findByText('Развернуть сервер группы');
    await type('IP или DNS', 'host.example');
    await type('SSH-порт', '');
    await fireEvent.click(screen.getByRole('button', { name: 'Проверить host key' }));
    expect(b.inputsOf('inspect_host')).toEqual([{ host: 'host.example', port: 0 }]);
  });

  it('hides and unticks the key check when the host or SSH port is edited, not the node port', async () => {
    await signedInForm();
    await fireEvent.click(screen.getByLabelText('Fingerprint совпадает с панелью VPS'));
    expect(screen.getByText('Host key подтверждён')).toBeInTheDocument();

    await type('Порт группы', '8443');
    expect(screen.getByText(HOST_KEY.fingerprint)).toBeInTheDocument();

    await type('IP или DNS', '203.0.113.11');
    expect(screen.queryByText(HOST_KEY.fingerprint)).toBeNull();
    expect(screen.getByText('Сначала подтвердите host key')).toBeInTheDocument();

    await fireEvent.click(screen.getByRole('button', { name: 'Проверить host key' }));
    await screen.findByText(HOST_KEY.fingerprint);
    await type('SSH-порт', '2222');
    expect(screen.queryByText(HOST_KEY.fingerprint)).toBeNull();
  });

  it('shows the sudo field for any login but exactly "root"', async () => {
    render(App);
    await screen.findByText('Развернуть сервер группы');
    expect(screen.queryByLabelText('Пароль sudo')).toBeNull();
    for (const login of ['Root', ' root', 'deployer']) {
      await type('Логин', login);
      expect(input('Пароль sudo')).toHaveAttribute('placeholder', 'Не нужен при NOPASSWD');
    }
    await type('Логин', 'root');
    expect(screen.queryByLabelText('Пароль sudo')).toBeNull();
  });

  it('keeps the SSH password shown and typed across a switch to the key method and back', async () => {
    render(App);
    await screen.findByText('Развернуть сервер группы');
    await type('SSH-пароль', 'pw');
    await fireEvent.click(screen.getByRole('button', { name: 'Показать SSH-пароль' }));
    expect(input('SSH-пароль').type).toBe('text');

    await fireEvent.click(screen.getByRole('button', { name: 'SSH-ключ' }));
    expect(screen.queryByLabelText('SSH-пароль')).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Пароль' }));
    expect(input('SSH-пароль').type).toBe('text');
    expect(input('SSH-пароль').value).toBe('pw');
  });

  it('needs a key file in the key method and sends both secrets', async () => {
    b.answers.deploy = () => RESULT;
    await signedInForm();
    await fireEvent.click(screen.getByLabelText('Fingerprint совпадает с панелью VPS'));
    await type('Deployment token', 'tok');
    await type('SSH-пароль', 'pw');
    const deployButton = screen.getByRole('button', { name: 'Развернуть' });
    expect(deployButton).toBeEnabled();

    await fireEvent.click(screen.getByRole('button', { name: 'SSH-ключ' }));
    expect(screen.getByRole('button', { name: 'SSH-ключ' })).toHaveClass('active');
    expect(deployButton).toBeDisabled();

    const chooser = document.querySelector('input[type=file]') as HTMLInputElement;
    await fireEvent.change(chooser, { target: { files: [] } });
    expect(screen.getByText('Выбрать приватный ключ')).toBeInTheDocument();
    const key = new File(['-----BEGIN OPENSSH PRIVATE KEY-----\n'], 'id_ed25519');
    await fireEvent.change(chooser, { target: { files: [key] } });
    await screen.findByText('id_ed25519');
    expect(deployButton).toBeEnabled();

    await fireEvent.click(deployButton);
    await screen.findByText('Сервер готов');
    expect(b.inputsOf('deploy')[0]).toMatchObject({
      authKind: 'key',
      password: 'pw',
      privateKey: '-----BEGIN OPENSSH PRIVATE KEY-----\n',
      expectedFingerprint: HOST_KEY.fingerprint,
      deploymentToken: 'tok',
    });
  });

  it('shows progress rows, then the result with its actions', async () => {
    const running = deferred();
    b.answers.deploy = () => running.promise;
    await signedInForm();
    await fireEvent.click(screen.getByLabelText('Fingerprint совпадает с панелью VPS'));
    await type('Логин', 'deployer');
    await type('SSH-пароль', 'pw');
    await type('Пароль sudo', 'sudo');
    await type('Deployment token', 'tok');
    await fireEvent.click(screen.getByRole('button', { name: 'Развернуть' }));
    expect(screen.getByRole('button', { name: 'Развёртывание...' })).toBeDisabled();

    b.emit('injector-progress', { stage: 'validate', message: 'Параметры и токен проверены' });
    b.emit('injector-progress', { stage: 'connect', message: 'Подключение к SSH-серверу' });
    b.emit('injector-progress', { stage: 'validate', message: 'снова' });
    await waitFor(() =>
      expect(screen.getAllByRole('listitem').slice(-2).map((li) => li.textContent)).toEqual([
        'Подключение к SSH-серверу',
        'снова',
      ]),
    );

    running.resolve(RESULT);
    await screen.findByText('Сервер готов');
    expect(screen.getByText(RESULT.title)).toBeInTheDocument();
    expect(screen.getByText('Сервис работает, но порт недоступен извне')).toBeInTheDocument();
    expect(screen.getByText(RESULT.tlsPin)).toHaveClass('mono');
    expect(document.querySelector('.result-badge')).toHaveClass('warning');
    expect(
      screen.getByText('Разрешите входящий TCP-порт 7443 в панели VPS-провайдера и повторно откройте ссылку.'),
    ).toBeInTheDocument();

    const written: string[] = [];
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: { writeText: async (t: string) => void written.push(t) },
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Копировать ссылку' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Открыть в Sandrilo' }));
    await waitFor(() => expect(written).toEqual([RESULT.connectionLink]));
    expect(b.opened).toEqual([RESULT.connectionLink]);

    await fireEvent.click(screen.getByRole('button', { name: 'Добавить другую группу' }));
    expect(input('IP или DNS').value).toBe('203.0.113.10');
    expect(input('Логин').value).toBe('deployer');
    expect(input('SSH-пароль').value).toBe('');
    expect(input('Пароль sudo').value).toBe('');
    expect(input('Deployment token').value).toBe('');
    expect(screen.queryByText(HOST_KEY.fingerprint)).toBeNull();
    expect(screen.queryByText('снова')).toBeNull();
  });

  it('signs out, clearing the secrets but keeping the rest of the form', async () => {
    await signedInForm();
    await type('SSH-пароль', 'pw');
    await type('Deployment token', 'tok');
    b.answers.auth_status = () => SIGNED_OUT;
    b.answers.login = () => SIGNED_IN;
    await fireEvent.click(screen.getByRole('button', { name: 'Выйти' }));
    await screen.findByText('Вход в аккаунт');

    await type('Юзернейм', 'anna');
    await type('Пароль', 'x');
    await fireEvent.submit(screen.getByRole('button', { name: 'Войти' }).closest('form')!);
    await screen.findByText('Развернуть сервер группы');
    expect(input('SSH-пароль').value).toBe('');
    expect(input('Deployment token').value).toBe('tok');
    expect(screen.getByText(HOST_KEY.fingerprint)).toBeInTheDocument();
  });

  it('shows the sign-in view at once while the sign-out request is still on its way', async () => {
    const pending = deferred();
    b.answers.logout = () => pending.promise;
    render(App);
    await fireEvent.click(await screen.findByRole('button', { name: 'Выйти' }));
    await screen.findByText('Вход в аккаунт');
    expect(b.calls.filter((c) => c.cmd === 'logout')).toHaveLength(1);
    pending.reject('error sending request');
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(screen.getByText('Вход в аккаунт')).toBeInTheDocument();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
