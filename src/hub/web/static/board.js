'use strict';
// One board: a chart of any recorded quantity that scrolls back through its
// history (drag to zoom in, the wheel to zoom out and in, from seconds to
// weeks), live while it shows the present; its alarms and its events.
const params = new URLSearchParams(location.search);
const Board = {
  node: params.get('node') || '',
  board: params.get('board') || '',
  info: null,
  quantity: '',
  from: 0,
  to: 0,
  follow: true,
  plot: null,
  data: [[], [], [], []],
  loading: 0,
  redrawPending: false,
  ranges: [['1 min', 60e3], ['10 min', 600e3], ['1 h', 3600e3], ['6 h', 6 * 3600e3],
           ['24 h', 86400e3], ['7 d', 7 * 86400e3], ['30 d', 30 * 86400e3]],
  minSpan: 5e3,
  maxSpan: 400 * 86400e3,

  base() {
    return '/api/boards/' + encodeURIComponent(Board.node) + '/' + encodeURIComponent(Board.board);
  },

  width() {
    return Math.max(200, document.getElementById('chart').clientWidth);
  },

  makePlot() {
    const unit = (Board.info.units || {})[Board.quantity] || '';
    const opts = {
      width: Board.width(),
      height: Math.min(360, Math.max(220, Math.round(window.innerHeight * 0.4))),
      scales: {x: {time: true}},
      series: [
        {},
        {label: Board.quantity + (unit ? ' (' + unit + ')' : ''), stroke: '#2e7d4f', width: 2},
        {label: 'min', stroke: '#9bbfa9', width: 1},
        {label: 'max', stroke: '#9bbfa9', width: 1},
      ],
      axes: [{}, {label: unit}],
      cursor: {drag: {x: true, y: false}},
      hooks: {
        setSelect: [(u) => {
          if (u.select.width < 5) return;
          const lo = u.posToVal(u.select.left, 'x') * 1000;
          const hi = u.posToVal(u.select.left + u.select.width, 'x') * 1000;
          u.setSelect({width: 0, height: 0}, false);
          Board.show(lo, hi, false);
        }],
      },
    };
    const target = document.getElementById('chart');
    target.replaceChildren();
    Board.plot = new uPlot(opts, Board.data, target);
    target.addEventListener('wheel', (e) => {
      e.preventDefault();
      const rect = Board.plot.over.getBoundingClientRect();
      const at = Board.plot.posToVal(e.clientX - rect.left, 'x') * 1000;
      const factor = e.deltaY > 0 ? 1.5 : 1 / 1.5;
      const lo = at - (at - Board.from) * factor;
      const hi = at + (Board.to - at) * factor;
      Board.show(lo, Math.min(hi, Date.now()), hi >= Date.now() && Board.follow);
    }, {passive: false});
    target.addEventListener('dblclick', () => Board.show(Date.now() - 3600e3, Date.now(), true));
  },

  async show(from, to, follow) {
    let span = Math.min(Board.maxSpan, Math.max(Board.minSpan, to - from));
    if (to - from < span) {
      const mid = (from + to) / 2;
      from = mid - span / 2;
      to = mid + span / 2;
    }
    Board.from = Math.round(from);
    Board.to = Math.round(to);
    Board.follow = follow;
    document.getElementById('follow').classList.toggle('on', follow);
    const serial = ++Board.loading;
    const q = new URLSearchParams({quantity: Board.quantity, from: Board.from, to: Board.to,
                                   points: Math.min(5000, Board.width())});
    const h = await Hub.call(Board.base() + '/history?' + q.toString());
    if (serial !== Board.loading) return;  // a newer range was asked for meanwhile
    Board.data = [h.t.map((t) => t / 1000), h.mean, h.min, h.max];
    Board.plot.setData(Board.data, false);
    Board.plot.setScale('x', {min: Board.from / 1000, max: Board.to / 1000});
    const source = h.bucket ? 'from ' + Hub.duration(h.bucket / 1000) + ' buckets' : 'every value';
    document.getElementById('range-text').textContent =
      Hub.time(Board.from) + ' – ' + Hub.time(Board.to) + ' · ' + h.t.length + ' points, ' + source;
  },

  takeValues(m) {
    if (m.node !== Board.node || m.board !== Board.board || !Board.follow) return;
    const points = m.values[Board.quantity];
    if (!points || !points.length) return;
    for (const [t, v] of points) {
      if (Board.data[0].length && t / 1000 <= Board.data[0][Board.data[0].length - 1]) continue;
      Board.data[0].push(t / 1000);
      Board.data[1].push(v);
      Board.data[2].push(v);
      Board.data[3].push(v);
    }
    const span = Board.to - Board.from;
    Board.to = Math.max(Board.to, points[points.length - 1][0]);
    Board.from = Board.to - span;
    // Drop what scrolled out, so a page left open does not grow.
    while (Board.data[0].length && Board.data[0][0] < Board.from / 1000) {
      for (const column of Board.data) column.shift();
    }
    if (!Board.redrawPending) {
      Board.redrawPending = true;
      setTimeout(() => {
        Board.redrawPending = false;
        Board.plot.setData(Board.data, false);
        Board.plot.setScale('x', {min: Board.from / 1000, max: Board.to / 1000});
      }, 200);
    }
  },

  renderSummary() {
    const b = Board.info;
    const summary = document.getElementById('summary');
    const connection = Hub.connectionOf(b.state);
    const parts = [
      Hub.el('div', {class: 'card-head'},
             Hub.el('span', {class: 'badge ' + (b.online ? 'ok' : 'gone'),
                             text: b.online ? 'node online' : 'node offline · last ' + Hub.time(b.lastTime)}),
             Hub.el('span', {class: 'badge ' + (connection === 'connected' ? 'ok' : 'warn'), text: connection})),
    ];
    const protocol = Hub.protocolOf(b.state);
    if (protocol) {
      parts.push(Hub.el('p', {class: 'protocol'}, Hub.el('strong', {text: protocol.name || 'Protocol'}), ' ',
                        protocol.step || '', protocol.left !== null ? ' · ' + Hub.duration(protocol.left) + ' left' : ''));
    }
    const values = Hub.el('dl', {class: 'values'});
    for (const q of Object.keys(b.values || {}).sort()) {
      values.append(Hub.el('dt', {text: q}),
                    Hub.el('dd', {}, Hub.el('span', {class: 'value', 'data-value': q, text: Hub.number(b.values[q].v)}),
                           ' ' + ((b.units || {})[q] || '')));
    }
    parts.push(values);
    if (Hub.me.mayOperate) {
      parts.push(Hub.el('button', {
        type: 'button', class: 'alloff', id: 'alloff', text: 'All off',
        onclick: async () => Hub.say(Hub.outcomeText('All off', await Hub.allOff(Board.node, Board.board))),
      }));
    }
    summary.classList.toggle('offline', !b.online);
    summary.replaceChildren(...parts);
    const alarms = document.getElementById('alarms');
    alarms.replaceChildren();
    for (const a of Hub.alarmsOf(b)) {
      const item = Hub.el('li', {class: 'alarm ' + (a.severity || '')}, a.name + (a.text ? ': ' + a.text : ''));
      if (Hub.me.mayOperate && !a.acknowledged) {
        item.append(Hub.el('button', {
          type: 'button', class: 'ack', text: 'Acknowledge',
          onclick: async () => Hub.say(Hub.outcomeText('Acknowledge ' + a.name,
                                                       await Hub.acknowledge(Board.node, Board.board, a.name))),
        }));
      }
      alarms.append(item);
    }
    if (!alarms.childElementCount) alarms.append(Hub.el('li', {class: 'dim', text: 'No active alarm.'}));
  },

  eventRow(e) {
    const who = e.source || e.sender || e.user || '';
    const what = [e.text, e.verdict, e.message, e.command].filter((x) => typeof x === 'string' && x).join(' · ');
    return Hub.el('tr', {}, Hub.el('td', {text: Hub.time(e.t)}), Hub.el('td', {text: e.kind}),
                  Hub.el('td', {text: who}), Hub.el('td', {text: what}));
  },

  async loadEvents() {
    const answer = await Hub.call(Board.base() + '/events?limit=100');
    const body = document.getElementById('events');
    body.replaceChildren(...answer.events.map(Board.eventRow));
  },

  async start() {
    await Hub.start();
    document.getElementById('title').textContent = Board.node + ' / ' + Board.board;
    document.title = 'Pulsaverde lab · ' + Board.node + ' / ' + Board.board;
    Board.info = await Hub.call(Board.base());
    const select = document.getElementById('quantity');
    const quantities = Board.info.quantities.length ? Board.info.quantities : ['pressure'];
    for (const q of quantities) select.append(Hub.el('option', {value: q, text: q}));
    Board.quantity = quantities.includes('pressure') ? 'pressure' : quantities[0];
    select.value = Board.quantity;
    select.addEventListener('change', () => {
      Board.quantity = select.value;
      Board.makePlot();
      Board.show(Board.from, Board.to, Board.follow);
    });
    const ranges = document.getElementById('ranges');
    for (const [label, span] of Board.ranges) {
      ranges.append(Hub.el('button', {type: 'button', text: label,
                                      onclick: () => Board.show(Date.now() - span, Date.now(), true)}));
    }
    document.getElementById('earlier').addEventListener('click', () => {
      const span = Board.to - Board.from;
      Board.show(Board.from - span / 2, Board.to - span / 2, false);
    });
    document.getElementById('later').addEventListener('click', () => {
      const span = Board.to - Board.from;
      const to = Math.min(Date.now(), Board.to + span / 2);
      Board.show(to - span, to, to >= Date.now() - 1000);
    });
    document.getElementById('follow').addEventListener('click', () => {
      const span = Board.to - Board.from;
      Board.show(Date.now() - span, Date.now(), true);
    });
    Board.renderSummary();
    Board.makePlot();
    await Board.show(Date.now() - 10 * 60e3, Date.now(), true);
    Board.loadEvents();
    Hub.live({
      values: (m) => {
        if (m.node === Board.node && m.board === Board.board) {
          for (const [q, points] of Object.entries(m.values)) {
            const last = points[points.length - 1];
            Board.info.values[q] = {t: last[0], v: last[1]};
          }
          Board.summaryDirty = true;
        }
        Board.takeValues(m);
      },
      board: (b) => {
        if (b.node !== Board.node || b.board !== Board.board) return;
        Object.assign(Board.info, b);
        Board.summaryDirty = true;
      },
      node: (n) => {
        if (n.node !== Board.node) return;
        Board.info.online = n.online;
        Board.summaryDirty = true;
      },
      event: (m) => {
        if (m.node !== Board.node || m.board !== Board.board) return;
        const body = document.getElementById('events');
        body.prepend(Board.eventRow(m.event));
        while (body.childElementCount > 200) body.lastElementChild.remove();
      },
    });
    setInterval(() => {
      if (Board.summaryDirty) {
        Board.summaryDirty = false;
        Board.renderSummary();
      }
    }, 250);
    window.addEventListener('resize', () => Board.plot.setSize({width: Board.width(), height: Board.plot.height}));
  },
};
Board.start();
