'use strict';
// What every page of the hub shares: the calls to the hub's JSON, the
// login's CSRF token on every change, the live feed, and building elements
// from data (text only: nothing a node sends is ever read as HTML).
const Hub = {
  me: null,

  async call(path, options = {}) {
    const init = {credentials: 'same-origin', headers: {}};
    if (options.method === 'POST') {
      init.method = 'POST';
      init.headers['Content-Type'] = 'application/json';
      init.headers['X-CSRF-Token'] = Hub.me ? Hub.me.csrf : '';
      init.body = JSON.stringify(options.body || {});
    }
    const r = await fetch(path, init);
    if (r.status === 401) {
      location.href = '/login';
      throw new Error('not logged in');
    }
    const answer = await r.json().catch(() => ({}));
    if (!r.ok && !options.allowError) {
      throw new Error(answer.error || ('The hub answered ' + r.status));
    }
    answer.httpStatus = r.status;
    return answer;
  },

  async start() {
    Hub.me = await Hub.call('/api/me');
    const who = document.getElementById('who');
    if (who) {
      who.textContent = Hub.me.user + ' · ' + Hub.me.role;
    }
    const logout = document.getElementById('logout');
    if (logout) {
      logout.addEventListener('click', async () => {
        await Hub.call('/api/logout', {method: 'POST'}).catch(() => {});
        location.href = '/login';
      });
    }
    return Hub.me;
  },

  live(handlers) {
    const source = new EventSource('/api/live');
    for (const [name, handler] of Object.entries(handlers)) {
      source.addEventListener(name, (e) => handler(JSON.parse(e.data)));
    }
    source.addEventListener('error', () => {
      const bar = document.getElementById('connection');
      if (bar) bar.textContent = 'Live updates interrupted; reconnecting…';
    });
    source.addEventListener('open', () => {
      const bar = document.getElementById('connection');
      if (bar) bar.textContent = '';
    });
    return source;
  },

  el(tag, attrs = {}, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else e.setAttribute(k, v === true ? '' : String(v));
    }
    for (const c of children) {
      if (c === null || c === undefined) continue;
      e.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return e;
  },

  time(ms) {
    if (!ms) return '–';
    const d = new Date(ms);
    const today = new Date();
    const sameDay = d.toDateString() === today.toDateString();
    return sameDay ? d.toLocaleTimeString() : d.toLocaleString();
  },

  number(v) {
    if (typeof v !== 'number' || !isFinite(v)) return '–';
    const a = Math.abs(v);
    return a >= 1000 ? v.toFixed(0) : a >= 100 ? v.toFixed(1) : a >= 1 ? v.toFixed(2) : v.toPrecision(3);
  },

  // The fields of a node's state the cards show, read leniently: nodes of
  // other versions may name them a little differently or leave some out.
  connectionOf(state) {
    if (!state) return 'unknown';
    if (typeof state.connection === 'string') return state.connection;
    if (typeof state.connected === 'boolean') return state.connected ? 'connected' : 'not connected';
    return 'unknown';
  },

  protocolOf(state) {
    const p = state && (state.protocol || state.run);
    if (!p || typeof p !== 'object') return null;
    const st = p.state || p.status || '';
    if (!p.name && (st === 'idle' || !st)) return null;
    let step = p.step;
    if (step && typeof step === 'object') step = step.summary || step.name || step.step || '';
    let left = null;
    if (typeof p.remainingSeconds === 'number') left = p.remainingSeconds;
    else if (typeof p.leftSeconds === 'number') left = p.leftSeconds;
    else if (typeof p.plannedSeconds === 'number' && typeof p.elapsedSeconds === 'number') {
      left = Math.max(0, p.plannedSeconds - p.elapsedSeconds);
    }
    return {name: p.name || '', state: st, step: step || p.summary || '', left};
  },

  duration(seconds) {
    if (seconds === null || seconds === undefined) return '';
    const s = Math.round(seconds);
    const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), r = s % 60;
    return (h ? h + ' h ' : '') + (h || m ? m + ' min ' : '') + r + ' s';
  },

  alarmsOf(board) {
    return Array.isArray(board.alarms) ? board.alarms : [];
  },

  boardUrl(node, board) {
    return '/board?node=' + encodeURIComponent(node) + '&board=' + encodeURIComponent(board);
  },

  async allOff(node, board) {
    const path = board
      ? '/api/boards/' + encodeURIComponent(node) + '/' + encodeURIComponent(board) + '/all-off'
      : '/api/nodes/' + encodeURIComponent(node) + '/all-off';
    return Hub.call(path, {method: 'POST', allowError: true});
  },

  async acknowledge(node, board, alarm) {
    return Hub.call('/api/boards/' + encodeURIComponent(node) + '/' + encodeURIComponent(board) +
                    '/alarms/' + encodeURIComponent(alarm) + '/acknowledge',
                    {method: 'POST', allowError: true});
  },

  say(text, bad) {
    const bar = document.getElementById('notice');
    if (!bar) return;
    bar.textContent = text;
    bar.className = bad ? 'notice bad' : 'notice';
    clearTimeout(Hub.sayTimer);
    Hub.sayTimer = setTimeout(() => { bar.textContent = ''; bar.className = 'notice'; }, 8000);
  },

  outcomeText(what, answer) {
    if (answer.outcome === 'done') return what + ': done.';
    if (answer.outcome === 'refused') return what + ' refused: ' + (answer.message || answer.error || '');
    if (answer.outcome === 'noAnswer') return what + ': the node did not answer.';
    return what + ': ' + (answer.error || answer.message || answer.outcome || 'failed');
  },
};
