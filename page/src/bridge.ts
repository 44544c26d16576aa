// The page's only way to the desktop program: commands, events and the URL opener of the window
// shell. Everything goes through this adapter so that tests can put a fake in its place.

export type Unlisten = () => void;

export interface Bridge {
  /** Calls a program command; rejects with the command's error text. */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to an application event; resolves to the function that drops the subscription. */
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  /** Hands a URL to the system's default handler. */
  openUrl(url: string): Promise<void>;
}

interface ShellApi {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten | Promise<Unlisten>;
  open(url: string): Promise<unknown> | unknown;
}

function shellApi(): ShellApi {
  const api = (globalThis as { quilban?: ShellApi }).quilban;
  if (!api) throw new Error('Мост программы недоступен');
  return api;
}

const shellBridge: Bridge = {
  invoke: (cmd, args = {}) => {
    try {
      return shellApi().invoke(cmd, args);
    } catch (e) {
      return Promise.reject(e);
    }
  },
  listen: async (event, handler) => shellApi().listen(event, handler),
  openUrl: async (url) => {
    await shellApi().open(url);
  },
};

let current: Bridge = shellBridge;

export function bridge(): Bridge {
  return current;
}

/** Replaces the shell's bridge (tests and the in-browser preview only). */
export function setBridge(next: Bridge | null): void {
  current = next ?? shellBridge;
}
