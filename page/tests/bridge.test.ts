import { afterEach, describe, expect, it } from 'vitest';
import { bridge } from '../src/bridge';

type Handler = (e: { event: string; payload: unknown }) => void;

afterEach(() => {
  delete (globalThis as Record<string, unknown>).__QUILBAN__;
});

describe('shell bridge adapter', () => {
  it('passes calls through and hands listeners the payload alone', async () => {
    const calls: unknown[] = [];
    let handler: Handler | undefined;
    (globalThis as Record<string, unknown>).__QUILBAN__ = {
      invoke: async (cmd: string, args: unknown) => (calls.push([cmd, args]), { ok: true }),
      listen: async (_event: string, h: Handler) => ((handler = h), () => calls.push('dropped')),
      openUrl: async (url: string) => void calls.push(['open', url]),
    };
    expect(await bridge().invoke('auth_status')).toEqual({ ok: true });
    const seen: unknown[] = [];
    const unlisten = await bridge().listen('injector-progress', (p) => seen.push(p));
    handler!({ event: 'injector-progress', payload: { stage: 'done', message: 'x' } });
    unlisten();
    await bridge().openUrl('sandrilo://selfhost/connect');
    expect(seen).toEqual([{ stage: 'done', message: 'x' }]);
    expect(calls).toEqual([['auth_status', {}], 'dropped', ['open', 'sandrilo://selfhost/connect']]);
  });

  it('rejects every call when the page runs outside the program', async () => {
    await expect(bridge().invoke('auth_status')).rejects.toBeInstanceOf(Error);
    await expect(bridge().openUrl('https://example.org')).rejects.toBeInstanceOf(Error);
  });
});
