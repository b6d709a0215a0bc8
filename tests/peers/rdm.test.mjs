// SPDX-License-Identifier: MIT
// veltraned carrying RDM over Art-Net for olad's Art-Net plugin as the
// controller: three emulated fixtures on a virtual device's line (added with
// tarvexctl) are listed by `ola_rdm_discover -f`; `ola_rdm_get device_info`
// reads one, `ola_rdm_set` sets a start address and identify (seen on the
// line with tarvexctl), a PID the fixture does not know comes back as its
// NACK; DMX from olad keeps reaching the line during and after.
//
// Run by ./run (through ctest), which gives this process the controller's
// namespace; the node's namespace, its veth pair and veltraned come from
// the browser tests' harness.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  CONTROLLER_IP, NetNs, Service, eventually, joinNode, run, tempDir,
} from '../web/browser/harness.mjs';

// Port 1 drives VTX0000000000001 from Art-Net universe 1; RDM is on (the
// service's default).
const SETTINGS = [
  '[ArtNet Control]',
  'NICIndex=0',
  'NetworkIndex=0',
  'ShortName=RDM rack',
  '[Port Control]',
  'Uni1OutIndex=1',
  'If1Serial=VTX0000000000001',
  'If1ModeIndex=2',
  '',
].join('\n');
const UNIVERSE = '1';  // olad's universe 1 is Art-Net universe 1
const FIXTURES = ['7a70:00000001', '7a70:00000002', '7a70:00000003'];

function hasCommand(name) {
  return spawnSync('sh', ['-c', 'command -v "$1"', 'sh', name]).status === 0;
}

function ola(command, args) {
  const r = spawnSync(command, args, { encoding: 'utf8', timeout: 20000 });
  return { status: r.status, out: (r.stdout || '') + (r.stderr || '') };
}

// olad with only its Art-Net plugin, on the controller's address, as the
// user its package made (it refuses root).
const OTHER_PLUGINS = ['dmx4linux', 'dummy', 'e131', 'espnet', 'ftdidmx', 'gpio', 'karate', 'kinet',
  'milinst', 'opendmx', 'openpixelcontrol', 'osc', 'pathport', 'renard', 'sandnet', 'shownet', 'spi',
  'stageprofi', 'uartdmx', 'usbdmx', 'usbserial'];

class Olad {
  static async start(parent) {
    fs.chmodSync(parent, 0o711);
    const config = path.join(parent, 'olad');
    fs.mkdirSync(config);
    for (const name of OTHER_PLUGINS) fs.writeFileSync(path.join(config, 'ola-' + name + '.conf'), 'enabled = false\n');
    fs.writeFileSync(path.join(config, 'ola-artnet.conf'), [
      'enabled = true', 'ip = ' + CONTROLLER_IP, 'short_name = olad', 'long_name = olad RDM controller',
      'net = 0', 'subnet = 0', 'output_ports = 1', 'always_broadcast = false',
      'use_limited_broadcast = false', 'use_loopback = false', ''].join('\n'));
    run('chown', ['-R', 'olad', config]);
    const logFile = path.join(parent, 'olad.log');
    const log = fs.openSync(logFile, 'a');
    const child = spawn('setpriv', ['--reuid=olad', '--regid=nogroup', '--clear-groups',
      'olad', '-c', config, '--no-http', '--no-register-with-dns-sd', '-l', '3'],
    { stdio: ['ignore', log, log] });
    fs.closeSync(log);
    const o = new Olad(child, logFile);
    const device = await eventually(() => o.artNetDevice(), 15000, 200);
    if (!device) {
      await o.stop();
      throw new Error('olad did not show its Art-Net device within 15 s:\n' + o.log());
    }
    // Its first output port on universe 1.
    const patched = ola('ola_patch', ['-d', device, '-p', '0', '-u', UNIVERSE]);
    if (patched.status !== 0) throw new Error('ola_patch: ' + patched.out);
    return o;
  }

  constructor(child, logFile) { this.child = child; this.logFile = logFile; }
  log() { try { return fs.readFileSync(this.logFile, 'utf8'); } catch (e) { return ''; } }
  artNetDevice() {
    const m = /Device (\d+): ArtNet/.exec(ola('ola_dev_info', []).out);
    return m ? m[1] : null;
  }

  async stop() {
    if (this.child.exitCode !== null) return;
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.kill('SIGTERM');
    const done = await Promise.race([exited.then(() => true), new Promise((r) => setTimeout(() => r(false), 10000))]);
    if (!done) this.child.kill('SIGKILL');
  }
}

let node;
let service;
let dir;
let olad;

describe('veltraned carrying RDM for olad\'s Art-Net plugin', () => {
  before(async () => {
    dir = tempDir();
    node = await NetNs.create();
    await joinNode(node);
    service = new Service(node, dir);
    service.start(SETTINGS);
    const bound = await eventually(() => /port 1: device VTX0000000000001/.test(service.log()), 30000, 100);
    assert.ok(bound, 'port 1 was not bound within 30 s; the log:\n' + service.log());
    service.tarvexctl('rdm-add', 'VTX0000000000001', FIXTURES[0], '4', '1');
    service.tarvexctl('rdm-add', 'VTX0000000000001', FIXTURES[1], '2', '5');
    service.tarvexctl('rdm-add', 'VTX0000000000001', FIXTURES[2], '1', '7');
  });

  after(async () => {
    if (olad) await olad.stop();
    if (service) await service.stop();
    if (node) node.close();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  it('discovers, reads, sets and identifies the fixtures, and passes their NACK on', async (t) => {
    if (!['olad', 'ola_patch', 'ola_rdm_discover', 'ola_rdm_get', 'ola_rdm_set', 'ola_set_dmx'].every(hasCommand)) {
      t.skip('olad or its clients are missing: run `make deps` (the Debian package ola)');
      return;
    }
    olad = await Olad.start(dir);
    // A full discovery through the node (ArtTodControl AtcFlush), once
    // olad has seen the node's poll reply.
    let listed = '';
    const found = await eventually(() => {
      listed = ola('ola_rdm_discover', ['-u', UNIVERSE, '-f']).out.toLowerCase();
      return FIXTURES.every((uid) => listed.includes(uid));
    }, 45000, 1000);
    assert.ok(found, 'ola_rdm_discover -f listed: ' + listed + '\n' + service.log() + '\n' + olad.log());

    const info = ola('ola_rdm_get', ['-u', UNIVERSE, '--uid', FIXTURES[0], 'device_info']);
    assert.equal(info.status, 0, info.out);
    assert.match(info.out, /footprint[^\n]*4/i, info.out);

    const set = ola('ola_rdm_set', ['-u', UNIVERSE, '--uid', FIXTURES[1], 'dmx_start_address', '42']);
    assert.equal(set.status, 0, set.out);
    assert.match(service.tarvexctl('rdm-show', 'VTX0000000000001', FIXTURES[1].toUpperCase()), /address=42/);
    const read = ola('ola_rdm_get', ['-u', UNIVERSE, '--uid', FIXTURES[1], 'dmx_start_address']);
    assert.match(read.out, /42/, read.out);

    const identify = ola('ola_rdm_set', ['-u', UNIVERSE, '--uid', FIXTURES[2], 'identify_device', '1']);
    assert.equal(identify.status, 0, identify.out);
    assert.match(service.tarvexctl('rdm-show', 'VTX0000000000001', FIXTURES[2].toUpperCase()), /identify=on/);

    // A PID the emulated fixture does not support: its NACK, not a time-out.
    const nack = ola('ola_rdm_get', ['-u', UNIVERSE, '--uid', FIXTURES[0], 'lamp_hours']);
    assert.match(nack.out, /unknown pid/i, nack.out);

    // DMX from olad still reaches the line.
    const dmx = await eventually(() => {
      ola('ola_set_dmx', ['-u', UNIVERSE, '-d', '9,8,7']);
      return service.tarvexctl('get-output', 'VTX0000000000001', '1', '3') === '9 8 7';
    }, 15000, 500);
    assert.ok(dmx, service.tarvexctl('get-output', 'VTX0000000000001', '1', '3') + '\n' + olad.log());
  });
});
