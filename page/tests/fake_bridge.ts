import type { Bridge } from '../src/bridge';

type Answer = (args: Record<string, unknown>) => unknown;

/** A stand-in for the shell's bridge: records every call and answers from a table. */
export class FakeBridge implements Bridge {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  opened: string[] = [];
  listeners = new Map<string, (payload: unknown) => void>();
  dropped: string[] = [];

  constructor(public answers: Record<string, Answer> = {}) {}

  async invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ cmd, args });
    const answer = this.answers[cmd];
    if (!answer) throw `no answer for ${cmd}`;
    return answer(args);
  }

  async listen(event: string, handler: (payload: unknown) => void) {
    this.listeners.set(event, handler);
    return () => {
      this.listeners.delete(event);
      this.dropped.push(event);
    };
  }

  async openUrl(url: string): Promise<void> {
    this.opened.push(url);
  }

  emit(event: string, payload: unknown): void {
    this.listeners.get(event)?.(payload);
  }

  inputsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args.input as Record<string, unknown>);
  }
}

/** A promise whose settling the test controls, for calls that must still be running. */
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
