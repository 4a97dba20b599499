// The fake hosted APIs (tests/fakes) as child processes on loopback ports, and a fixture
// repository indexed by the real server.
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { repoRoot, waitFor } from './harness.mjs';
import { assertChildSound } from '../sanitizer.mjs';

const FAKE_BIN = {
  voyage: process.env.ORVANE_FAKE_VOYAGE || path.join(repoRoot, 'build', 'tests', 'fakes', 'fake_voyage'),
  openai: process.env.ORVANE_FAKE_OPENAI || path.join(repoRoot, 'build', 'tests', 'fakes', 'fake_openai'),
};

// Starts a fake ('voyage' or 'openai') on a free port; `url` is its "/v1" base URL.
export async function startFake(kind, args = []) {
  const child = spawn(FAKE_BIN[kind], ['--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/listening on (\d+)/);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', (c) => reject(new Error(`fake ${kind} exited ${c}`)));
  });
  child.removeAllListeners('exit');
  return {
    url: `http://127.0.0.1:${port}/v1`,
    async stop() {
      const signal = child.signalCode;
      if (child.exitCode === null && child.signalCode === null) {
        await new Promise((r) => { child.once('close', r); child.kill('SIGTERM'); });
      }
      assertChildSound('fake ' + kind, { signal, stderr: err });
    },
  };
}

export function writeRepo(root, files) {
  for (const [rel, text] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    writeFileSync(path.join(root, rel), text);
  }
  return root;
}

export const b64 = (s) => Buffer.from(s, 'utf8').toString('base64url');

// Rebuilds the index of `key` on `origin` and waits for the run to end; returns its status.
export async function indexRepo(origin, key) {
  const res = await fetch(`${origin}/api/repos/${b64(key)}/rebuild`, { method: 'POST' });
  if (res.status !== 202) throw new Error('rebuild answered ' + res.status + ' ' + (await res.text()));
  return waitFor(async () => {
    const list = await (await fetch(origin + '/api/index-status')).json();
    const s = list.find((x) => x.repo === key);
    return s && s.state !== 'indexing' && (s.last_indexed_at !== null || s.state === 'error') ? s : null;
  }, { timeout: 60000, message: 'index run of ' + key });
}
