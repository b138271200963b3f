// The web user interface as a person uses it, in headless Chromium, against the real connector,
// devcloud and a private CUPS server. Each scenario is a run of steps; a failing step leaves a
// screenshot (and the connector's log) in the log folder, and the steps after it are skipped.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Bed, Connector, USER, openBrowser } from './bed.mjs';

const LOG_DIR = process.env.SKYRELAY_BROWSER_LOG || path.resolve('browser-log');
const BINARY = process.env.SKYRELAY_BINARY;
// Set to keep a screenshot of every step, not only of the failing ones (to look the pages over).
const EVERY_STEP = !!process.env.SKYRELAY_BROWSER_SHOTS;
const QUEUES = ['Tavex_AiO_500', 'Tavex_AiO_700', 'Tavex_Stopped'];  // the qualifying test queues

let bed;
before(async () => {
  assert.ok(BINARY, 'SKYRELAY_BINARY names the skyrelay binary');
  bed = await Bed.start(LOG_DIR);
}, { timeout: 180000 });
after(async () => { if (bed) await bed.stop(); });

// A scenario: its own connector and browser; body gets (page, step, connector). options.locale sets
// the browser's language; options.cups answers another CUPS server for the connector.
function scenario(name, options, body) {
  test(name, { timeout: 300000 }, async (t) => {
    const slug = name.replace(/[^A-Za-z0-9]+/g, '-').replace(/^-|-$/g, '').toLowerCase().slice(0, 60);
    const cupsServer = options.cups ? await options.cups() : undefined;
    const connector = await Connector.start(bed, slug, BINARY, { cupsServer });
    const browser = await openBrowser(bed.root, options.locale);
    const page = await browser.newPage();
    let failed = false;
    let number = 0;
    const step = async (title, run) => {
      const label = String(++number).padStart(2, '0') + ' ' + title;
      const shot = () => page.screenshot({
        path: path.join(LOG_DIR, `${slug}-${label.replace(/[^A-Za-z0-9]+/g, '-')}.png`), fullPage: true,
      }).catch(() => {});
      await t.test(label, { skip: failed && 'an earlier step failed' }, async () => {
        try {
          await run();
        } catch (error) {
          failed = true;
          await shot();
          connector.keepLogs();
          throw error;
        }
        if (EVERY_STEP) await shot();
      });
    };
    try {
      await page.goto(connector.url);
      await body(page, step, connector);
    } finally {
      await browser.close();
      await connector.stop();
    }
    assert.equal(failed, false, 'every step passed');
  });
}

// Waits until the element's text equals (or matches) expected.
async function textOf(page, selector, expected, timeout = 30000) {
  const locator = page.locator(selector);
  const deadline = Date.now() + timeout;
  let last = null;
  while (Date.now() < deadline) {
    last = (await locator.textContent().catch(() => null))?.trim() ?? null;
    if (expected instanceof RegExp ? expected.test(last ?? '') : last === expected) return last;
    await page.waitForTimeout(100);
  }
  assert.fail(`${selector}: ${JSON.stringify(last)} is not ${expected}`);
}

async function visible(page, selector, timeout = 30000) {
  await page.locator(selector).waitFor({ state: 'visible', timeout });
}

async function hidden(page, selector) {
  assert.equal(await page.locator(selector).isVisible(), false, `${selector} is hidden`);
}

async function signIn(page, username, password, captcha) {
  await page.fill('#username', username);
  await page.fill('#password', password);
  if (captcha !== undefined) await page.fill('#captcha', captcha);
  await page.click('#signin');
}

// The printer table once it lists every qualifying queue: name -> {address, id}.
async function printerTable(page) {
  await page.waitForFunction((count) => document.querySelectorAll('#printers tr').length === count,
    QUEUES.length, { timeout: 60000 });
  const rows = await page.$$eval('#printers tr', (trs) => trs.map((tr) =>
    Array.from(tr.children, (td) => td.textContent)));
  return Object.fromEntries(rows.map(([name, address, id]) => [name, { address, id }]));
}

// Waits until the printer table's row of that queue shows expected as its e-mail address.
async function addressInTable(page, queue, expected, timeout) {
  await page.waitForFunction(([name, address]) => Array.from(document.querySelectorAll('#printers tr'))
    .some((tr) => tr.children[0].textContent === name && tr.children[1].textContent === address),
  [queue, expected], { timeout });
}

// Nothing that shows the connector's state is on the page; only the reason it is missing.
async function onlyTheReason(page, reason) {
  await textOf(page, '#error', reason, 15000);
  for (const selector of ['#status-content', 'h1', '#printer-table', '#eprint-on', '#eprint-off', '#printer-count']) {
    await hidden(page, selector);
  }
}

async function pictureShown(page) {
  await page.waitForFunction(() => {
    const image = document.getElementById('captcha-image');
    return image.complete && image.naturalWidth > 0;
  }, null, { timeout: 30000 });
  return page.getAttribute('#captcha-image', 'src');
}

// A one-page PDF, small enough to recognise byte for byte at the backend.
function pdf(label) {
  const body = `%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n`
    + `3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]>>endobj\n% ${label}\ntrailer<</Root 1 0 R>>\n%%EOF\n`;
  return Buffer.from(body);
}

scenario('English: sign-in, printers, e-mail dialog once, a printed job, sign-out', {}, async (page, step) => {
  await step('the sign-in page is in English and takes a name without "@"', async () => {
    await textOf(page, 'h1', 'Turn on cloud printing');
    assert.equal(await page.getAttribute('#username', 'type'), 'text');
  });
  await step('a wrong password says so and stays on the sign-in page', async () => {
    await signIn(page, 'skytester', 'not-the-password');
    await textOf(page, '#error', 'The account name or the password is wrong.');
    assert.match(page.url(), /\/(index\.html)?$/);
  });
  await step('the bare name signs in and the status page names the full account', async () => {
    await signIn(page, 'skytester', bed.password);
    await page.waitForURL(/status\.html$/);
    await textOf(page, '#account', USER);
  });
  let printers;
  await step('the printers appear, and the lines agree with the table', async () => {
    printers = await printerTable(page);
    assert.deepEqual(Object.keys(printers).sort(), QUEUES);
    await textOf(page, '#printer-count', `Printers registered: ${QUEUES.length}`);
    await visible(page, '#eprint-off');
    await hidden(page, '#eprint-on');
    await hidden(page, '#dialog');
  });
  await step('an address from the e-mail print service shows in the dialog, once', async () => {
    await bed.admin('POST', `/eprint/${printers.Tavex_AiO_500.id}`, { email_address: 'office@eprint.test' });
    await visible(page, '#dialog', 60000);
    await textOf(page, '#dialog-address', 'office@eprint.test');
    await textOf(page, '#eprint-address', 'office@eprint.test');
    await hidden(page, '#eprint-off');
  });
  await step('OK closes the dialog', async () => {
    await page.click('#dialog-ok');
    await hidden(page, '#dialog');
  });
  await step('after a reload the dialog is not offered again', async () => {
    const asked = page.waitForResponse((r) => r.url().endsWith('/displaygetmailaddressdialog'), { timeout: 30000 });
    await page.reload();
    assert.deepEqual(await (await asked).json(), { Display: false });
    await textOf(page, '#eprint-address', 'office@eprint.test');
    await hidden(page, '#dialog');
    const table = await printerTable(page);
    assert.equal(table.Tavex_AiO_500.address, 'office@eprint.test');
  });
  // The service tells the connector of a changed address by a tagged job; the page follows within
  // one poll or two.
  await step('a second printer\'s address shows within seconds', async () => {
    const { job } = await bed.admin('POST', `/eprint/${printers.Tavex_AiO_700.id}`, { email_address: 'second@eprint.test' });
    await addressInTable(page, 'Tavex_AiO_700', 'second@eprint.test', 15000);
    await addressInTable(page, 'Tavex_AiO_500', 'office@eprint.test', 5000);
    // The tagged job is a notice page, printed and finished like any job.
    assert.equal((await bed.admin('GET', `/jobs/${job}?status=done&timeout_ms=60000`)).status, 'done');
  });
  await step('a withdrawn address leaves the page within seconds', async () => {
    await bed.admin('POST', `/eprint/${printers.Tavex_AiO_500.id}`, { enabled: false });
    await addressInTable(page, 'Tavex_AiO_500', 'not yet', 15000);
    await textOf(page, '#eprint-address', 'second@eprint.test', 15000);
  });
  await step('a failed sign-in while on leaves the service, the account and the page as they were', async () => {
    const answer = await page.evaluate(async () => (await fetch('/enableGCP', {
      method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: 'username=someone.else&password=typo',
    })).json());
    assert.equal(answer.GCPEnabled, false);
    const status = await page.evaluate(async () => (await fetch('/queryStatus')).json());
    assert.equal(status.GCP, true);
    assert.equal(status.username, USER);
    await page.reload();
    await textOf(page, 'h1', 'Cloud printing is on');
    await textOf(page, '#account', USER);
    assert.match(page.url(), /status\.html$/);
  });
  await step('a job submitted through the cloud is printed at the backend', async () => {
    const document = pdf('browser job');
    const job = await bed.admin('POST', '/jobs', {
      printer: printers.Tavex_AiO_700.id, title: 'browser job', content_type: 'application/pdf',
      document_base64: document.toString('base64'), ticket: {},
    });
    const done = await bed.admin('GET', `/jobs/${job.id}?status=done&timeout_ms=60000`);
    assert.equal(done.status, 'done');
    assert.ok(bed.printed('Tavex_AiO_700').some((data) => data.equals(document)), 'the backend wrote the document');
  });
  await step('sign-out returns to the sign-in page with the service off', async () => {
    await page.click('#signout');
    await page.waitForURL(/index\.html$/);
    await textOf(page, 'h1', 'Turn on cloud printing');
    await hidden(page, '#reason');
    const status = await page.evaluate(async () => (await fetch('/queryStatus')).json());
    assert.deepEqual(status, { GCP: false, QUEN: false });
  });
});

scenario('captcha: the picture shows, a wrong answer says so, the right one signs in', {}, async (page, step, connector) => {
  let first;
  await step('a demanded captcha shows its picture', async () => {
    await bed.admin('POST', '/signin/captcha', { required: true });
    await signIn(page, USER, bed.password);
    await visible(page, '#captcha-box');
    await textOf(page, '#error', 'Please type the characters you see in the picture.');
    first = await pictureShown(page);
  });
  await step('a wrong answer says it was wrong and shows a new picture', async () => {
    await signIn(page, USER, bed.password, 'nope');
    await textOf(page, '#error', /did not match the picture/);
    const second = await pictureShown(page);
    assert.notEqual(second, first);
  });
  await step('the right answer signs in', async () => {
    const { answer } = await bed.admin('GET', '/signin/captcha');
    await signIn(page, USER, bed.password, answer);
    await page.waitForURL(/status\.html$/);
    await textOf(page, '#account', USER);
    await printerTable(page);
  });
  await step('the connector stops: the status page shows only that it does not answer', async () => {
    assert.equal(await connector.signal('SIGTERM'), 0);
    await onlyTheReason(page, 'The connector does not answer.');
  });
});

scenario('a stop during a sign-in: a whole answer, and the page says the connector is stopping', {}, async (page, step, connector) => {
  let answered;
  await step('the sign-in waits on the account service', async () => {
    await bed.admin('POST', '/faults', { path: '/accounts/ClientLogin', delay_ms: 100000, count: 1 });
    await bed.admin('DELETE', '/requests');
    answered = page.waitForResponse((r) => r.url().endsWith('/enableGCP'), { timeout: 60000 });
    await signIn(page, USER, bed.password);
    const { requests } = await bed.admin('GET', '/requests?service=signin&path=/accounts/ClientLogin&min_count=1&timeout_ms=30000');
    assert.equal(requests.length, 1);
    await textOf(page, '#progress', 'Signing in…');
  });
  await step('Ctrl-C: the waiting sign-in gets a whole answer that the connector is stopping', async () => {
    assert.equal(await connector.signal('SIGINT'), 0);
    const response = await answered;
    assert.equal(response.status(), 503);
    assert.deepEqual(await response.json(), { stopping: true });
    await textOf(page, '#error', 'The connector is stopping.');
    assert.match(page.url(), /\/(index\.html)?$/);
  });
});

scenario('no qualifying queue: the status page says which printers the connector serves', {
  cups: () => bed.bareCupsServer(),
}, async (page, step, connector) => {
  await step('signed in, no printer is registered and the page says why', async () => {
    await signIn(page, USER, bed.password);
    await page.waitForURL(/status\.html$/);
    await textOf(page, '#printer-count', 'Printers registered: 0');
    await textOf(page, '#no-printers', /^No printer qualifies: the connector serves only Tavex printers/);
    await hidden(page, '#printer-table');
  });
  await step('the same line in German', async () => {
    const german = await openBrowser(bed.root, 'de-DE');
    try {
      const seite = await german.newPage();
      await seite.goto(new URL('status.html', connector.url).href);
      await textOf(seite, '#printer-count', 'Registrierte Drucker: 0');
      await textOf(seite, '#no-printers', /^Kein Drucker kommt in Frage: Der Connector bedient nur Tavex-Drucker/);
      if (EVERY_STEP) await seite.screenshot({ path: path.join(LOG_DIR, 'no-qualifying-queue-german.png'), fullPage: true });
    } finally {
      await german.close();
    }
  });
});

scenario('German: pages by Accept-Language, an open address dialog closes when the address goes, and a refused token returns to sign-in with its reason',
  { locale: 'de-DE' }, async (page, step) => {
    await step('the sign-in page is in German', async () => {
      await textOf(page, 'h1', 'Cloud-Druck einschalten');
      await hidden(page, '#reason');
    });
    let printers;
    await step('signed in, the status page is in German and lists the printers', async () => {
      await signIn(page, USER, bed.password);
      await page.waitForURL(/status\.html$/);
      await textOf(page, 'h1', 'Cloud-Druck ist eingeschaltet');
      printers = await printerTable(page);
      await textOf(page, '#printer-count', `Registrierte Drucker: ${QUEUES.length}`);
    });
    // The dialog is left open: the page must not go on offering an address the service withdrew.
    await step('an open e-mail address dialog closes when its address is withdrawn', async () => {
      await bed.admin('POST', `/eprint/${printers.Tavex_AiO_500.id}`, { email_address: 'buero@eprint.test' });
      await visible(page, '#dialog', 60000);
      await textOf(page, '#dialog-address', 'buero@eprint.test');
      await bed.admin('POST', `/eprint/${printers.Tavex_AiO_500.id}`, { enabled: false });
      await addressInTable(page, 'Tavex_AiO_500', 'noch keine', 15000);
      await page.locator('#dialog').waitFor({ state: 'hidden', timeout: 15000 });
      await visible(page, '#eprint-off');
    });
    await step('the cloud refuses the token: back to the sign-in page, which says why', async () => {
      const proxy = await textOf(page, '#proxy-id', /\S/);
      assert.ok(await bed.subscribed(proxy), 'the connector listens for pushes');
      await bed.admin('POST', '/revoke', {});
      // A push makes the connector ask the cloud for jobs, which it now refuses.
      await bed.admin('POST', '/xmpp/push', { proxy, data: printers.Tavex_AiO_500.id });
      // One refusal signs nobody out: the connector asks the cloud again on its back-off and signs out
      // when three lists in a row, over at least a minute, refuse the token (about 75 s).
      await page.waitForURL(/index\.html$/, { timeout: 180000 });
      await visible(page, '#reason');
      await textOf(page, '#reason', /Cloud-Druck wurde ausgeschaltet/);
    });
  });
