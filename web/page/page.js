// SPDX-License-Identifier: MIT
// The node's page: reads the JSON API, follows its event stream, draws each
// port's levels when a frame arrives (and only then), and sends the changes
// the operator makes. Text that comes from the network is only ever set as
// text (textContent, option text, attributes), never parsed as markup.
(() => {
  'use strict';

  // The device modes exactly as the window lists them and the log says them.
  const MODE_TEXTS = [
    '0: Standby',
    '1: DMX In -> DMX Out',
    '2: PC Out -> DMX Out',
    '3: DMX In + PC Out -> DMX Out',
    '4: DMX In -> PC In',
    '5: DMX In -> DMX Out & DMX In -> PC In',
    '6: PC Out -> DMX Out & DMX In -> PC In',
    '7: DMX In + PC Out -> DMX Out & DMX In -> PC In',
  ];
  const PROTOCOLS = [['artnet', 'Art-Net'], ['sacn', 'sACN']];
  const MERGES = [['htp', 'HTP (highest level wins)'], ['ltp', 'LTP (latest change wins)']];
  const UNIVERSES = 16;  // within the sub-net, as the window's boxes
  const CHANNELS = 512;
  const LOG_LINES = 200;  // kept on the page; older ones scroll away
  const POLL_MS = 5000;   // a safety net beside the event stream
  const API = 'api/v1/';  // relative: the page works under any path prefix

  const byId = (id) => document.getElementById(id);

  const state = {
    node: null,
    devices: [],
    nodeText: '',
    devicesText: '',
    loggedIn: false,
    loginNeeded: true,  // false: this client changes without a login (loopback)
    offline: false,     // the node does not answer: everything greyed
    cards: new Map(),  // port number -> card
  };
  const TEST_SEND_MS = 100;  // fader moves are sent at most this often

  // --- The API ---------------------------------------------------------------

  // {status, data}: data is the parsed JSON body, or null.
  async function api(method, path, body) {
    const init = { method, credentials: 'same-origin', headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let response;
    try {
      response = await fetch(API + path, init);
    } catch (e) {
      return { status: 0, data: { error: 'The node does not answer.' } };
    }
    let data = null;
    const text = await response.text();
    if (text) {
      try { data = JSON.parse(text); } catch (e) { data = { error: text.slice(0, 300) }; }
    }
    return { status: response.status, data };
  }

  function errorText(result, fallback) {
    if (result.data && typeof result.data.error === 'string' && result.data.error) return result.data.error;
    return fallback + (result.status ? ' (HTTP ' + result.status + ')' : '');
  }

  // --- Small helpers -----------------------------------------------------------

  function setText(el, text) { el.textContent = text == null ? '' : String(text); }

  function option(value, text) {
    const o = document.createElement('option');
    o.value = value;
    o.textContent = text;
    return o;
  }

  function portAddressText(pa) {
    return (pa >> 8) + ':' + ((pa >> 4) & 15) + ':' + (pa & 15);
  }

  // "Universe 3" and, below it, where that lands on the wire.
  // A port's own sACN universe (sacnUniverse, 1..63999) wins over its
  // Port-Address while it is on sACN.
  function showUniverse(dd, universe, portAddress, protocol, sacnUniverse) {
    dd.replaceChildren();
    if (universe == null) {
      dd.textContent = '–';
      return;
    }
    dd.append('Universe ' + universe);
    if (typeof portAddress === 'number') {
      const sub = document.createElement('span');
      sub.className = 'sub';
      const own = typeof sacnUniverse === 'number' && sacnUniverse > 0 ? sacnUniverse : null;
      sub.textContent = protocol === 'sacn' ?
          'sACN universe ' + (own ?? (portAddress === 0 ? 1 : portAddress)) :
          'Port-Address ' + portAddressText(portAddress);
      dd.append(sub);
    }
  }

  // The Port-Addresses the port's universes make with the node's Net and
  // sub-net.
  function portAddresses(port) {
    const node = state.node || {};
    const base = typeof node.net === 'number' && typeof node.subnet === 'number'
      ? (node.net << 8) | (node.subnet << 4) : null;
    const derive = (u) => (base == null || typeof u !== 'number' ? undefined : base | u);
    return {
      output: typeof port.portAddress === 'number' ? port.portAddress : derive(port.outputUniverse),
      input: typeof port.inputPortAddress === 'number' ? port.inputPortAddress : derive(port.inputUniverse),
    };
  }

  // 'flowing', 'idle' (the mode uses the direction, no data now) or 'off'
  // (the mode does not use it).
  function dataState(port, direction) {
    const d = port[direction];
    if (!d || typeof d !== 'object') return 'off';
    if (d.flowing === true) return 'flowing';
    return d.enabled === false ? 'off' : 'idle';
  }

  // Each source as "name (protocol, priority N)": its name when it has
  // told one, else its address. Names come from the network: they are
  // only ever set as text.
  function sourceText(x) {
    if (typeof x === 'string') return x;
    if (!x || typeof x !== 'object') return '';
    const who = typeof x.name === 'string' && x.name !== '' ? x.name : String(x.address);
    const protocol = x.protocol === 'sacn' ? 'sACN' : x.protocol === 'artnet' ? 'Art-Net' : '';
    const details = [
      protocol, typeof x.priority === 'number' ? 'priority ' + x.priority : ''
    ].filter((d) => d !== '');
    return details.length ? who + ' (' + details.join(', ') + ')' : who;
  }

  function mergeSources(port) {
    const list = Array.isArray(port.sources) ? port.sources : [];
    return list.map(sourceText);
  }

  function isMerging(port) {
    return port.merging === true;
  }

  function mergeText(port) {
    const modeText = typeof port.merge === 'string' ? port.merge.toUpperCase() : '';
    if (!isMerging(port)) {
      const sources = mergeSources(port);
      const from = sources.length === 1 ? ', data from ' + sources[0] : '';
      return (modeText ? 'Not merging (' + modeText + ')' : 'Not merging') + from;
    }
    const sources = mergeSources(port);
    return 'Merging' + (modeText ? ' ' + modeText : '') + (sources.length ? ' from ' + sources.join(', ') : '');
  }

  // --- The node at the top -------------------------------------------------------

  const FAILSAFE_TEXTS = {hold: 'Hold', zero: 'Zero', full: 'Full', scene: 'Scene'};

  // "Zero after 10 s", "Scene after 5 s (none recorded)".
  function failsafeText(node) {
    const word = FAILSAFE_TEXTS[node.failsafe];
    if (!word) return '–';
    const after =
        typeof node.failsafeSeconds === 'number' ? ' after ' + node.failsafeSeconds + ' s' : '';
    const none =
        node.failsafe === 'scene' && node.failsafeScene === false ? ' (none recorded)' : '';
    return word + after + none;
  }

  function renderNode(node) {
    const shortName = node.shortName || 'veltrane';
    setText(byId('node-name'), shortName);
    document.title = shortName + ' · veltrane';
    setText(byId('node-long-name'), node.longName || '');

    const adapter = node.adapter;
    let adapterText = '–';
    if (adapter && typeof adapter === 'object') {
      adapterText = [adapter.name, adapter.mac].filter(Boolean).join(' · ') || '–';
    } else if (adapter) {
      adapterText = adapter + (node.mac ? ' · ' + node.mac : '');
    } else if (node.mac) {
      adapterText = node.mac;
    }
    setText(byId('node-adapter'), adapterText);
    const network = node.network && typeof node.network === 'object' ? node.network.name : node.network;
    setText(byId('node-address'), (node.address || '–') + (network ? ' (' + network + ')' : ''));
    setText(byId('node-net'), node.net ?? '–');
    setText(byId('node-subnet'), node.subnet ?? '–');
    setText(byId('node-version'), node.version || '–');
    setText(byId('node-uptime'), typeof node.uptime === 'number' ? durationText(node.uptime) : '–');
    setText(byId('node-failsafe'), failsafeText(node));

    const health = node.health || {};
    const healthEl = byId('health');
    healthEl.classList.toggle('ok', health.ok === true);
    healthEl.classList.toggle('bad', health.ok === false);
    setText(byId('health-text'), health.text || (health.ok ? 'Serving' : 'Unknown health'));
    healthEl.title = health.detail || '';

    renderCounters(node.counters);
    fillNodeForm(node);
  }

  // 93784 -> "1 d 2 h", 3720 -> "1 h 2 min", 45 -> "45 s"
  function durationText(seconds) {
    const d = Math.floor(seconds / 86400);
    const h = Math.floor((seconds % 86400) / 3600);
    const m = Math.floor((seconds % 3600) / 60);
    if (d > 0) return d + ' d ' + h + ' h';
    if (h > 0) return h + ' h ' + m + ' min';
    if (m > 0) return m + ' min ' + (seconds % 60) + ' s';
    return seconds + ' s';
  }

  // The counters in the words a technician uses; a counter the page does not
  // know yet is still shown, its name split into words.
  const COUNTER_WORDS = {
    'received.artPoll': 'ArtPoll received',
    'received.artDmx': 'ArtDmx received',
    'received.artSync': 'ArtSync received',
    'received.artAddress': 'ArtAddress received',
    'received.artInput': 'ArtInput received',
    'received.sacn': 'sACN datagrams received',
    'dropped.noAddress': 'Dropped: the node has no address',
    'dropped.foreignNetwork': 'Dropped: from another network',
    'dropped.tooShort': 'Dropped: too short',
    'dropped.badId': 'Dropped: not Art-Net',
    'dropped.unknownOpCode': 'Dropped: unknown OpCode',
    'dropped.otherNet': 'Dropped: ArtDmx for another Net',
    'sendFailures': 'Datagrams the node could not send',
  };

  function counterWords(path) {
    const known = COUNTER_WORDS[path.join('.')];
    if (known) return known;
    const text = path.map((k) => String(k).replace(/([a-z0-9])([A-Z])/g, '$1 $2').toLowerCase()).join(' ');
    return text.charAt(0).toUpperCase() + text.slice(1);
  }

  function renderCounters(counters) {
    const list = byId('counters-list');
    const rows = [];
    const walk = (value, path) => {
      if (value && typeof value === 'object') {
        for (const [k, v] of Object.entries(value)) walk(v, path.concat(k));
      } else {
        rows.push([counterWords(path), value]);
      }
    };
    walk(counters || {}, []);
    const text = JSON.stringify(rows);
    if (list.dataset.shown === text) return;
    list.dataset.shown = text;
    list.replaceChildren();
    if (rows.length === 0) {
      const p = document.createElement('p');
      p.className = 'muted';
      p.textContent = 'No counters.';
      list.append(p);
      return;
    }
    for (const [name, value] of rows) {
      const div = document.createElement('div');
      const dt = document.createElement('dt');
      const dd = document.createElement('dd');
      dt.textContent = name;
      dd.textContent = String(value);
      div.append(dt, dd);
      list.append(div);
    }
  }

  // --- Port cards ------------------------------------------------------------------

  function makeCard(n) {
    const fragment = byId('port-card').content.cloneNode(true);
    const article = fragment.querySelector('article');
    const card = {
      n,
      article,
      title: article.querySelector('.port-title'),
      protocol: article.querySelector('.protocol'),
      lampOut: article.querySelector('.data-lamp.out'),
      lampIn: article.querySelector('.data-lamp.in'),
      device: article.querySelector('.device'),
      mode: article.querySelector('.mode'),
      output: article.querySelector('.output-universe'),
      input: article.querySelector('.input-universe'),
      merge: article.querySelector('.merge'),
      canvasOut: article.querySelector('.levels-out'),
      canvasIn: article.querySelector('.levels-in'),
      details: article.querySelector('details.port-change'),
      form: article.querySelector('form.port-form'),
      testing: article.querySelector('.testing'),
      readout: article.querySelector('.readout'),
      numbers: article.querySelector('details.numbers'),
      grid: article.querySelector('.number-grid'),
      testDetails: article.querySelector('details.port-test'),
      testForm: article.querySelector('form.test-form'),
      faders: article.querySelector('.faders'),
      testLevels: [],
      testTimer: 0,
      testSent: 0,
      rdm: article.querySelector('.port-rdm'),
      rdmText: '',
      levels: { output: null, input: null },
      port: null,
    };
    article.id = 'port-' + n;
    article.dataset.port = String(n);
    article.setAttribute('aria-labelledby', 'port-' + n + '-title');
    card.title.id = 'port-' + n + '-title';
    card.title.textContent = 'Port ' + n;
    card.details.querySelector('summary').textContent = 'Change port ' + n;
    card.form.setAttribute('aria-label', 'Change port ' + n);
    const [outLabel, inLabel] = article.querySelectorAll('.levels-label');
    outLabel.id = 'port-' + n + '-out-label';
    inLabel.id = 'port-' + n + '-in-label';
    for (const form of [card.form, card.testForm]) {
      for (const label of form.querySelectorAll('label[data-for]')) {
        const field = label.dataset.for;
        const control = form.querySelector('[data-field="' + field + '"]');
        control.id = 'port-' + n + '-' + (form === card.testForm ? 'test-' : '') + field;
        control.name = field;
        label.htmlFor = control.id;
      }
    }
    card.testDetails.querySelector('summary').textContent = 'Test levels on port ' + n;
    card.testForm.setAttribute('aria-label', 'Test levels on port ' + n);
    card.numbers.querySelector('summary').textContent = 'Port ' + n + ' levels as numbers';
    makeTestControls(card);
    for (const canvas of [card.canvasOut, card.canvasIn]) {
      const show = (e) => showReadout(card, canvas, e);
      canvas.addEventListener('pointermove', show);
      canvas.addEventListener('pointerdown', show);
    }
    card.numbers.addEventListener('toggle', () => { if (card.numbers.open) fillGrid(card); });
    const modeSelect = card.form.querySelector('[data-field="mode"]');
    MODE_TEXTS.forEach((text, i) => modeSelect.append(option(String(i), text)));
    for (const field of ['outputUniverse', 'inputUniverse']) {
      const select = card.form.querySelector('[data-field="' + field + '"]');
      for (let u = 0; u < UNIVERSES; u++) select.append(option(String(u), String(u)));
    }
    const protocolSelect = card.form.querySelector('[data-field="protocol"]');
    for (const [value, text] of PROTOCOLS) protocolSelect.append(option(value, text));
    const mergeSelect = card.form.querySelector('[data-field="merge"]');
    for (const [value, text] of MERGES) mergeSelect.append(option(value, text));

    card.form.addEventListener('input', () => { card.form.dataset.dirty = '1'; });
    card.form.addEventListener('focusout', (e) => {
      if (!card.form.contains(e.relatedTarget) && !busy(card.form) && card.port) fillPortForm(card, card.port);
    });
    card.form.addEventListener('submit', (e) => { e.preventDefault(); submitPort(card); });
    // Closing the form drops what was not applied.
    card.details.addEventListener('toggle', () => {
      if (!card.details.open) {
        delete card.form.dataset.dirty;
        clearErrors(card.form);
        if (card.port) fillPortForm(card, card.port);
      }
    });
    card.rdm.querySelector('summary').textContent = 'RDM fixtures on port ' + n;
    card.rdm.querySelector('.rdm-discover').addEventListener('click', () => discoverRdm(card));
    setLevelsLabel(card, 'output');
    setLevelsLabel(card, 'input');
    byId('port-cards').append(article);
    state.cards.set(n, card);
    return card;
  }

  function renderPort(port) {
    const card = state.cards.get(port.port) || makeCard(port.port);
    card.port = port;
    const protocol = port.protocol === 'sacn' ? 'sacn' : (port.protocol === 'artnet' ? 'artnet' : null);
    card.protocol.hidden = protocol == null;
    setText(card.protocol, protocol === 'sacn' ? 'sACN' : 'Art-Net');

    const device = port.device;
    card.device.classList.toggle('none', !device);
    const fault = deviceFault(port);
    card.device.classList.toggle('bad', fault != null);
    if (!device) {
      setText(card.device, 'No device');
    } else if (port.deviceState != null) {
      setText(card.device, fault == null ? device : device + ': ' + fault);
    } else {
      const known = state.devices.some((d) => d.serial === device);
      setText(card.device, !known ? device + ' (not connected)'
        : port.bound === false ? device + ' (not bound)' : device);
    }
    setText(card.mode, MODE_TEXTS[port.mode] ?? ('Mode ' + port.mode));
    const pa = portAddresses(port);
    showUniverse(card.output, port.outputUniverse, pa.output, protocol, port.sacnUniverse);
    showUniverse(card.input, port.inputUniverse, pa.input, protocol, port.sacnUniverse);
    setText(card.merge, mergeText(port));
    card.merge.classList.toggle('merging', isMerging(port));

    for (const [lamp, direction, word] of [[card.lampOut, 'output', 'Output'], [card.lampIn, 'input', 'Input']]) {
      // A wanted device that is not bound (or takes no data) passes nothing
      // on: the lamp says so rather than what the network sends.
      const data = fault != null && dataState(port, direction) !== 'off' ? 'fault' : dataState(port, direction);
      lamp.classList.toggle('on', data === 'flowing' && !state.offline);
      lamp.classList.toggle('off', data === 'off');
      lamp.classList.toggle('fault', data === 'fault');
      const failsafe = direction === 'output' && port.output && port.output.failsafe === true;
      const text = data === 'fault' ? word + ': device ' + fault
        : data === 'flowing' ? word + ': data flowing'
        : failsafe ? word + ': no data, failsafe engaged'
        : data === 'idle' ? word + ': no data' : word + ': not used in this mode';
      lamp.classList.toggle('failsafe', failsafe && data !== 'flowing' && data !== 'fault');
      lamp.setAttribute('aria-label', text);
      lamp.title = text;
    }
    const testing = port.test === true;
    card.article.classList.toggle('testing', testing);
    card.testing.hidden = !testing;
    card.testing.title = testing && port.testLevels
      ? 'Test levels on channels ' + port.testLevels.from + '–' + (port.testLevels.from + port.testLevels.levels.length - 1)
      : '';
    card.testForm.querySelector('.test-end').disabled = !testing;
    if (!busy(card.form)) fillPortForm(card, port);
  }

  // What is wrong with the port's device, in a few words; null when nothing
  // (no device wanted, or bound and taking data).
  function deviceFault(port) {
    const detail = port.deviceDetail || '';
    switch (port.deviceState) {
      case 'waiting': return detail ? 'on ' + detail : 'not connected';
      case 'hung': return 'takes no data (hung?)';
      case 'no-permission': return (detail || 'its serial device') + ' may not be opened (permission denied)';
      case 'failed': return 'could not be opened' + (detail ? ' (' + detail + ')' : '');
      default: return null;
    }
  }

  // A form the operator is in (a list open, a choice made but not applied)
  // is not filled again under their hands.
  function busy(form) {
    return Boolean(form.dataset.dirty) || form.contains(document.activeElement);
  }

  function fillPortForm(card, port) {
    const form = card.form;
    const device = form.querySelector('[data-field="device"]');
    device.replaceChildren(option('', 'No device'));
    const serials = new Set();
    for (const d of state.devices) {
      serials.add(d.serial);
      const where = d.port == null ? 'free' : (d.port === card.n ? 'this port' : 'port ' + d.port);
      const name = d.name && d.name !== d.serial ? ' · ' + d.name : '';
      device.append(option(d.serial, d.serial + name + ' (' + where + ')'));
    }
    if (port.device && !serials.has(port.device)) device.append(option(port.device, port.device + ' (not connected)'));
    device.value = port.device || '';
    form.querySelector('[data-field="mode"]').value = String(port.mode ?? 0);
    form.querySelector('[data-field="outputUniverse"]').value = String(port.outputUniverse ?? 0);
    form.querySelector('[data-field="inputUniverse"]').value = String(port.inputUniverse ?? 0);
    const protocol = form.querySelector('[data-field="protocol"]');
    protocol.value = port.protocol === 'sacn' ? 'sacn' : 'artnet';
    protocol.closest('.field').hidden = port.protocol == null;  // before the API knows protocols
    const sacnUniverse = form.querySelector('[data-field="sacnUniverse"]');
    sacnUniverse.value = String(port.sacnUniverse ?? 0);
    sacnUniverse.closest('.field').hidden = port.sacnUniverse == null;
    const merge = form.querySelector('[data-field="merge"]');
    merge.value = port.merge === 'ltp' ? 'ltp' : 'htp';
    merge.closest('.field').hidden = port.merge == null;
  }

  // --- Levels --------------------------------------------------------------------

  const dirty = new Set();  // cards whose levels wait to be drawn
  let drawScheduled = false;

  function levelsReceived(n, direction, levels) {
    const card = state.cards.get(n);
    if (!card || !Array.isArray(levels)) return;
    card.levels[direction] = levels;
    setLevelsLabel(card, direction);
    dirty.add(card);
    if (!drawScheduled) {
      drawScheduled = true;
      requestAnimationFrame(drawDirty);  // at most once a display frame, never while hidden
    }
  }

  function drawDirty() {
    drawScheduled = false;
    for (const card of dirty) {
      // A node that does not answer shows no levels: old ones would lie.
      drawLevels(card.canvasOut, state.offline ? null : card.levels.output, '#46c2cb');
      drawLevels(card.canvasIn, state.offline ? null : card.levels.input, '#d9a548');
      if (card.numbers.open) fillGrid(card);
      if (card.readout.dataset.channel) showChannel(card, Number(card.readout.dataset.channel));
    }
    dirty.clear();
  }

  // The channel under the pointer (or finger) and its levels.
  function showReadout(card, canvas, e) {
    const rect = canvas.getBoundingClientRect();
    if (rect.width <= 0) return;
    const channel = Math.min(CHANNELS, Math.max(1, Math.floor(((e.clientX - rect.left) / rect.width) * CHANNELS) + 1));
    card.readout.dataset.channel = String(channel);
    showChannel(card, channel);
  }

  function showChannel(card, channel) {
    const out = card.levels.output ? card.levels.output[channel - 1] : null;
    const inp = card.levels.input ? card.levels.input[channel - 1] : null;
    const level = (v) => (v == null || state.offline ? '–' : v + ' (' + Math.round((v * 100) / 255) + '%)');
    setText(card.readout, 'Channel ' + channel + ': output ' + level(out) + ', input ' + level(inp));
  }

  // 512 cells of "channel / output / input", made once, their numbers set
  // while the grid is open.
  function fillGrid(card) {
    const grid = card.grid;
    if (grid.children.length !== CHANNELS) {
      grid.replaceChildren();
      for (let c = 1; c <= CHANNELS; c++) {
        const cell = document.createElement('div');
        cell.className = 'cell';
        cell.setAttribute('role', 'row');
        const ch = document.createElement('span');
        ch.className = 'ch';
        ch.setAttribute('role', 'rowheader');
        ch.textContent = String(c);
        const out = document.createElement('span');
        out.className = 'out';
        out.setAttribute('role', 'cell');
        const inp = document.createElement('span');
        inp.className = 'in';
        inp.setAttribute('role', 'cell');
        cell.append(ch, out, inp);
        grid.append(cell);
      }
    }
    const input = card.port && card.port.input && card.port.input.enabled;
    for (let c = 0; c < CHANNELS; c++) {
      const cell = grid.children[c];
      const out = state.offline || !card.levels.output ? '–' : String(card.levels.output[c]);
      const inp = state.offline || !card.levels.input ? '–' : String(card.levels.input[c]);
      if (cell.children[1].textContent !== out) cell.children[1].textContent = out;
      if (cell.children[2].textContent !== inp) cell.children[2].textContent = inp;
      cell.children[2].hidden = !input;
      cell.classList.toggle('up', !state.offline && card.levels.output != null && card.levels.output[c] > 0);
    }
  }

  // --- Test levels -------------------------------------------------------------------

  function makeTestControls(card) {
    const form = card.testForm;
    const field = (name) => form.querySelector('[data-field="' + name + '"]');
    const rebuild = () => {
      const from = clampWhole(field('from').value, 1, CHANNELS, 1);
      const count = Math.min(clampWhole(field('count').value, 1, 16, 8), CHANNELS - from + 1);
      const old = new Map(card.testLevels.map((v, i) => [card.testFrom + i, v]));
      card.testFrom = from;
      card.testLevels = [];
      card.faders.replaceChildren();
      for (let i = 0; i < count; i++) {
        const channel = from + i;
        const value = old.get(channel) ?? 0;
        card.testLevels.push(value);
        const row = document.createElement('div');
        row.className = 'fader';
        const id = 'port-' + card.n + '-test-ch-' + channel;
        const label = document.createElement('label');
        label.htmlFor = id;
        label.textContent = 'Ch ' + channel;
        const range = document.createElement('input');
        range.type = 'range';
        range.min = '0';
        range.max = '255';
        range.step = '1';
        range.value = String(value);
        range.id = id;
        range.dataset.index = String(i);
        const number = document.createElement('input');
        number.type = 'number';
        number.min = '0';
        number.max = '255';
        number.step = '1';
        number.value = String(value);
        number.inputMode = 'numeric';
        number.dataset.index = String(i);
        number.setAttribute('aria-label', 'Channel ' + channel + ' level');
        range.addEventListener('input', () => { number.value = range.value; setTestLevel(card, i, range.value); });
        number.addEventListener('input', () => {
          if (number.value === '') return;
          range.value = String(clampWhole(number.value, 0, 255, 0));
          setTestLevel(card, i, range.value);
        });
        row.append(label, range, number);
        card.faders.append(row);
      }
    };
    card.testFrom = 1;
    field('from').addEventListener('change', rebuild);
    field('count').addEventListener('change', rebuild);
    form.addEventListener('submit', (e) => e.preventDefault());
    form.querySelector('.test-full').addEventListener('click', () => setAllTestLevels(card, 255));
    form.querySelector('.test-zero').addEventListener('click', () => setAllTestLevels(card, 0));
    form.querySelector('.test-end').addEventListener('click', () => endTest(card));
    rebuild();
  }

  function clampWhole(text, min, max, fallback) {
    const v = Number(text);
    if (!Number.isFinite(v)) return fallback;
    return Math.min(max, Math.max(min, Math.round(v)));
  }

  function setAllTestLevels(card, value) {
    for (const input of card.faders.querySelectorAll('input')) input.value = String(value);
    card.testLevels = card.testLevels.map(() => value);
    sendTest(card);
  }

  function setTestLevel(card, i, value) {
    card.testLevels[i] = clampWhole(value, 0, 255, 0);
    // A fader dragged sends at most every TEST_SEND_MS, and its last place always.
    const wait = card.testSent + TEST_SEND_MS - Date.now();
    clearTimeout(card.testTimer);
    if (wait <= 0) sendTest(card); else card.testTimer = setTimeout(() => sendTest(card), wait);
  }

  async function sendTest(card) {
    card.testSent = Date.now();
    const form = card.testForm;
    const body = { from: card.testFrom, levels: card.testLevels.slice() };
    const result = await api('PUT', 'ports/' + card.n + '/test', body);
    if (result.status === 200) {
      applyPort(result.data);
      showFormStatus(form, 'Testing channels ' + body.from + '–' + (body.from + body.levels.length - 1) + '.', 'done');
    } else if (result.status === 401) {
      askLogin(() => sendTest(card), () => showFormStatus(form, 'Not set: test levels from the network need the operator password.', 'error'));
    } else {
      showFormStatus(form, errorText(result, 'The node refused the test levels'), 'error');
    }
  }

  async function endTest(card) {
    clearTimeout(card.testTimer);
    const form = card.testForm;
    const result = await api('DELETE', 'ports/' + card.n + '/test');
    if (result.status === 200) {
      applyPort(result.data);
      showFormStatus(form, 'Test ended: the sources\' levels go out again.', 'done');
    } else if (result.status === 401) {
      askLogin(() => endTest(card), () => showFormStatus(form, 'Not ended: this needs the operator password.', 'error'));
    } else {
      showFormStatus(form, errorText(result, 'The node refused'), 'error');
    }
  }

  function drawLevels(canvas, levels, colour) {
    const ratio = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(canvas.clientWidth * ratio));
    const h = Math.max(1, Math.round(canvas.clientHeight * ratio));
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
    }
    const g = canvas.getContext('2d');
    g.clearRect(0, 0, w, h);
    // Faint marks at channels 128, 256 and 384.
    g.fillStyle = '#222a33';
    for (const c of [128, 256, 384]) g.fillRect(Math.floor((c * w) / CHANNELS), 0, Math.max(1, Math.round(ratio)), h);
    if (!levels) return;
    g.fillStyle = colour;
    for (let i = 0; i < CHANNELS; i++) {
      const v = levels[i] | 0;
      if (v <= 0) continue;
      const x0 = Math.floor((i * w) / CHANNELS);
      const x1 = Math.floor(((i + 1) * w) / CHANNELS);
      const bar = Math.max(1, Math.round((Math.min(v, 255) / 255) * h));
      g.fillRect(x0, h - bar, Math.max(1, x1 - x0), bar);
    }
  }

  // The canvas's words for a screen reader: how many channels are up and the
  // highest level.
  function setLevelsLabel(card, direction) {
    const canvas = direction === 'output' ? card.canvasOut : card.canvasIn;
    const levels = card.levels[direction];
    const word = direction === 'output' ? 'output' : 'input';
    let text = 'Port ' + card.n + ' ' + word + ' levels: ';
    if (!levels) {
      text += 'none received';
    } else {
      let up = 0;
      let max = 0;
      let at = 0;
      for (let i = 0; i < levels.length; i++) {
        if (levels[i] > 0) up++;
        if (levels[i] > max) { max = levels[i]; at = i + 1; }
      }
      text += up === 0 ? 'all 512 channels at 0'
        : up + ' of 512 channels above 0, highest ' + max + ' on channel ' + at;
    }
    canvas.setAttribute('aria-label', text);
  }

  function redrawAll() {
    for (const card of state.cards.values()) dirty.add(card);
    if (!drawScheduled && dirty.size) {
      drawScheduled = true;
      requestAnimationFrame(drawDirty);
    }
  }

  // --- Devices ---------------------------------------------------------------------

  function renderDevices(devices) {
    const table = byId('devices-table');
    const body = table.tBodies[0];
    body.replaceChildren();
    // A library that names its devices by serial alone needs no name column.
    const named = devices.some((d) => d.name && d.name !== d.serial);
    table.tHead.rows[0].cells[1].hidden = !named;
    for (const d of devices) {
      const row = body.insertRow();
      row.dataset.serial = d.serial;
      row.insertCell().textContent = d.serial;
      const name = row.insertCell();
      name.textContent = d.name || '';
      name.hidden = !named;
      row.insertCell().textContent = d.port == null ? 'Free' : 'Port ' + d.port;
    }
    table.hidden = devices.length === 0;
    byId('devices-none').hidden = devices.length !== 0;
  }

  // --- The log -----------------------------------------------------------------------

  const logShown = new Map();  // sequence number -> line, to skip the lines a reconnection repeats

  // "06:52:01.123" in the browser's time zone; the node's UTC time in full
  // as the title.
  function clockText(date) {
    const two = (v) => String(v).padStart(2, '0');
    return two(date.getHours()) + ':' + two(date.getMinutes()) + ':' + two(date.getSeconds()) + '.' +
      String(date.getMilliseconds()).padStart(3, '0');
  }

  function addLogLine(line, seq, time, priority) {
    if (typeof seq === 'number') {
      if (logShown.get(seq) === line) return;
      logShown.set(seq, line);
      if (logShown.size > LOG_LINES * 2) logShown.delete(logShown.keys().next().value);
    }
    const list = byId('log-lines');
    const follow = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
    const li = document.createElement('li');
    const date = typeof time === 'string' ? new Date(time) : null;
    if (date && !Number.isNaN(date.getTime())) {
      const t = document.createElement('time');
      t.dateTime = time;
      t.title = time;
      t.textContent = clockText(date);
      li.append(t, ' ');
    }
    if (priority === 'warning' || priority === 'error') li.classList.add(priority);
    const text = document.createElement('span');
    text.className = 'text';
    text.textContent = line;
    li.append(text);
    list.append(li);
    while (list.children.length > LOG_LINES) list.firstElementChild.remove();
    if (follow) list.scrollTop = list.scrollHeight;
  }

  // --- Reading the node ----------------------------------------------------------------

  let refreshing = null;
  let refreshAgain = false;

  async function refresh() {
    if (refreshing) { refreshAgain = true; return refreshing; }
    refreshing = (async () => {
      do {
        refreshAgain = false;
        const [node, devices] = await Promise.all([api('GET', 'node'), api('GET', 'devices'), refreshRdm()]);
        showDevices(devices);
        setOffline(!(node.status === 200 && node.data));
        if (node.status === 200 && node.data) {
          const text = JSON.stringify(node.data);
          if (text !== state.nodeText) {
            state.nodeText = text;
            applyNode(node.data);
          }
        } else {
          const healthEl = byId('health');
          healthEl.classList.remove('ok');
          healthEl.classList.add('bad');
          setText(byId('health-text'), errorText(node, 'The node does not answer'));
        }
      } while (refreshAgain);
    })();
    try { await refreshing; } finally { refreshing = null; }
  }

  // The node does not answer: every lamp off, no levels, the page greyed,
  // until it answers again.
  function setOffline(offline) {
    if (state.offline === offline) return;
    state.offline = offline;
    document.body.classList.toggle('offline', offline);
    for (const card of state.cards.values()) {
      for (const lamp of [card.lampOut, card.lampIn]) lamp.classList.remove('on');
    }
    if (!offline) state.nodeText = '';  // drawn again in full from the next answer
    redrawAll();
  }

  function showDevices(devices) {
    if (devices.status !== 200 || !Array.isArray(devices.data)) return;
    const text = JSON.stringify(devices.data);
    if (text === state.devicesText) return;
    state.devicesText = text;
    state.devices = devices.data;
    renderDevices(state.devices);
    if (state.node) applyNode(state.node);  // the cards and forms name devices
  }

  async function refreshDevices() {
    showDevices(await api('GET', 'devices'));
  }

  function applyNode(node) {
    state.node = node;
    renderNode(node);
    const ports = Array.isArray(node.ports) ? node.ports : [];
    for (const port of ports) renderPort(port);
  }

  function applyPort(port) {
    if (!state.node || !port || typeof port.port !== 'number') return;
    const ports = state.node.ports || [];
    const i = ports.findIndex((p) => p.port === port.port);
    if (i >= 0) ports[i] = port; else ports.push(port);
    state.nodeText = '';
    renderPort(port);
  }

  // --- RDM fixtures ------------------------------------------------------------------------

  async function refreshRdm() {
    await Promise.all([...state.cards.values()].map(async (card) => {
      const result = await api('GET', 'ports/' + card.n + '/rdm');
      if (result.status === 200 && result.data) renderRdm(card, result.data);
    }));
  }

  function rdmStatus(card, text, kind) {
    const el = card.rdm.querySelector('.rdm-status');
    el.classList.toggle('error', kind === 'error');
    el.classList.toggle('done', kind === 'done');
    setText(el, text);
  }

  // A change to one fixture; the fixture's answer shows on the next refresh.
  async function patchFixture(card, uid, body) {
    const result = await api('PATCH', 'rdm/' + encodeURIComponent(uid), body);
    if (result.status === 401) {
      askLogin(() => patchFixture(card, uid, body),
        () => rdmStatus(card, 'Not changed: changes from the network need the operator password.', 'error'));
      return;
    }
    if (result.status >= 200 && result.status < 300) {
      rdmStatus(card, 'Sent to ' + uid + '.', 'done');
      setTimeout(refreshRdm, 500);
    } else {
      rdmStatus(card, errorText(result, 'The node refused the change'), 'error');
    }
  }

  async function discoverRdm(card) {
    const result = await api('POST', 'ports/' + card.n + '/rdm/discover');
    if (result.status === 401) {
      askLogin(() => discoverRdm(card), () => rdmStatus(card, 'Discovery needs the operator password.', 'error'));
      return;
    }
    rdmStatus(card, result.status === 202 ? 'Discovering…' : errorText(result, 'Not started'),
      result.status === 202 ? 'done' : 'error');
    setTimeout(refreshRdm, 1000);
  }

  function renderRdm(card, rdm) {
    const text = JSON.stringify(rdm);
    const table = card.rdm.querySelector('.rdm-table');
    // Not drawn again under the operator's hands.
    if (text === card.rdmText || table.contains(document.activeElement)) return;
    card.rdmText = text;
    card.rdm.hidden = !rdm.enabled;
    const fixtures = Array.isArray(rdm.fixtures) ? rdm.fixtures : [];
    card.rdm.querySelector('.rdm-none').hidden = fixtures.length > 0;
    table.hidden = fixtures.length === 0;
    const body = table.querySelector('tbody');
    body.replaceChildren();
    for (const f of fixtures) {
      const row = document.createElement('tr');
      row.dataset.uid = f.uid;
      const overlaps = Array.isArray(f.overlaps) ? f.overlaps : [];
      row.classList.toggle('overlap', overlaps.length > 0);
      const cell = (content) => {
        const td = document.createElement('td');
        if (content instanceof Node) td.append(content); else setText(td, content);
        row.append(td);
        return td;
      };
      const uid = document.createElement('code');
      setText(uid, f.uid);
      cell(uid);
      cell([f.manufacturer, f.model].filter(Boolean).join(' ') || '–');
      cell(f.label || '–');
      const address = document.createElement('input');
      address.type = 'number';
      address.min = '1';
      address.max = '512';
      address.className = 'rdm-address';
      address.value = f.startAddress ? String(f.startAddress) : '';
      address.setAttribute('aria-label', 'DMX start address of ' + f.uid);
      address.addEventListener('change', () => {
        const v = Number(address.value);
        if (Number.isInteger(v) && v >= 1 && v <= 512) patchFixture(card, f.uid, { startAddress: v });
        else rdmStatus(card, 'An address is 1 to 512.', 'error');
      });
      const addressCell = cell(address);
      if (overlaps.length) {
        const note = document.createElement('span');
        note.className = 'overlap-note';
        setText(note, 'overlaps ' + overlaps.join(', '));
        addressCell.append(note);
      }
      cell(f.footprint ? String(f.footprint) : '–');
      const identify = document.createElement('input');
      identify.type = 'checkbox';
      identify.setAttribute('role', 'switch');
      identify.className = 'rdm-identify';
      identify.checked = Boolean(f.identify);
      identify.setAttribute('aria-label', 'Identify ' + f.uid);
      identify.addEventListener('change', () => patchFixture(card, f.uid, { identify: identify.checked }));
      cell(identify);
      body.append(row);
    }
  }

  // --- The event stream --------------------------------------------------------------------

  let events = null;
  let stateTimer = 0;

  function parse(e) {
    try { return JSON.parse(e.data); } catch (err) { return e.data; }
  }

  function levelsEvent(e) {
    const frame = parse(e);
    if (!frame || typeof frame !== 'object') return;
    const n = frame.port;
    if (Array.isArray(frame.output)) levelsReceived(n, 'output', frame.output);
    if (Array.isArray(frame.input)) levelsReceived(n, 'input', frame.input);
  }

  function logEvent(e) {
    const data = parse(e);
    if (typeof data === 'string') addLogLine(data);
    else if (data && data.text != null) addLogLine(String(data.text), data.seq, data.time, data.priority);
  }

  // The node's whole document, sent when it changed: shown as it is; the
  // devices are read again, since a binding may have moved.
  function nodeEvent(e) {
    const node = parse(e);
    if (!node || typeof node !== 'object') return;
    setOffline(false);
    const text = JSON.stringify(node);
    if (text !== state.nodeText) {
      state.nodeText = text;
      applyNode(node);
    }
    clearTimeout(stateTimer);
    stateTimer = setTimeout(refreshDevices, 100);
  }

  function openEvents() {
    if (document.hidden) return;
    const ports = Array.from(state.cards.keys());
    const query = ports.length ? ports.join(',') : '1,2,3,4';
    events = new EventSource(API + 'events?ports=' + query);
    const live = byId('live');
    events.addEventListener('open', () => {
      live.classList.remove('lost');
      setText(live, 'Live');
      refresh();
    });
    events.addEventListener('error', () => {
      live.classList.add('lost');
      setText(live, 'Live data lost; reconnecting…');
      refresh();  // greys the page at once when the node itself is gone
    });
    events.addEventListener('levels', levelsEvent);
    events.addEventListener('log', logEvent);
    events.addEventListener('node', nodeEvent);
  }

  // --- Changes, login -----------------------------------------------------------------------

  function clearErrors(form) {
    for (const el of form.querySelectorAll('[aria-invalid]')) {
      el.removeAttribute('aria-invalid');
      el.removeAttribute('aria-describedby');
    }
    for (const el of form.querySelectorAll('p.error.field-error')) el.remove();
    const status = form.querySelector('.form-status');
    status.classList.remove('error', 'done');
    setText(status, '');
  }

  function fieldControl(form, field) {
    return form.querySelector('[data-field="' + field + '"]') || form.querySelector('[name="' + field + '"]');
  }

  function showFieldError(form, field, text) {
    const control = fieldControl(form, field);
    if (!control) return showFormStatus(form, text, 'error');
    const p = document.createElement('p');
    p.className = 'error field-error';
    p.id = control.id + '-error';
    p.setAttribute('role', 'alert');
    p.textContent = text;
    control.after(p);
    control.setAttribute('aria-invalid', 'true');
    control.setAttribute('aria-describedby', p.id);
    if (typeof control.focus === 'function') control.focus();
  }

  function showFormStatus(form, text, kind) {
    // A port's change form and its test form each have their own line.
    const status = form.querySelector('.form-status') || form.querySelector('.test-status');
    status.classList.toggle('error', kind === 'error');
    status.classList.toggle('done', kind === 'done');
    status.setAttribute('role', kind === 'error' ? 'alert' : 'status');
    setText(status, text);
  }

  // The field a 400's error names: the API's sentence starts with it
  // ("outputUniverse: 16 is out of range (0..15)"); a body of one field needs
  // no naming.
  function fieldOf(error, body) {
    const fields = Object.keys(body);
    for (const f of fields) if (error.startsWith(f + ':')) return f;
    return fields.length === 1 ? fields[0] : null;
  }

  async function send(form, method, path, body, applied) {
    clearErrors(form);
    if (Object.keys(body).length === 0) {
      showFormStatus(form, 'Nothing to change.', 'status');
      return;
    }
    const button = form.querySelector('button[type="submit"]');
    button.disabled = true;
    let result;
    try { result = await api(method, path, body); } finally { button.disabled = false; }
    if (result.status >= 200 && result.status < 300) {
      delete form.dataset.dirty;
      applied(result.data);
      // In force but not kept: the operator should know before a restart.
      if (result.data && result.data.saved === false) {
        showFormStatus(form, result.data.warning || 'Applied, but not saved.', 'error');
      } else {
        showFormStatus(form, 'Applied.', 'done');
      }
      refresh();
      return;
    }
    if (result.status === 401) {
      askLogin(() => send(form, method, path, body, applied), () => {
        showFormStatus(form, 'Not changed: changes from the network need the operator password.', 'error');
      });
      return;
    }
    if (result.status === 400) {
      const text = errorText(result, 'The node refused the change');
      const field = fieldOf(text, body);
      if (field) showFieldError(form, field, text); else showFormStatus(form, text, 'error');
      return;
    }
    // 403 (no password set, or another origin) and the rest, as the API words them.
    showFormStatus(form, errorText(result, 'The node refused the change'), 'error');
  }

  function submitPort(card) {
    const form = card.form;
    const port = card.port || {};
    const value = (field) => form.querySelector('[data-field="' + field + '"]').value;
    const body = {};
    const device = value('device') || null;
    if (device !== (port.device || null)) body.device = device;
    for (const field of ['mode', 'outputUniverse', 'inputUniverse']) {
      const v = Number(value(field));
      if (v !== port[field]) body[field] = v;
    }
    if (port.protocol != null && value('protocol') !== port.protocol) body.protocol = value('protocol');
    if (port.merge != null && value('merge') !== port.merge) body.merge = value('merge');
    if (port.sacnUniverse != null && value('sacnUniverse') !== '' &&
        Number(value('sacnUniverse')) !== port.sacnUniverse) {
      body.sacnUniverse = Number(value('sacnUniverse'));
    }
    send(form, 'PATCH', 'ports/' + card.n, body, (data) => {
      if (data && typeof data.port === 'number') applyPort(data);
    });
  }

  function fillNodeForm(node) {
    const form = byId('node-form');
    if (busy(form)) return;
    byId('node-short-name').value = node.shortName ?? '';
    byId('node-long-name-input').value = node.longName ?? '';
    byId('node-net-input').value = node.net ?? '';
    byId('node-subnet-input').value = node.subnet ?? '';
    if (node.failsafe in FAILSAFE_TEXTS) byId('node-failsafe-input').value = node.failsafe;
    byId('node-failsafe-seconds-input').value = node.failsafeSeconds ?? '';
  }

  function submitNode() {
    const form = byId('node-form');
    const node = state.node || {};
    const body = {};
    const shortName = byId('node-short-name').value;
    const longName = byId('node-long-name-input').value;
    if (shortName !== (node.shortName ?? '')) body.shortName = shortName;
    if (longName !== (node.longName ?? '')) body.longName = longName;
    for (const [field, id, max] of [['net', 'node-net-input', 127], ['subnet', 'node-subnet-input', 15]]) {
      const text = byId(id).value.trim();
      const v = Number(text);
      if (text === '' || !Number.isInteger(v) || v < 0 || v > max) {
        clearErrors(form);
        showFieldError(form, field, (field === 'net' ? 'Net' : 'Sub-net') + ' is a whole number from 0 to ' + max + '.');
        return;
      }
      if (v !== node[field]) body[field] = v;
    }
    const failsafe = byId('node-failsafe-input').value;
    if (node.failsafe != null && failsafe !== node.failsafe) body.failsafe = failsafe;
    const secondsText = byId('node-failsafe-seconds-input').value.trim();
    if (node.failsafeSeconds != null) {
      const seconds = Number(secondsText);
      if (secondsText === '' || !Number.isInteger(seconds) || seconds < 1 || seconds > 60) {
        clearErrors(form);
        showFieldError(
            form, 'failsafeSeconds',
            'The failsafe time is a whole number of seconds from 1 to 60.');
        return;
      }
      if (seconds !== node.failsafeSeconds) body.failsafeSeconds = seconds;
    }
    send(form, 'PATCH', 'node', body, (data) => {
      if (data && typeof data === 'object' && 'shortName' in data) {
        state.nodeText = '';
        applyNode(Object.assign({}, state.node, data));
      }
    });
  }

  let pendingLogin = null;

  function askLogin(retry, cancelled) {
    pendingLogin = { retry, cancelled };
    const dialog = byId('login');
    setText(byId('login-error'), '');
    byId('login-password').value = '';
    if (!dialog.open) dialog.showModal();
    byId('login-password').focus();
  }

  function cancelLogin() {
    const pending = pendingLogin;
    pendingLogin = null;
    const dialog = byId('login');
    if (dialog.open) dialog.close();
    if (pending) pending.cancelled();
  }

  async function submitLogin(e) {
    e.preventDefault();
    const password = byId('login-password').value;
    const error = byId('login-error');
    if (!password) {
      setText(error, 'Type the operator password.');
      return;
    }
    const button = byId('login-form').querySelector('button[type="submit"]');
    button.disabled = true;
    let result;
    try { result = await api('POST', 'login', { password }); } finally { button.disabled = false; }
    byId('login-password').value = '';
    if (result.status >= 200 && result.status < 300) {
      state.loggedIn = true;
      showAccess();
      const pending = pendingLogin;
      pendingLogin = null;
      byId('login').close();
      if (pending) pending.retry();
      return;
    }
    setText(error, errorText(result, result.status === 401 ? 'Wrong password.' : 'The node refused the login'));
    byId('login-password').focus();
  }

  async function logout() {
    await api('POST', 'logout');
    state.loggedIn = false;
    showAccess();
  }

  // Whether this client may change the node, and the control to log in or out.
  function showAccess() {
    const text = !state.loginNeeded ? 'Changes allowed from this machine.'
      : state.loggedIn ? 'Logged in: changes allowed.' : 'Looking only: log in to change.';
    setText(byId('access-text'), text);
    byId('login-open').hidden = !state.loginNeeded || state.loggedIn;
    byId('logout').hidden = !state.loginNeeded || !state.loggedIn;
  }

  async function readAccess() {
    const result = await api('GET', 'login');
    if (result.status === 200 && result.data) {
      state.loggedIn = result.data.loggedIn === true;
      state.loginNeeded = result.data.needed !== false;
    }
    showAccess();
  }

  // --- Start -----------------------------------------------------------------------------------

  function start() {
    byId('node-form').addEventListener('input', (e) => { e.currentTarget.dataset.dirty = '1'; });
    byId('node-form').addEventListener('submit', (e) => { e.preventDefault(); submitNode(); });
    byId('node-form').addEventListener('focusout', (e) => {
      if (!e.currentTarget.contains(e.relatedTarget) && state.node) fillNodeForm(state.node);
    });
    byId('node-change').addEventListener('toggle', (e) => {
      if (!e.currentTarget.open) {
        const form = byId('node-form');
        delete form.dataset.dirty;
        clearErrors(form);
        if (state.node) fillNodeForm(state.node);
      }
    });
    byId('login-form').addEventListener('submit', submitLogin);
    byId('login-cancel').addEventListener('click', cancelLogin);
    byId('login').addEventListener('cancel', (e) => { e.preventDefault(); cancelLogin(); });
    byId('logout').addEventListener('click', logout);
    byId('login-open').addEventListener('click', () => askLogin(() => {}, () => {}));
    readAccess();

    // Four cards at once, so the page keeps its shape before the node answers.
    for (let n = 1; n <= 4; n++) makeCard(n);
    if (typeof ResizeObserver === 'function') {
      const observer = new ResizeObserver(redrawAll);
      observer.observe(byId('port-cards'));
    }
    // A page nobody sees asks the node for nothing: the stream closes while it
    // is hidden and opens again (with the log's last lines) when it is shown.
    document.addEventListener('visibilitychange', () => {
      if (document.hidden) {
        if (events) events.close();
        events = null;
        setText(byId('live'), 'Paused while the page is hidden');
      } else {
        refresh();
        if (!events) openEvents();
      }
    });
    // The log's last lines first (the stream repeats its own last ones, which
    // are skipped by their numbers), then the stream.
    refresh()
      .then(() => api('GET', 'log'))
      .then((log) => {
        const lines = log.status === 200 && log.data && Array.isArray(log.data.lines) ? log.data.lines : [];
        for (const line of lines) if (line && line.text != null) addLogLine(String(line.text), line.seq, line.time, line.priority);
      })
      .finally(openEvents);
    // The stream brings the node's changes; a device plugged in that no port
    // wants changes nothing there, so the devices are read now and then.
    setInterval(() => {
      if (document.hidden) return;
      if (events && events.readyState === EventSource.OPEN) {
        refreshDevices();
        refreshRdm();
      } else {
        refresh();
      }
    }, POLL_MS);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
