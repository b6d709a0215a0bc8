// SPDX-License-Identifier: MIT
// What the browser tests stand on: a network namespace for the node joined
// to this process's own (the controller's, made by ./run) by a veth pair,
// veltraned started in it with a settings file and virtual devices, the
// controller's Art-Net socket, tarvexctl, and Debian's Chromium.
//
// This process runs in the controller's namespace: the browser it starts
// and the datagrams it sends come from 2.0.0.9, a network address, never
// from the node's loopback.
import { spawn, spawnSync } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const NODE_IP = '2.173.104.22';
export const NODE_MAC = '00:0A:95:9D:68:16';
export const CONTROLLER_IP = '2.0.0.9';
export const CHROMIUM = '/usr/bin/chromium';

function need(name) {
  const value = process.env[name];
  if (!value) throw new Error(name + ' is not set: run the browser tests through ctest (make test)');
  return value;
}

// Runs a command to its end; its standard output, trimmed. Throws with its
// standard error when it fails.
export function run(command, args, options = {}) {
  const r = spawnSync(command, args, { encoding: 'utf8', ...options });
  if (r.error) throw r.error;
  if (r.status !== 0) {
    throw new Error(command + ' ' + args.join(' ') + ' exited ' + r.status + ': ' + (r.stderr || '').trim());
  }
  return (r.stdout || '').trim();
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Asks `ready` every `every` ms until it gives something truthy, at most
// `limit` ms; its last answer (falsy when the time ran out).
export async function eventually(ready, limit = 20000, every = 100) {
  const end = Date.now() + limit;
  for (;;) {
    const value = await ready();
    if (value || Date.now() >= end) return value;
    await sleep(every);
  }
}

function netnsOf(pid) {
  try { return fs.readlinkSync('/proc/' + pid + '/ns/net'); } catch (e) { return ''; }
}

// A network namespace kept alive by a sleeping child; `prefix` runs a
// command inside it.
export class NetNs {
  static async create() {
    const own = netnsOf('self');
    const keeper = spawn('unshare', ['--net', 'sleep', 'infinity'], { stdio: 'ignore' });
    // unshare execs sleep once the namespace is made.
    const made = await eventually(() => { const ns = netnsOf(keeper.pid); return ns && ns !== own; }, 5000, 10);
    if (!made) {
      keeper.kill('SIGKILL');
      throw new Error('could not create a network namespace');
    }
    const ns = new NetNs(keeper);
    ns.run('ip', ['link', 'set', 'lo', 'up']);
    return ns;
  }

  constructor(keeper) { this.keeper = keeper; }
  get pid() { return this.keeper.pid; }
  get path() { return '/proc/' + this.keeper.pid + '/ns/net'; }
  prefix() { return ['nsenter', '--net=' + this.path]; }
  run(command, args) { return run('nsenter', ['--net=' + this.path, command, ...args]); }
  close() { this.keeper.kill('SIGKILL'); }
}

// The node's end `art0` (with the node's MAC and address) in `ns`, the
// controller's end `ctl0` here; returns once both carry datagrams.
export async function joinNode(ns) {
  run('ip', ['link', 'add', 'ctl0', 'type', 'veth', 'peer', 'name', 'art0', 'netns', String(ns.pid)]);
  run('ip', ['addr', 'add', CONTROLLER_IP + '/8', 'brd', '+', 'dev', 'ctl0']);
  run('ip', ['link', 'set', 'ctl0', 'up']);
  ns.run('ip', ['link', 'set', 'art0', 'address', NODE_MAC]);
  ns.run('ip', ['addr', 'add', NODE_IP + '/8', 'brd', '+', 'dev', 'art0']);
  ns.run('ip', ['link', 'set', 'art0', 'up']);
  // "up" returns before the link has its carrier; a datagram sent before
  // then is dropped without a word.
  const up = await eventually(() => run('ip', ['link', 'show', 'dev', 'ctl0']).includes('state UP') &&
    ns.run('ip', ['link', 'show', 'dev', 'art0']).includes('state UP'), 5000, 25);
  if (!up) throw new Error('the veth pair did not come up within 5 s');
}

// veltraned in `ns`, in a directory of its own, with two virtual devices.
export class Service {
  constructor(ns, dir) {
    this.ns = ns;
    this.dir = dir;
    this.settings = path.join(dir, 'node.ini');
    this.socket = path.join(dir, 'tarvex.sock');
    this.logFile = path.join(dir, 'veltraned.log');
    this.exe = need('VELTRANED_EXE');
    this.ctl = need('TARVEXCTL_EXE');
    this.child = null;
  }

  start(settingsText) {
    fs.writeFileSync(this.settings, settingsText);
    const log = fs.openSync(this.logFile, 'a');
    this.child = spawn(this.ns.prefix()[0], [...this.ns.prefix().slice(1), this.exe, '--settings', this.settings], {
      cwd: this.dir,
      env: { ...process.env, TARVEX_VIRTUAL_DEVICES: '2', TARVEX_CONTROL_SOCKET: this.socket },
      stdio: ['ignore', 'ignore', log],
    });
    fs.closeSync(log);
  }

  log() {
    try { return fs.readFileSync(this.logFile, 'utf8'); } catch (e) { return ''; }
  }

  // The operator password, set as an operator does: the running service
  // takes it at the next login.
  setPassword(password) {
    run(this.exe, ['--settings', this.settings, '--set-password'], { input: password + '\n' });
  }

  tarvexctl(...args) { return run(this.ctl, ['-s', this.socket, ...args]); }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.kill('SIGTERM');
    const done = await Promise.race([exited.then(() => true), sleep(20000).then(() => false)]);
    if (!done) this.child.kill('SIGKILL');
  }
}

// --- Art-Net, as a controller sends and hears it ----------------------------------

const ART_NET_ID = [0x41, 0x72, 0x74, 0x2d, 0x4e, 0x65, 0x74, 0x00];  // "Art-Net\0"

export const ART_POLL = Buffer.from([
  ...ART_NET_ID,
  0x00, 0x20,  // OpCode ArtPoll
  0, 14,       // ProtVer
  0x00, 0x00,  // TalkToMe, priority
]);

// ArtDmx of 512 channels for `universe` of sub-net 0, Net 0: `levels` from
// channel 1 on, then zeros; `last` on channel 512.
export function artDmx(universe, levels, last = 0) {
  const header = [
    ...ART_NET_ID,
    0x00, 0x50,     // OpCode ArtDmx
    0, 14,          // ProtVer
    0,              // Sequence: none
    0,              // Physical
    universe, 0x00, // SubUni, Net
    0x02, 0x00,     // Length 512, high byte first
  ];
  const data = new Uint8Array(512);
  data.set(levels);
  data[511] = last;
  return Buffer.concat([Buffer.from(header), Buffer.from(data)]);
}

export const REPLY_SHORT_NAME = 26;  // 18 bytes
export const REPLY_SW_IN = 186;      // 4 bytes, a port each
export const REPLY_SW_OUT = 190;     // 4 bytes, a port each

export function isPollReply(d) {
  return d.length === 239 && ART_NET_ID.every((b, i) => d[i] === b) && d[8] === 0x00 && d[9] === 0x21;
}

// A controller's UDP socket on port 6454 of this namespace, broadcasts
// allowed; what it hears waits in `heard`.
export class Controller {
  static async open() {
    const socket = dgram.createSocket({ type: 'udp4', reuseAddr: true });
    const c = new Controller(socket);
    await new Promise((resolve, reject) => {
      socket.once('error', reject);
      socket.bind(6454, '0.0.0.0', () => { socket.setBroadcast(true); resolve(); });
    });
    return c;
  }

  constructor(socket) {
    this.socket = socket;
    this.heard = [];
    socket.on('message', (m) => { this.heard.push(m); if (this.heard.length > 1000) this.heard.shift(); });
  }

  send(bytes) {
    return new Promise((resolve, reject) => this.socket.send(bytes, 6454, NODE_IP, (e) => (e ? reject(e) : resolve())));
  }

  // Polls until a reply satisfies `match`; that reply, or null after `limit`.
  // Only replies to these polls count (the node's start-up reply, sent
  // before it read its settings, waits in `heard` too).
  async pollUntil(match, limit = 20000) {
    this.heard.length = 0;
    return eventually(async () => {
      const found = this.heard.find((d) => isPollReply(d) && match(d));
      this.heard.length = 0;
      if (found) return found;
      await this.send(ART_POLL);
      return null;
    }, limit, 300);
  }

  close() { this.socket.close(); }
}

export function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'veltrane-browser-'));
}
