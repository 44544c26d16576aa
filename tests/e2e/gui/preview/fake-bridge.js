// A stand-in for the desktop program's bridge, for looking at the page outside the program.
// It answers the five commands with fixed records and plays the deploy's progress events.
(function () {
  const listeners = new Map();
  const calls = [];
  let user = null;
  const emit = (event, payload) => (listeners.get(event) || []).forEach((h) => h({ event, payload }));
  const answers = {
    auth_status: () => ({ authenticated: user !== null, totpRequired: false, loginChallenge: '', user }),
    login: (args) => {
      if (!args.input.loginChallenge) return { authenticated: false, totpRequired: true, loginChallenge: 'challenge-1', user: null };
      user = { first_name: 'Анна', last_name: 'Петрова-Водкина', username: 'anna.petrova.long.user.name' };
      return { authenticated: true, totpRequired: false, loginChallenge: '', user };
    },
    logout: () => ((user = null), null),
    inspect_host: (args) => ({
      host: args.input.host,
      port: args.input.port,
      algorithm: 'ssh-ed25519',
      fingerprint: 'SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8',
    }),
    deploy: async (args) => {
      // The page preview puts the program's stage list in front of this script.
      const stages = window.__previewStages.map(([stage, message]) => [stage, stage === 'done' ? window.__previewUnreachable : message]);
      for (const [stage, message] of stages) {
        emit('injector-progress', { stage, message });
        await new Promise((r) => setTimeout(r, 30));
        if (args.input.deploymentToken === 'fail' && stage === 'install') throw 'Установка завершилась с кодом 1: useradd: cannot lock /etc/passwd';
      }
      return {
        groupId: '7f1c2a4e-0d7b-4c55-9a61-3f0c9b1e2d44',
        title: 'Клуб любителей самостоятельного хостинга',
        baseUrl: `https://${args.input.host}:${args.input.servicePort}`,
        tlsPin: '5f3c9a0e1d2b4c6a8e0f1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d',
        connectionLink: 'sandrilo://selfhost/connect?base=https%3A%2F%2F203.0.113.10%3A7443&group=7f1c&pin=5f3c',
        reachable: false,
        serviceStatus: 'active',
      };
    },
  };
  window.__fakeCalls = calls;
  window.__QUILBAN__ = Object.freeze({
    invoke: async (cmd, args = {}) => {
      calls.push({ cmd, args });
      const answer = answers[cmd];
      if (!answer) throw `Command ${cmd} not found`;
      return answer(args);
    },
    listen: async (event, handler) => {
      listeners.set(event, [...(listeners.get(event) || []), handler]);
      return () => listeners.set(event, (listeners.get(event) || []).filter((h) => h !== handler));
    },
    emit: async (event, payload) => emit(event, payload),
    openUrl: async (url) => void calls.push({ cmd: 'openUrl', args: url }),
  });
})();
