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

// What the window shell injects before the page runs (window.__QUILBAN__).
interface ShellApi {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: { event: string; payload: unknown }) => void): Promise<Unlisten>;
  openUrl(url: string): Promise<void>;
}

function shellApi(): ShellApi {
  const api = (globalThis as { __QUILBAN__?: ShellApi }).__QUILBAN__;
  if (!api) throw new Error('Мост программы недоступен');
  return api;
}

const shellBridge: Bridge = {
  invoke: async (cmd, args = {}) => shellApi().invoke(cmd, args),
  listen: async (event, handler) => shellApi().listen(event, (e) => handler(e.payload)),
  openUrl: async (url) => shellApi().openUrl(url),
};

let current: Bridge = shellBridge;

export function bridge(): Bridge {
  return current;
}

/** Replaces the shell's bridge (tests and the in-browser preview only). */
export function setBridge(next: Bridge | null): void {
  current = next ?? shellBridge;
}
