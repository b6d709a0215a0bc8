// SPDX-License-Identifier: MIT
// veltraned against the npm package `sacn`, an sACN implementation of its
// own, and tshark: two `sacn` senders at priorities 100 and 150 on port 1's
// universe, the device shows the 150 one's levels and, once it terminates,
// the 100 one's; olad's E1.31 plugin sending to that universe reaches the
// device too, and olad receiving port 2's universe holds its DMX input; that
// input reaches an `sacn` Receiver with the node's CID, long name, priority
// and levels; tshark decodes what the node sends on 5568 without an error,
// and universe discovery is among it. Last, started again with port 2 on
// its own sACN universe 100: an `sacn` sender on 100 reaches port 2's device
// while port 1 goes on listening to universe 1.
//
// Run by ./run (through ctest), which gives this process the controller's
// namespace; the node's namespace, its veth pair and veltraned come from
// the browser tests' harness.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import sacn from 'sacn';

import {
  CONTROLLER_IP, NetNs, Service, eventually, joinNode, run, tempDir,
} from '../web/browser/harness.mjs';

const { Packet, Receiver, Sender } = sacn;
const HERE = path.dirname(new URL(import.meta.url).pathname);

const CID = '5eed1e55-0a11-4b0b-8c0d-e1317e1e1317';
const LONG_NAME = 'Stage left dimmer rack';
const PRIORITY = 120;

// Port 1 drives VTX0000000000001 from sACN universe 1 (Port-Address 0);
// port 2 sends the DMX input of VTX0000000000002 as sACN universe 2.
const SETTINGS = [
  '[ArtNet Control]',
  'NICIndex=0',
  'NetworkIndex=0',
  'ShortName=Stage left',
  'LongName=' + LONG_NAME,
  'CID=' + CID,
  'AcnPriority=' + PRIORITY,
  '[Port Control]',
  'If1Serial=VTX0000000000001',
  'If1ModeIndex=2',
  'Uni1ProtocolIndex=1',
  'If2Serial=VTX0000000000002',
  'If2ModeIndex=6',
  'Uni2InIndex=2',
  'Uni2OutIndex=2',
  'Uni2ProtocolIndex=1',
  '',
].join('\n');

// The same node, port 2 on sACN universe 100 of its own whatever its
// Port-Address; port 1 on universe 1 (Port-Address 0).
const SETTINGS_OWN_UNIVERSE = SETTINGS.replace('Uni2ProtocolIndex=1', 'Uni2ProtocolIndex=1\nUni2SacnUniverse=100');

// 512 levels: `first` from channel 1 on, then zeros.
function levels(first) {
  const payload = {};
  for (let c = 1; c <= 512; c++) payload[c] = c <= first.length ? first[c - 1] : 0;
  return payload;
}

function cidText(buffer) {
  const h = buffer.toString('hex');
  return [h.slice(0, 8), h.slice(8, 12), h.slice(12, 16), h.slice(16, 20), h.slice(20)].join('-');
}

function hasCommand(name) {
  return spawnSync('sh', ['-c', 'command -v "$1"', 'sh', name]).status === 0;
}

// olad in this namespace (its RPC port on this namespace's loopback) with
// only its E1.31 plugin, on the controller's address; as the user its
// package made, since it refuses root.
const OLA_PLUGINS = ['artnet', 'dmx4linux', 'dummy', 'espnet', 'ftdidmx', 'gpio', 'karate', 'kinet',
  'milinst', 'opendmx', 'openpixelcontrol', 'osc', 'pathport', 'renard', 'sandnet', 'shownet', 'spi',
  'stageprofi', 'uartdmx', 'usbdmx', 'usbserial'];

class Olad {
  static async start(parent) {
    // olad's user must reach its folder inside the test's own.
    fs.chmodSync(parent, 0o711);
    const config = path.join(parent, 'olad');
    fs.mkdirSync(config);
    for (const name of OLA_PLUGINS) fs.writeFileSync(path.join(config, 'ola-' + name + '.conf'), 'enabled = false\n');
    fs.writeFileSync(path.join(config, 'ola-e131.conf'), [
      'enabled = true', 'ip = ' + CONTROLLER_IP, 'cid = 0ca1ab1e-0000-4000-8000-0000000e1310',
      'input_ports = 1', 'output_ports = 1', 'ignore_preview = true', 'prepend_hostname = false',
      'revision = 0.46', 'draft_discovery = false', ''].join('\n'));
    run('chown', ['-R', 'olad', config]);
    const logFile = path.join(parent, 'olad.log');
    const log = fs.openSync(logFile, 'a');
    const child = spawn('setpriv', ['--reuid=olad', '--regid=nogroup', '--clear-groups',
      'olad', '-c', config, '--no-http', '--no-register-with-dns-sd', '-l', '3'],
    { stdio: ['ignore', log, log] });
    fs.closeSync(log);
    const o = new Olad(child, logFile);
    const up = await eventually(() => o.e131Device(), 15000, 200);
    if (!up) {
      await o.stop();
      throw new Error('olad did not show its E1.31 device within 15 s:\n' + o.log());
    }
    return o;
  }

  constructor(child, logFile) { this.child = child; this.logFile = logFile; }
  log() { try { return fs.readFileSync(this.logFile, 'utf8'); } catch (e) { return ''; } }
  devices() {
    const r = spawnSync('ola_dev_info', [], { encoding: 'utf8' });
    return r.status === 0 ? r.stdout : '';
  }

  // The E1.31 device's number, from "Device 1: E1.31 (DMX over ACN) [...]".
  e131Device() {
    const m = /Device (\d+): E1\.31/.exec(this.devices());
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

describe('veltraned and independent sACN peers', () => {
  before(async () => {
    dir = tempDir();
    node = await NetNs.create();
    await joinNode(node);
    // Multicast needs a route: the namespaces have no default one.
    run('ip', ['route', 'add', '224.0.0.0/4', 'dev', 'ctl0']);
    node.run('ip', ['route', 'add', '224.0.0.0/4', 'dev', 'art0']);
    service = new Service(node, dir);
    service.start(SETTINGS);
    const ready = await eventually(() => service.log().includes('port 2: sACN, output and input, sACN universe 2'), 30000, 100);
    assert.ok(ready, 'port 2 did not go to sACN within 30 s; the log:\n' + service.log());
  });

  after(async () => {
    if (service) await service.stop();
    if (node) node.close();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  it('outputs the higher priority source, then the lower one when it terminates', async () => {
    const output = () => service.tarvexctl('get-output', 'VTX0000000000001', '1', '6');
    const sender = (priority, cid, name) => new Sender({
      universe: 1, iface: CONTROLLER_IP, reuseAddr: true, minRefreshRate: 10,
      defaultPacketOptions: { cid: Buffer.from(cid, 'hex'), sourceName: name, priority, useRawDmxValues: true },
    });
    const desk = sender(100, '11'.repeat(16), 'desk');
    const backup = sender(150, '22'.repeat(16), 'backup');
    let backupOpen = true;
    try {
      await desk.send({ payload: levels([10, 20, 30, 40, 50, 60]) });
      await backup.send({ payload: levels([200, 190, 180, 170, 160, 150]) });
      assert.ok(await eventually(() => output() === '200 190 180 170 160 150', 10000),
        'the 150 source is not output: ' + output() + '\n' + service.log());
      // `sacn` has no termination of its own: its packet with the
      // Stream_Terminated option bit, three times as a source ends.
      backup.close();
      backupOpen = false;
      const socket = dgram.createSocket({ type: 'udp4' });
      await new Promise((resolve) => socket.bind(0, CONTROLLER_IP, resolve));
      for (let i = 0; i < 3; i++) {
        const bytes = Buffer.from(new Packet({
          universe: 1, sequence: (backup.sequence + i) % 256, payload: levels([200, 190, 180, 170, 160, 150]),
          cid: Buffer.from('22'.repeat(16), 'hex'), sourceName: 'backup', priority: 150, useRawDmxValues: true,
        }).buffer);
        bytes[112] |= 0x40;
        await new Promise((resolve, reject) => socket.send(bytes, 5568, '239.255.0.1', (e) => (e ? reject(e) : resolve())));
      }
      socket.close();
      // A source that falls silent is dropped only after 2.5 s: within a
      // second it is the termination that counts.
      assert.ok(await eventually(() => output() === '10 20 30 40 50 60', 1000, 50),
        'the 100 source is not output after the 150 one terminated: ' + output());
      assert.match(service.log(),
        /port 1: sACN source 22222222-2222-2222-2222-222222222222 "backup" at 2\.0\.0\.9, priority 150, universe 1 gone \(terminated\)/);
    } finally {
      desk.close();
      if (backupOpen) backup.close();
    }
  });

  it('outputs what olad\'s E1.31 plugin sends, and olad takes the node\'s sACN', async (t) => {
    if (!hasCommand('olad') || !hasCommand('ola_patch') || !hasCommand('ola_set_dmx') ||
        spawnSync('/usr/bin/python3', ['-c', 'import ola.ClientWrapper']).status !== 0) {
      t.skip('olad or its Python client is missing: run `make deps` (the Debian packages ola, ola-python)');
      return;
    }
    const olad = await Olad.start(dir);
    try {
      const device = olad.e131Device();
      assert.ok(device, 'olad shows no E1.31 device:\n' + olad.devices() + '\n' + olad.log());
      run('ola_patch', ['-d', device, '-p', '0', '-u', '1']);
      // olad sends when a value is written, without a refresh: write again
      // at each look, so the source stays alive while the test waits.
      const output = () => service.tarvexctl('get-output', 'VTX0000000000001', '1', '6');
      const shown = await eventually(() => {
        run('ola_set_dmx', ['-u', '1', '-d', '11,22,33,44,55,66']);
        return output() === '11 22 33 44 55 66';
      }, 15000, 200);
      assert.ok(shown, 'olad\'s levels are not output: ' + output() + '\n' + service.log() + '\n' + olad.log());
      // And as a receiver: its input port on universe 2 takes port 2's
      // DMX input, sent as sACN by the node.
      run('ola_patch', ['-d', device, '-p', '0', '-i', '-u', '2']);
      service.tarvexctl('set-input', 'VTX0000000000002', '1', '9', '8', '7', '6', '5', '4');
      const held = () => {
        const r = spawnSync('/usr/bin/python3', [path.join(HERE, 'ola_get_dmx.py'), '2'], { encoding: 'utf8', timeout: 10000 });
        return r.status === 0 ? r.stdout.trim().split(' ').slice(0, 6).join(' ') : '';
      };
      assert.ok(await eventually(() => held() === '9 8 7 6 5 4', 10000, 200),
        'olad does not hold port 2\'s input: ' + held() + '\n' + olad.log());
      assert.match(service.log(),
        /port 1: sACN source 0ca1ab1e-0000-4000-8000-0000000e1310 "[^"]*" at 2\.0\.0\.9, priority 100, universe 1 appeared/);
    } finally {
      await olad.stop();
    }
  });

  it('sends a port\'s DMX input to an sacn Receiver, which tshark decodes without an error', async (t) => {
    const capture = path.join(dir, 'node-sacn.pcapng');
    // Universe discovery goes out every 10 s: 12 s of capture hold one.
    const dumpcap = spawn('dumpcap', ['-q', '-i', 'ctl0', '-f', 'udp port 5568', '-a', 'duration:12', '-w', capture],
      { stdio: ['ignore', 'ignore', 'pipe'] });
    let dumpcapErr = '';
    dumpcap.stderr.on('data', (d) => { dumpcapErr += d; });
    const captured = new Promise((resolve) => dumpcap.once('exit', resolve));
    const receiver = new Receiver({ universes: [2], iface: CONTROLLER_IP, reuseAddr: true });
    const heard = [];
    const corrupt = [];
    receiver.on('packet', (p) => heard.push(p));
    receiver.on('PacketCorruption', (e) => corrupt.push(e.message));
    try {
      await eventually(() => fs.existsSync(capture), 5000, 50);
      service.tarvexctl('set-input', 'VTX0000000000002', '1', '7', '14', '21', '28', '35', '42');
      const packet = await eventually(() => heard.find((p) => p.payloadAsBuffer && p.payloadAsBuffer[0] === 7), 10000);
      assert.ok(packet, 'no sACN from the node on universe 2; corrupt: ' + corrupt.join('; ') + '\n' + service.log());
      assert.equal(cidText(packet.cid), CID);
      assert.equal(packet.sourceName, LONG_NAME);
      assert.equal(packet.priority, PRIORITY);
      assert.equal(packet.universe, 2);
      assert.equal(packet.sourceAddress, '2.173.104.22');
      assert.deepEqual([...packet.payloadAsBuffer.subarray(0, 7)], [7, 14, 21, 28, 35, 42, 0]);
      assert.deepEqual(corrupt, []);
    } finally {
      receiver.close();
      const code = await Promise.race([captured, new Promise((r) => setTimeout(() => r('timeout'), 20000))]);
      if (code === 'timeout') dumpcap.kill('SIGKILL');
    }
    assert.ok(fs.existsSync(capture), 'dumpcap made no capture: ' + dumpcapErr);

    // tshark finds E1.31 by a heuristic it leaves off, and decodes the levels
    // only when asked.
    const decoded = spawnSync('tshark', ['-n', '--enable-heuristic', 'acn', '-o', 'acn.dmx_enable:TRUE', '-r', capture, '-V'], { encoding: 'utf8', maxBuffer: 256 << 20 });
    assert.equal(decoded.status, 0, decoded.stderr);
    assert.doesNotMatch(decoded.stdout, /Malformed|Expert Info \(Error/);
    // What the node sent: data packets (root vector 4, framing vector 2)
    // and universe discovery (4, then 8 to 239.255.250.214, universe 64214).
    const rows = run('tshark', ['-n', '-r', capture, '-Y', 'ip.src == 2.173.104.22', '-T', 'fields',
      '-e', 'ip.dst', '-e', 'udp.payload', '-e', 'frame.time_relative']).split('\n').filter(Boolean).map((l) => l.split('\t'));
    assert.ok(rows.length > 0, 'the capture holds nothing from the node');
    const kinds = rows.map(([dst, hex]) => {
      const b = Buffer.from(hex.replace(/:/g, ''), 'hex');
      const root = b.readUInt32BE(18);
      const framing = b.readUInt32BE(40);
      if (root === 4 && framing === 2 && dst === '239.255.0.2') return 'data';
      if (root === 8 && framing === 2 && dst === '239.255.250.214') return 'discovery';
      return 'other ' + dst + ' ' + root + '/' + framing;
    });
    assert.ok(kinds.includes('data'), kinds.join(', '));
    assert.ok(kinds.includes('discovery'), kinds.join(', '));
    assert.deepEqual(kinds.filter((k) => k.startsWith('other')), []);
    // tshark decodes the data packets as E1.31 (discovery it leaves alone).
    const dissected = run('tshark', ['-n', '--enable-heuristic', 'acn', '-o', 'acn.dmx_enable:TRUE', '-r', capture, '-Y', 'acn && ip.src == 2.173.104.22', '-T', 'fields', '-e', 'frame.number']);
    const count = dissected.split('\n').filter(Boolean).length;
    assert.ok(count > 0, 'tshark recognised no E1.31 packet');
    const times = rows.filter((r, i) => kinds[i] === 'data').map((r) => Number(r[2]));
    const gap = Math.max(0, ...times.slice(1).map((x, i) => x - times[i]));
    t.diagnostic('from the node: ' + kinds.filter((k) => k === 'data').length + ' data, ' +
      kinds.filter((k) => k === 'discovery').length + ' discovery; tshark decoded ' + count +
      ' as E1.31; the longest gap between data packets ' + gap.toFixed(2) + ' s');
  });
  it('takes a port\'s own sACN universe, 100, beside a port on universe 1', async () => {
    await service.stop();
    service.start(SETTINGS_OWN_UNIVERSE);
    assert.ok(await eventually(() => service.log().includes('port 2: sACN, output and input, sACN universe 100'), 30000, 100),
      'port 2 did not take universe 100 within 30 s; the log:\n' + service.log());
    const output = (serial) => service.tarvexctl('get-output', serial, '1', '3');
    const sender = (universe, cid) => new Sender({
      universe, iface: CONTROLLER_IP, reuseAddr: true, minRefreshRate: 10,
      defaultPacketOptions: { cid: Buffer.from(cid, 'hex'), sourceName: 'desk ' + universe, priority: 100, useRawDmxValues: true },
    });
    const hundred = sender(100, '33'.repeat(16));
    const one = sender(1, '44'.repeat(16));
    try {
      await hundred.send({ payload: levels([100, 101, 102]) });
      assert.ok(await eventually(() => output('VTX0000000000002') === '100 101 102', 10000),
        'universe 100 does not reach port 2: ' + output('VTX0000000000002') + '\n' + service.log());
      assert.equal(output('VTX0000000000001'), '0 0 0');
      await one.send({ payload: levels([1, 2, 3]) });
      assert.ok(await eventually(() => output('VTX0000000000001') === '1 2 3', 10000),
        'universe 1 does not reach port 1: ' + output('VTX0000000000001') + '\n' + service.log());
      await hundred.send({ payload: levels([100, 101, 102]) });
      assert.equal(output('VTX0000000000002'), '100 101 102');
      assert.match(service.log(), /port 2: sACN source 33333333-3333-3333-3333-333333333333 "desk 100" at 2\.0\.0\.9, priority 100, universe 100 appeared/);
    } finally {
      hundred.close();
      one.close();
    }
  });
});
