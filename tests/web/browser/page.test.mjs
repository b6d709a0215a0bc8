// SPDX-License-Identifier: MIT
// The node's page in a real headless Chromium (Debian's), against the real
// veltraned in a network namespace, seen from a controller's network
// address: it loads with the node's name and four ports; ArtDmx from the
// controller moves the levels drawn for its port; a device plugged in with
// tarvexctl appears; a change without a login is refused and the page says
// why; after a login, a universe and the name changed in the page change
// the ArtPollReply, and the universe the data on the device's line. Screenshots at a phone's
// and a laptop's width are kept in VELTRANE_BROWSER_ARTEFACTS.
//
// Run by ./run (through ctest), which gives this process the controller's
// namespace.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { chromium } from 'playwright-core';

import {
  CHROMIUM, Controller, NODE_IP, NetNs, REPLY_SHORT_NAME, REPLY_SW_OUT, Service, artDmx, eventually,
  joinNode, tempDir,
} from './harness.mjs';

const BASE = 'http://' + NODE_IP + ':6454/';
const PASSWORD = 'dimmer rack 7';
const NEW_NAME = '<b>Stage</b> 2';  // 14 of the 17 characters a short name holds
const ARTEFACTS = process.env.VELTRANE_BROWSER_ARTEFACTS || path.join(tempDir(), 'artefacts');
const MODE_6 = '6: PC Out -> DMX Out & DMX In -> PC In';
const OUT_COLOUR = [0x46, 0xc2, 0xcb];  // page.js draws output levels in it

// Port 1 drives VTX0000000000001 in mode 6 from universe 3, port 2 the
// other device in mode 2 from universe 4.
const SETTINGS = [
  '[ArtNet Control]',
  'NICIndex=0',
  'NetworkIndex=0',
  'ShortName=Stage left',
  'LongName=Stage left dimmer rack',
  '[Port Control]',
  'Uni1OutIndex=3',
  'If1Serial=VTX0000000000001',
  'If1ModeIndex=6',
  'Uni2OutIndex=4',
  'If2Serial=VTX0000000000002',
  'If2ModeIndex=2',
  '',
].join('\n');

const VIEWPORTS = {
  phone: { viewport: { width: 360, height: 740 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
  laptop: { viewport: { width: 1366, height: 768 }, deviceScaleFactor: 1 },
};

let node;
let service;
let controller;
let browser;
let dir;

async function api(method, what, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await fetch(BASE + 'api/v1/' + what, init);
  const text = await response.text();
  return { status: response.status, data: text ? JSON.parse(text) : null };
}

// A page of its own at a width; every request it makes is recorded.
async function openPage(width = 'laptop') {
  const context = await browser.newContext(VIEWPORTS[width]);
  const page = await context.newPage();
  page.requests = [];
  page.errors = [];
  page.on('request', (r) => page.requests.push(r.url()));
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(BASE);
  return page;
}

async function text(locator) {
  return ((await locator.textContent()) || '').trim();
}

// The levels drawn on a port's canvas for some channels (1..512), read back
// from its pixels: the height of the bar in the channel's first pixel
// column (channel c covers [(c-1)w/512, cw/512), at least one pixel), as a
// level 0..255.
async function drawnLevels(page, port, direction, channels, colour) {
  return page.evaluate(({ port, direction, channels, colour }) => {
    const canvas = document.querySelector('#port-' + port + ' .levels-' + direction);
    const { width: w, height: h } = canvas;
    const pixels = canvas.getContext('2d').getImageData(0, 0, w, h).data;
    return channels.map((c) => {
      const x = Math.floor(((c - 1) * w) / 512);
      let top = h;
      for (let y = 0; y < h; y++) {
        const i = (y * w + x) * 4;
        if (pixels[i] === colour[0] && pixels[i + 1] === colour[1] && pixels[i + 2] === colour[2]) {
          top = y;
          break;
        }
      }
      return Math.round(((h - top) / h) * 255);
    });
  }, { port, direction, channels, colour });
}

function near(drawn, sent, canvasHeight) {
  // One pixel of the canvas's height either way.
  return drawn.every((d, i) => Math.abs(d - sent[i]) <= Math.ceil(255 / canvasHeight) + 1);
}

// The whole page, or what the window shows (a modal dialog stays centred in
// the window, so a whole-page picture would leave it out of place).
async function screenshot(page, name, fullPage = true) {
  fs.mkdirSync(ARTEFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTEFACTS, name + '.png'), fullPage });
}

// A scene for the pictures: dimmers up in steps, a row of RGB fixtures, a
// last channel; the highest level, 255, on channel 1.
function scene() {
  const levels = [];
  for (let c = 0; c < 48; c++) levels.push(255 - c * 5);
  for (let f = 0; f < 40; f++) levels.push(f % 3 === 0 ? 220 : 60, 40 + f * 4, f % 2 ? 180 : 30);
  for (let c = 0; c < 120; c++) levels.push(c % 8 < 4 ? 140 : 0);
  return artDmx(3, levels, 90);
}

async function portCard(page, n) {
  return page.locator('#port-' + n);
}

describe('the page of veltraned, from the network', () => {
  before(async () => {
    dir = tempDir();
    node = await NetNs.create();
    await joinNode(node);
    service = new Service(node, dir);
    service.start(SETTINGS);
    controller = await Controller.open();
    const serving = await eventually(async () => {
      try { return (await api('GET', 'node')).status === 200; } catch (e) { return false; }
    }, 30000, 200);
    assert.ok(serving, 'the API did not answer within 30 s; the log:\n' + service.log());
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      // Root in a namespace has no sandbox to offer; nothing here is from
      // outside the test.
      args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
    });
  });

  after(async () => {
    if (browser) await browser.close();
    if (controller) controller.close();
    if (service) await service.stop();
    if (node) node.close();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  it('loads with the node\'s name and four ports, and fetches nothing from elsewhere', async () => {
    const page = await openPage();
    const title = page.getByRole('heading', { level: 1 });
    assert.ok(await eventually(async () => (await text(title)) === 'Stage left'), await text(title));
    assert.equal(await text(page.locator('#node-long-name')), 'Stage left dimmer rack');
    assert.equal(await text(page.locator('#node-address')), NODE_IP + ' (primary)');
    const cards = page.locator('#port-cards > article');
    assert.equal(await cards.count(), 4);
    for (let n = 1; n <= 4; n++) {
      assert.equal(await text(page.getByRole('heading', { name: 'Port ' + n, exact: true })), 'Port ' + n);
    }
    const port1 = await portCard(page, 1);
    assert.ok(await eventually(async () => (await text(port1.locator('.device'))) === 'VTX0000000000001'));
    assert.equal(await text(port1.locator('.mode')), MODE_6);
    assert.match(await text(port1.locator('.output-universe')), /^Universe 3\s*Port-Address 0:0:3$/);
    // Every control of the port's form has a label a screen reader reads.
    for (const label of ['Device', 'Mode', 'Output universe', 'Input universe', 'Protocol', 'Merge']) {
      assert.equal(await port1.getByLabel(label, { exact: true }).count(), 1, label);
    }
    const modes = await port1.getByLabel('Mode', { exact: true }).locator('option').allTextContents();
    assert.deepEqual(modes, [
      '0: Standby', '1: DMX In -> DMX Out', '2: PC Out -> DMX Out', '3: DMX In + PC Out -> DMX Out',
      '4: DMX In -> PC In', '5: DMX In -> DMX Out & DMX In -> PC In', MODE_6,
      '7: DMX In + PC Out -> DMX Out & DMX In -> PC In',
    ]);
    // The log's last lines, each once (the stream repeats the last ones it
    // has when it opens).
    const log = page.locator('#log-lines li');
    const lines = await eventually(async () => {
      const all = await log.allTextContents();
      return all.includes('HTTP on ' + NODE_IP + ':6454 and 127.0.0.1:6454') ? all : null;
    });
    assert.ok(lines, JSON.stringify(await log.allTextContents()));
    assert.equal(lines.filter((l) => l === 'listening on UDP port 6454').length, 1, JSON.stringify(lines));
    const elsewhere = page.requests.filter((url) => !url.startsWith(BASE));
    assert.deepEqual(elsewhere, []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('draws the levels of ArtDmx a controller sends, on the port that takes them', async () => {
    const page = await openPage();
    await eventually(async () => (await text(page.locator('#live'))) === 'Live');
    const channels = [1, 2, 3, 100, 512];
    const sent = [255, 128, 64, 0, 200];
    const height = await page.evaluate(() => document.querySelector('#port-1 .levels-out').height);
    const drawn = await eventually(async () => {
      await controller.send(artDmx(3, [255, 128, 64], 200));
      const levels = await drawnLevels(page, 1, 'out', channels, OUT_COLOUR);
      return near(levels, sent, height) ? levels : null;
    }, 20000, 250);
    assert.ok(drawn, 'port 1 drew ' + JSON.stringify(await drawnLevels(page, 1, 'out', channels, OUT_COLOUR)));
    // Port 2 listens to universe 4: nothing for it.
    assert.deepEqual(await drawnLevels(page, 2, 'out', channels, OUT_COLOUR), [0, 0, 0, 0, 0]);
    assert.equal(await page.locator('#port-1 .levels-out').getAttribute('aria-label'),
      'Port 1 output levels: 4 of 512 channels above 0, highest 255 on channel 1');
    const lamp = page.locator('#port-1 .data-lamp.out');
    assert.ok(await eventually(async () => (await lamp.getAttribute('aria-label')) === 'Output: data flowing'),
      await lamp.getAttribute('aria-label'));
    // The console is named by the ShortName it announced in an ArtPollReply,
    // with its protocol and priority.
    const reply = Buffer.alloc(239);
    Buffer.from('Art-Net\0', 'latin1').copy(reply, 0);
    reply[9] = 0x21;
    Buffer.from('Desk C', 'latin1').copy(reply, REPLY_SHORT_NAME);
    const merge = page.locator('#port-1 .merge');
    const named = await eventually(async () => {
      await controller.send(artDmx(3, [255, 128, 64], 200));
      await controller.send(reply);
      const shown = await text(merge);
      return shown.includes('data from Desk C (Art-Net, priority 100)') ? shown : null;
    }, 20000, 250);
    assert.ok(named, await text(merge));
    await page.context().close();

    // Kept for a person to look at, with a controller sending a scene (five
    // frames a second, for these few seconds only).
    const frames = setInterval(() => controller.send(scene()).catch(() => {}), 200);
    try {
      for (const width of ['phone', 'laptop']) {
        const shot = await openPage(width);
        const label = shot.locator('#port-1 .levels-out');
        await eventually(async () => (await label.getAttribute('aria-label')) ===
          'Port 1 output levels: 229 of 512 channels above 0, highest 255 on channel 1');
        await eventually(async () => (await shot.locator('#port-1 .data-lamp.out').getAttribute('aria-label')) === 'Output: data flowing');
        await eventually(async () => (await text(shot.locator('#live'))) === 'Live');
        await screenshot(shot, 'page-' + width);
        await shot.context().close();
      }
    } finally {
      clearInterval(frames);
    }
  });

  it('lists a device plugged in with tarvexctl', async () => {
    const page = await openPage();
    const row = page.locator('#devices-table tr[data-serial="VTX0000000000003"]');
    assert.equal(await row.count(), 0);
    await eventually(async () => (await page.locator('#devices-table tbody tr').count()) === 2);
    service.tarvexctl('plug', 'VTX0000000000003');
    assert.ok(await eventually(async () => (await row.count()) === 1, 20000), 'the new device is not listed');
    assert.equal(await text(row.locator('td').last()), 'Free');
    // And a port's form offers it.
    const devices = await page.locator('#port-3').getByLabel('Device', { exact: true }).locator('option').allTextContents();
    assert.ok(devices.includes('VTX0000000000003 (free)'), JSON.stringify(devices));
    await page.context().close();
  });

  // Changing port 1's output universe in its form.
  async function askForUniverse(page, universe) {
    const port1 = await portCard(page, 1);
    await eventually(async () => (await text(port1.locator('.device'))) === 'VTX0000000000001');
    await port1.getByText('Change port 1', { exact: true }).click();
    await port1.getByLabel('Output universe', { exact: true }).selectOption(String(universe));
    await port1.getByRole('button', { name: 'Apply' }).click();
    return port1;
  }

  it('refuses a change from the network without a password set, and shows the API\'s words', async () => {
    const refused = await api('PATCH', 'ports/1', { outputUniverse: 5 });
    assert.equal(refused.status, 403);
    const page = await openPage('phone');
    const port1 = await askForUniverse(page, 5);
    const status = port1.locator('.form-status');
    assert.ok(await eventually(async () => (await text(status)) === refused.data.error), await text(status));
    assert.equal(await page.getByRole('dialog').count(), 0);
    await screenshot(page, 'page-refused-phone');
    await page.context().close();

    assert.equal((await api('GET', 'ports/1')).data.outputUniverse, 3);
    const reply = await controller.pollUntil(() => true);
    assert.ok(reply, 'no ArtPollReply');
    assert.equal(reply[REPLY_SW_OUT], 3);
  });

  it('after a login, a universe and a name changed in the page change the ArtPollReply and the line\'s data', async () => {
    service.setPassword(PASSWORD);
    const page = await openPage();
    const port1 = await askForUniverse(page, 5);
    const dialog = page.getByRole('dialog', { name: 'Log in to change this node' });
    await dialog.waitFor({ state: 'visible' });
    await dialog.getByLabel('Password').fill('not the password');
    await dialog.getByRole('button', { name: 'Log in' }).click();
    const error = dialog.locator('#login-error');
    assert.ok(await eventually(async () => (await text(error)) === 'wrong password'), await text(error));
    await screenshot(page, 'page-login-laptop', false);
    // From the keyboard this time: Enter sends the form.
    await dialog.getByLabel('Password').fill(PASSWORD);
    await dialog.getByLabel('Password').press('Enter');
    await dialog.waitFor({ state: 'hidden' });
    const status = port1.locator('.form-status');
    assert.ok(await eventually(async () => (await text(status)) === 'Applied.'), await text(status));
    assert.ok(await eventually(async () => /^Universe 5/.test(await text(port1.locator('.output-universe')))));
    assert.ok(await page.getByRole('button', { name: 'Log out' }).isVisible());

    // The session holds for the node's names too. A name of 17 characters
    // but 19 bytes is refused, in the API's words, beside its field.
    const nodeForm = page.locator('#node-form');
    await page.getByText('Change the node\'s names and addressing', { exact: true }).click();
    const shortName = nodeForm.getByLabel('Short name');
    await shortName.fill('Bühne Süd links 1');
    await nodeForm.getByRole('button', { name: 'Apply' }).click();
    const fieldError = nodeForm.locator('#node-short-name-error');
    assert.ok(await eventually(async () => (await fieldError.count()) === 1), 'no error beside the short name');
    assert.equal(await text(fieldError), 'shortName: "Bühne Süd links 1" is longer than 17 bytes');
    assert.equal(await shortName.getAttribute('aria-invalid'), 'true');
    assert.equal(await shortName.getAttribute('aria-describedby'), 'node-short-name-error');
    assert.equal((await api('GET', 'node')).data.shortName, 'Stage left');
    // A name is text, whatever it looks like.
    await shortName.fill(NEW_NAME);
    await nodeForm.getByRole('button', { name: 'Apply' }).click();
    const nodeStatus = nodeForm.locator('.form-status');
    assert.ok(await eventually(async () => (await text(nodeStatus)) === 'Applied.'), await text(nodeStatus));
    const title = page.getByRole('heading', { level: 1 });
    assert.ok(await eventually(async () => (await text(title)) === NEW_NAME), await text(title));
    assert.equal(await title.locator('b').count(), 0);
    await page.context().close();

    const reply = await controller.pollUntil((d) => d[REPLY_SW_OUT] === 5);
    assert.ok(reply, 'the ArtPollReply kept port 1 on universe 3');
    assert.equal(Buffer.from(reply.subarray(REPLY_SHORT_NAME, REPLY_SHORT_NAME + NEW_NAME.length + 1)).toString(),
      NEW_NAME + '\0');
    const line = await eventually(async () => {
      await controller.send(artDmx(5, [9, 8, 7]));
      const out = service.tarvexctl('get-output', 'VTX0000000000001', '1', '3');
      return out === '9 8 7' ? out : null;
    }, 10000, 250);
    assert.equal(line, '9 8 7', service.tarvexctl('get-output', 'VTX0000000000001', '1', '3'));
  });
});
