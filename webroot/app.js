// The user interface of the connector: sign-in page (index.html) and status page (status.html).
// Actions are answered with JSON; the two that change state (enableGCP, disableGCP) are POSTs.
'use strict';

const STATUS_POLL_MS = 5000;

function strings() {
  const node = document.getElementById('strings');
  return node ? JSON.parse(node.textContent) : {};
}

function text(key, fallback) {
  const value = strings()[key];
  return value === undefined ? fallback : value;
}

async function getJson(action) {
  const response = await fetch('/' + action, { cache: 'no-store' });
  if (!response.ok) throw new Error('HTTP ' + response.status);
  const body = await response.text();
  return body.trim() === '' ? null : JSON.parse(body);
}

async function postForm(action, fields) {
  const response = await fetch('/' + action, {
    method: 'POST',
    cache: 'no-store',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(fields).toString(),
  });
  if (!response.ok) throw new Error('HTTP ' + response.status);
  const body = await response.text();
  return body.trim() === '' ? null : JSON.parse(body);
}

function show(id, visible) {
  const node = document.getElementById(id);
  if (node) node.hidden = !visible;
}

function setText(id, value) {
  const node = document.getElementById(id);
  if (node) node.textContent = value;
}

// The message for an error text of the sign-in ("LoginError").
function loginErrorMessage(code) {
  const known = {
    BadAuthentication: 'errorBadAuthentication',
    CaptchaRequired: 'errorCaptchaRequired',
    NetworkNotAvailable: 'errorNetwork',
    NotVerified: 'errorNotVerified',
    TermsNotAgreed: 'errorTermsNotAgreed',
    AccountDeleted: 'errorAccountDisabled',
    AccountDisabled: 'errorAccountDisabled',
    ServiceDisabled: 'errorServiceDisabled',
    ServiceUnavailable: 'errorNetwork',
  };
  if (!code) return text('errorEmpty', 'Please enter your e-mail address and password.');
  const key = Object.keys(known).find((k) => k.toLowerCase() === String(code).toLowerCase());
  return key ? text(known[key], code) : text('errorOther', 'Sign-in failed:') + ' ' + code;
}

async function initSignInPage() {
  const form = document.getElementById('signin-form');
  try {
    const status = await getJson('queryStatus');
    if (status && status.GCP && !status.switchToIndexPage) {
      window.location.replace('status.html');
      return;
    }
  } catch (e) {
    setText('error', text('errorConnector', 'The connector does not answer.'));
  }
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const username = document.getElementById('username').value.trim();
    const password = document.getElementById('password').value;
    const captcha = document.getElementById('captcha').value.trim();
    setText('error', '');
    if (!username || !password) {
      setText('error', loginErrorMessage(''));
      return;
    }
    const button = document.getElementById('signin');
    button.disabled = true;
    setText('progress', text('signingIn', 'Signing in…'));
    try {
      const answer = await postForm('enableGCP', { username, password, captcha });
      if (answer && answer.GCPEnabled) {
        window.location.replace('status.html');
        return;
      }
      const code = answer ? answer.LoginError : '';
      setText('error', loginErrorMessage(code));
      if (answer && answer.CaptchaURL) {
        document.getElementById('captcha-image').src = answer.CaptchaURL;
        document.getElementById('captcha').value = '';
        show('captcha-box', true);
      } else {
        show('captcha-box', false);
      }
      document.getElementById('password').value = '';
    } catch (e) {
      setText('error', text('errorConnector', 'The connector does not answer.'));
    } finally {
      button.disabled = false;
      setText('progress', '');
    }
  });
}

function renderPrinters(status) {
  const body = document.getElementById('printers');
  body.textContent = '';
  const printers = Array.isArray(status.PrinterArray) ? status.PrinterArray : [];
  for (const printer of printers) {
    const row = document.createElement('tr');
    for (const key of ['PrinterName', 'EmailAddres', 'PrinterID']) {
      const cell = document.createElement('td');
      cell.textContent = printer[key] || '';
      row.appendChild(cell);
    }
    body.appendChild(row);
  }
  const count = typeof status.PrintersCount === 'number' ? status.PrintersCount : 0;
  if (count < 0) {
    setText('printer-count', text('registering', 'Registering the printers…'));
  } else {
    setText('printer-count', text('printerCount', 'Printers registered:') + ' ' + count);
  }
  show('printer-table', printers.length > 0);
}

async function refreshStatus() {
  let status;
  try {
    status = await getJson('queryStatus');
  } catch (e) {
    setText('error', text('errorConnector', 'The connector does not answer.'));
    return;
  }
  setText('error', '');
  if (!status || !status.GCP || status.switchToIndexPage) {
    window.location.replace('index.html');
    return;
  }
  setText('account', status.username || '');
  show('eprint-on', !!status.QUEN);
  show('eprint-off', !status.QUEN);
  setText('eprint-address', status.quenusername || '');
  renderPrinters(status);
}

async function offerEmailAddressDialog() {
  try {
    const offer = await getJson('displaygetmailaddressdialog');
    if (!offer || !offer.Display) return;
    const answer = await getJson('getquenmailaddress');
    const address = answer && answer.quenemailaddress;
    if (!address) return;
    setText('dialog-address', address);
    show('dialog', true);
  } catch (e) {
    // The dialog is only a hint; the status page works without it.
  }
}

async function initStatusPage() {
  document.getElementById('signout').addEventListener('click', async () => {
    const button = document.getElementById('signout');
    button.disabled = true;
    try {
      const answer = await postForm('disableGCP', {});
      if (answer && answer.GCPDisabled) {
        window.location.replace('index.html');
        return;
      }
      setText('error', text('errorSignOut', 'The service could not be turned off.'));
    } catch (e) {
      setText('error', text('errorConnector', 'The connector does not answer.'));
    } finally {
      button.disabled = false;
    }
  });
  document.getElementById('dialog-ok').addEventListener('click', () => show('dialog', false));
  try {
    const config = await getJson('queryConfig');
    if (config) setText('proxy-id', config.ProxyId || '');
  } catch (e) {
    // Shown in the footer only.
  }
  await refreshStatus();
  offerEmailAddressDialog();
  setInterval(refreshStatus, STATUS_POLL_MS);
}

document.addEventListener('DOMContentLoaded', () => {
  const page = document.body.dataset.page;
  if (page === 'signin') initSignInPage();
  if (page === 'status') initStatusPage();
});
