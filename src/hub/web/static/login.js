'use strict';
// The login form: the hub answers with the session cookie (HttpOnly) and
// this session's CSRF token, which the other pages ask for again.
document.getElementById('login-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const message = document.getElementById('login-message');
  message.textContent = '';
  const body = JSON.stringify({
    user: document.getElementById('user').value,
    password: document.getElementById('password').value,
  });
  try {
    const r = await fetch('/api/login', {
      method: 'POST', credentials: 'same-origin', body,
      headers: {'Content-Type': 'application/json'},
    });
    if (r.ok) {
      location.href = '/';
      return;
    }
    const answer = await r.json().catch(() => ({}));
    message.textContent = answer.error || ('The hub answered ' + r.status);
  } catch (err) {
    message.textContent = 'The hub cannot be reached.';
  }
});
