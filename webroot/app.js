// The user interface of the connector: sign-in page (index.html) and status page (status.html).
// Actions are answered with JSON; those that change stored state (enableGCP, disableGCP,
// displaygetmailaddressdialog) are POSTs.
'use strict';

// The status page polls slowly while nothing moves, and quickly while a sign-in or a registration
// runs, so that printers appear as soon as the connector knows them.
const STATUS_POLL_MS = 5000;
const BUSY_POLL_MS = 500;

function strings() {
  const node = document.getElementById('strings');
  return node ? JSON.parse(node.textContent) : {};
}

function text(key, fallback) {
  const value = strings()[key];
  return value === undefined ? fallback : value;
}

// The connector answers an action that it stops under with 503 and {"stopping": true}.
class ConnectorStopping extends Error {}

async function parseAnswer(response) {
  if (!response.ok) {
    let stopping = false;
    try {
      stopping = (await response.json()).stopping === true;
    } catch (e) {
      // Not JSON: an ordinary failure.
    }
    throw stopping ? new ConnectorStopping() : new Error('HTTP ' + response.status);
  }
  const body = await response.text();
  return body.trim() === '' ? null : JSON.parse(body);
}

// What to say when an action or a status query got no usable answer.
function connectorMessage(error) {
  return error instanceof ConnectorStopping
    ? text('errorStopping', 'The connector is stopping.')
    : text('errorConnector', 'The connector does not answer.');
}

async function getJson(action) {
  return parseAnswer(await fetch('/' + action, { cache: 'no-store' }));
}

async function postForm(action, fields) {
  return parseAnswer(await fetch('/' + action, {
    method: 'POST',
    cache: 'no-store',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(fields).toString(),
  }));
}

function show(id, visible) {
  const node = document.getElementById(id);
  if (node) node.hidden = !visible;
}

function setText(id, value) {
  const node = document.getElementById(id);
  if (node) node.textContent = value;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The message for an error text of the sign-in ("LoginError"). captchaSent: the attempt carried an
// answer to the picture, so a new picture means that answer was wrong.
function loginErrorMessage(code, captchaSent) {
  const known = {
    BadAuthentication: 'errorBadAuthentication',
    CaptchaRequired: captchaSent ? 'errorCaptchaWrong' : 'errorCaptchaRequired',
    NetworkNotAvailable: 'errorNetwork',
    SecureConnectionNotVerified: 'errorNotSecure',
    NotVerified: 'errorNotVerified',
    TermsNotAgreed: 'errorTermsNotAgreed',
    AccountDeleted: 'errorAccountDisabled',
    AccountDisabled: 'errorAccountDisabled',
    ServiceDisabled: 'errorServiceDisabled',
    ServiceUnavailable: 'errorNetwork',
  };
  if (!code) return text('errorEmpty', 'Please enter your account name and password.');
  const key = Object.keys(known).find((k) => k.toLowerCase() === String(code).toLowerCase());
  return key ? text(known[key], code) : text('errorOther', 'Sign-in failed:') + ' ' + code;
}

// While the sign-in runs, the status is watched too: should the action's own answer be slow, the
// page still moves on as soon as the service is on. Resolves true when it is.
async function watchForEnabled(signIn) {
  let finished = false;
  const done = () => { finished = true; };
  signIn.then(done, done);
  while (!finished) {
    await sleep(BUSY_POLL_MS);
    if (finished) break;
    try {
      const status = await getJson('queryStatus');
      if (status && status.GCP && !status.switchToIndexPage) return true;
    } catch (e) {
      // The action's own answer decides.
    }
  }
  return false;
}

async function initSignInPage() {
  const form = document.getElementById('signin-form');
  try {
    const status = await getJson('queryStatus');
    if (status && status.GCP && !status.switchToIndexPage) {
      window.location.replace('status.html');
      return;
    }
    // The cloud refused the stored sign-in and the connector switched the service off.
    show('reason', !!(status && !status.GCP && status.switchToIndexPage));
  } catch (e) {
    setText('error', connectorMessage(e));
  }
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const username = document.getElementById('username').value.trim();
    const password = document.getElementById('password').value;
    const captchaBox = document.getElementById('captcha-box');
    const captcha = captchaBox.hidden ? '' : document.getElementById('captcha').value.trim();
    setText('error', '');
    if (!username || !password) {
      setText('error', loginErrorMessage('', false));
      return;
    }
    const button = document.getElementById('signin');
    button.disabled = true;
    setText('progress', text('signingIn', 'Signing in…'));
    try {
      const signIn = postForm('enableGCP', { username, password, captcha });
      const [answer, enabled] = await Promise.all([signIn, watchForEnabled(signIn)]);
      if (enabled || (answer && answer.GCPEnabled)) {
        window.location.replace('status.html');
        return;
      }
      show('reason', false);
      const code = answer ? answer.LoginError : '';
      setText('error', loginErrorMessage(code, captcha !== ''));
      if (answer && answer.CaptchaURL) {
        document.getElementById('captcha-image').src = answer.CaptchaURL;
        document.getElementById('captcha').value = '';
        show('captcha-box', true);
      } else {
        show('captcha-box', false);
      }
      document.getElementById('password').value = '';
    } catch (e) {
      setText('error', connectorMessage(e));
    } finally {
      button.disabled = false;
      setText('progress', '');
    }
  });
}

// The table and the lines above it, all from one answer, so that they agree.
function renderStatus(status) {
  const printers = Array.isArray(status.PrinterArray) ? status.PrinterArray : [];
  const registering = typeof status.PrintersCount === 'number' && status.PrintersCount < 0;
  const body = document.getElementById('printers');
  body.textContent = '';
  for (const printer of printers) {
    const row = document.createElement('tr');
    const address = printer.EmailAddres || '';
    for (const value of [printer.PrinterName || '', address || text('noAddress', '—'), printer.PrinterID || '']) {
      const cell = document.createElement('td');
      cell.textContent = value;
      row.appendChild(cell);
    }
    body.appendChild(row);
  }
  show('printer-table', printers.length > 0);

  setText('account', status.username || '');
  if (registering) {
    setText('printer-count', text('registering', 'Registering the printers…'));
  } else {
    setText('printer-count', text('printerCount', 'Printers registered:') + ' ' + printers.length);
  }
  const address = status.QUEN ? status.quenusername || '' : '';
  setText('eprint-address', address);
  show('eprint-on', address !== '');
  // "Not set up" only when no printer shows an address and none is still being registered.
  const anyAddress = printers.some((p) => p.EmailAddres);
  show('eprint-off', !address && !anyAddress && !registering && printers.length > 0);
  // No queue qualified: say which printers the connector serves, so that none is not taken for a fault.
  show('no-printers', !registering && status.PrintersCount === 0);
  return registering;
}

let dialogAsked = false;

// The e-mail address dialog, offered once per account: asked for only with an address on the page
// and while the page is seen, since the connector counts a yes as shown. An open dialog follows the
// service: it closes when the address is withdrawn, and names the new one when it changes.
async function offerEmailAddressDialog(status) {
  const address = status.QUEN ? status.quenusername : '';
  if (!document.getElementById('dialog').hidden) {
    if (address) setText('dialog-address', address);
    else show('dialog', false);
  }
  if (dialogAsked || !address || document.visibilityState !== 'visible') return;
  dialogAsked = true;
  try {
    const offer = await postForm('displaygetmailaddressdialog', {});
    if (!offer || !offer.Display) return;
    setText('dialog-address', address);
    show('dialog', true);
  } catch (e) {
    // The dialog is only a hint; the status page works without it.
  }
}

// Without an answer nothing on the page is current: only the reason stays.
function showConnectorGone(error) {
  show('status-content', false);
  show('dialog', false);
  setText('error', connectorMessage(error));
}

// One poll; answers the delay until the next, or null when the page leaves.
async function refreshStatus() {
  let status;
  try {
    status = await getJson('queryStatus');
  } catch (e) {
    showConnectorGone(e);
    return STATUS_POLL_MS;
  }
  setText('error', '');
  if (!status || !status.GCP || status.switchToIndexPage) {
    window.location.replace('index.html');
    return null;
  }
  const busy = renderStatus(status);
  show('status-content', true);
  document.body.dataset.state = busy ? 'registering' : 'ready';
  await offerEmailAddressDialog(status);
  return busy ? BUSY_POLL_MS : STATUS_POLL_MS;
}

async function pollStatus() {
  const delay = await refreshStatus();
  if (delay !== null) setTimeout(pollStatus, delay);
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
      showConnectorGone(e);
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
  pollStatus();
}

document.addEventListener('DOMContentLoaded', () => {
  const page = document.body.dataset.page;
  if (page === 'signin') initSignInPage();
  if (page === 'status') initStatusPage();
});
