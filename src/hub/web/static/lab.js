'use strict';
// The lab page: a section per node, a card per board, kept up to date from
// the live feed. A node that is gone is greyed with the time last heard.
const Lab = {
  nodes: new Map(),   // node -> node JSON (without boards)
  boards: new Map(),  // "node/board" -> board JSON
  spark: new Map(),   // "node/board" -> quantity -> [[t, v], ...]
  units: {},
  dirty: new Set(),
  sparkSeconds: 120,

  key(node, board) { return node + '/' + board; },

  takeBroker(m) {
    Lab.broker = m.connected;
    const bar = document.getElementById('broker');
    bar.textContent = m.connected ? '' : 'The hub does not reach the broker: what you see may be old.';
    bar.className = m.connected ? 'notice' : 'notice bad';
  },

  takeLab(lab) {
    if (typeof lab.broker === 'boolean') Lab.takeBroker({connected: lab.broker});
    Lab.units = lab.units || {};
    Lab.nodes.clear();
    Lab.boards.clear();
    for (const n of lab.nodes) {
      const {boards, ...rest} = n;
      Lab.nodes.set(n.node, rest);
      for (const b of boards) {
        Lab.boards.set(Lab.key(n.node, b.board), b);
        const s = new Map();
        for (const [q, points] of Object.entries(b.spark || {})) s.set(q, points.slice());
        Lab.spark.set(Lab.key(n.node, b.board), s);
      }
    }
    Lab.renderAll();
  },

  takeNode(n) {
    Lab.nodes.set(n.node, n);
    Lab.renderNodeHeader(n.node);
    for (const k of Lab.boards.keys()) if (k.startsWith(n.node + '/')) Lab.dirty.add(k);
  },

  takeBoard(b) {
    const k = Lab.key(b.node, b.board);
    const known = Lab.boards.has(k);
    Lab.boards.set(k, b);
    if (!known) {
      if (!Lab.nodes.has(b.node)) Lab.nodes.set(b.node, {node: b.node, online: true});
      Lab.renderAll();
      return;
    }
    Lab.dirty.add(k);
  },

  takeValues(m) {
    const k = Lab.key(m.node, m.board);
    const b = Lab.boards.get(k);
    if (!b) return;
    if (!Lab.spark.has(k)) Lab.spark.set(k, new Map());
    const spark = Lab.spark.get(k);
    for (const [q, points] of Object.entries(m.values)) {
      const last = points[points.length - 1];
      b.values = b.values || {};
      if (!b.values[q] || last[0] >= b.values[q].t) b.values[q] = {t: last[0], v: last[1]};
      if (last[0] > (b.lastTime || 0)) b.lastTime = last[0];
      const list = spark.get(q) || [];
      for (const p of points) {
        const prev = list[list.length - 1];
        if (prev && Math.floor(prev[0] / 1000) === Math.floor(p[0] / 1000)) list[list.length - 1] = p;
        else if (!prev || p[0] > prev[0]) list.push(p);
      }
      while (list.length > Lab.sparkSeconds) list.shift();
      spark.set(q, list);
    }
    Lab.dirty.add(k);
  },

  renderAll() {
    const lab = document.getElementById('lab');
    lab.replaceChildren();
    const names = [...Lab.nodes.keys()].sort();
    if (!names.length) {
      lab.append(Hub.el('p', {class: 'empty', text: 'No node has reported yet.'}));
    }
    for (const node of names) {
      const section = Hub.el('section', {class: 'node', id: 'node-' + node, 'data-node': node});
      section.append(Hub.el('div', {class: 'node-header'}));
      const grid = Hub.el('div', {class: 'boards'});
      const boards = [...Lab.boards.keys()].filter((k) => k.startsWith(node + '/')).sort();
      for (const k of boards) {
        const card = Hub.el('article', {class: 'card', 'data-board': k});
        grid.append(card);
        Lab.dirty.add(k);
      }
      section.append(grid);
      lab.append(section);
      Lab.renderNodeHeader(node);
    }
    Lab.flush();
  },

  renderNodeHeader(node) {
    const section = document.querySelector('section.node[data-node="' + CSS.escape(node) + '"]');
    if (!section) return Lab.renderAll();
    const n = Lab.nodes.get(node) || {};
    section.classList.toggle('offline', !n.online);
    const header = section.querySelector('.node-header');
    const state = n.online ? Hub.el('span', {class: 'badge ok', text: 'online'})
                           : Hub.el('span', {class: 'badge gone', text: 'offline · last heard ' + Hub.time(n.lastSeen)});
    const children = [Hub.el('h2', {text: node}), state];
    if (n.status && n.status.version) children.push(Hub.el('span', {class: 'dim', text: 'v' + n.status.version}));
    if (Hub.me && Hub.me.mayOperate) {
      children.push(Hub.el('button', {
        class: 'alloff', type: 'button', 'data-alloff-node': node, text: 'All off (node)',
        onclick: async () => Hub.say(Hub.outcomeText('All off ' + node, await Hub.allOff(node)),
                                     false),
      }));
    }
    header.replaceChildren(...children);
  },

  renderCard(k) {
    const card = document.querySelector('article.card[data-board="' + CSS.escape(k) + '"]');
    const b = Lab.boards.get(k);
    if (!card || !b) return;
    const n = Lab.nodes.get(b.node) || {};
    card.classList.toggle('offline', !n.online);
    const connection = Hub.connectionOf(b.state);
    const head = Hub.el('div', {class: 'card-head'},
      Hub.el('a', {href: Hub.boardUrl(b.node, b.board), class: 'board-name', text: b.board}),
      Hub.el('span', {class: 'badge ' + (connection === 'connected' ? 'ok' : 'warn'), text: connection}));
    const parts = [head];
    const alarms = Hub.alarmsOf(b);
    if (alarms.length) {
      const list = Hub.el('ul', {class: 'alarms'});
      for (const a of alarms) {
        const item = Hub.el('li', {class: 'alarm ' + (a.severity || '')},
                            Hub.el('span', {text: a.name + (a.text ? ': ' + a.text : '')}));
        if (Hub.me && Hub.me.mayOperate && !a.acknowledged) {
          item.append(Hub.el('button', {
            type: 'button', class: 'ack', text: 'Acknowledge',
            onclick: async () => Hub.say(Hub.outcomeText('Acknowledge ' + a.name,
                                                         await Hub.acknowledge(b.node, b.board, a.name))),
          }));
        }
        list.append(item);
      }
      parts.push(list);
    }
    const protocol = Hub.protocolOf(b.state);
    if (protocol) {
      parts.push(Hub.el('p', {class: 'protocol'},
        Hub.el('strong', {text: protocol.name || 'Protocol'}), ' ',
        protocol.state ? '(' + protocol.state + ') ' : '', protocol.step || '',
        protocol.left !== null ? Hub.el('span', {class: 'left', text: ' · ' + Hub.duration(protocol.left) + ' left'}) : null));
    }
    const values = Hub.el('div', {class: 'values'});
    const spark = Lab.spark.get(k) || new Map();
    for (const q of Object.keys(b.values || {}).sort()) {
      const v = b.values[q];
      const canvas = Hub.el('canvas', {class: 'spark', width: 240, height: 56, 'data-quantity': q});
      values.append(Hub.el('span', {class: 'quantity', text: q}),
                    Hub.el('span', {class: 'reading'},
                           Hub.el('span', {class: 'value', 'data-value': q, text: Hub.number(v.v)}),
                           Hub.el('span', {class: 'unit', text: ' ' + (Lab.units[q] || '')})),
                    canvas);
      Lab.drawSpark(canvas, spark.get(q) || []);
    }
    if (!values.childElementCount) values.append(Hub.el('span', {class: 'dim', text: 'no values yet'}));
    parts.push(values);
    const foot = Hub.el('div', {class: 'card-foot'},
                        Hub.el('span', {class: 'dim', text: 'last ' + Hub.time(b.lastTime)}));
    if (Hub.me && Hub.me.mayOperate) {
      foot.append(Hub.el('button', {
        class: 'alloff', type: 'button', 'data-alloff-board': k, text: 'All off',
        onclick: async () => Hub.say(Hub.outcomeText('All off ' + k, await Hub.allOff(b.node, b.board))),
      }));
    }
    parts.push(foot);
    card.replaceChildren(...parts);
  },

  drawSpark(canvas, points) {
    const ctx = canvas.getContext('2d');
    const w = canvas.width, h = canvas.height;
    ctx.clearRect(0, 0, w, h);
    if (points.length < 2) return;
    let lo = Infinity, hi = -Infinity;
    for (const p of points) { lo = Math.min(lo, p[1]); hi = Math.max(hi, p[1]); }
    if (hi === lo) { hi += 1; lo -= 1; }
    // The last two minutes, or what there is of them.
    const t1 = points[points.length - 1][0];
    const t0 = Math.max(t1 - Lab.sparkSeconds * 1000, points[0][0]);
    ctx.strokeStyle = getComputedStyle(canvas).color || '#2e7d4f';
    ctx.lineWidth = 3;
    ctx.beginPath();
    points.forEach((p, i) => {
      const x = Math.max(0, (p[0] - t0) / Math.max(1, t1 - t0)) * (w - 4) + 2;
      const y = h - 3 - (p[1] - lo) / (hi - lo) * (h - 6);
      if (i === 0) ctx.moveTo(x, y); else ctx.lineTo(x, y);
    });
    ctx.stroke();
  },

  flush() {
    for (const k of Lab.dirty) Lab.renderCard(k);
    Lab.dirty.clear();
  },
};

(async () => {
  await Hub.start();
  Lab.takeLab(await Hub.call('/api/lab'));
  Hub.live({
    lab: Lab.takeLab,
    broker: Lab.takeBroker,
    node: Lab.takeNode,
    board: Lab.takeBoard,
    values: Lab.takeValues,
  });
  // Cards are drawn a few times a second, however often values come.
  setInterval(Lab.flush, 250);
  // An offline node's "last heard" and the "last" times age on their own.
  setInterval(() => { for (const k of Lab.boards.keys()) Lab.dirty.add(k); }, 5000);
})();
