// What the browser tests run against: devcloud (cloud print, e-mail print, sign-in, push), a private
// CUPS server with the test queues, and the real skyrelay binary in test mode, one per scenario in
// a home of its own. Chromium is Debian's, driven by playwright-core.
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(HERE, '../..');
const DEVCLOUD = path.join(REPO, 'testbed/devcloud/devcloud');
const CUPS = path.join(REPO, 'testbed/cups');
const NOBODY = 65534;
const IS_ROOT = process.getuid() === 0;

// The account of these tests lives at the default mail domain, so that its bare name signs in.
export const USER = 'skytester@gmail.com';

function run(file, args, options = {}) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { timeout: 120000, ...options }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${file} ${args.join(' ')}: ${error.message}\n${stderr}`));
      else resolve(stdout);
    });
  });
}

// Resolves with the first match of pattern in the child's standard output; rejects when the child
// ends first or the time runs out.
function waitForLine(child, pattern, timeoutMs, what) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => finish(new Error(`${what}: not ready within ${timeoutMs} ms`)), timeoutMs);
    const onData = (chunk) => {
      seen += chunk.toString();
      const match = seen.match(pattern);
      if (match) finish(null, match);
    };
    const onExit = (code) => finish(new Error(`${what} ended (${code}) before it was ready:\n${seen}`));
    function finish(error, match) {
      clearTimeout(timer);
      child.stdout.off('data', onData);
      child.off('exit', onExit);
      if (error) reject(error);
      else resolve(match);
    }
    child.stdout.on('data', onData);
    child.on('exit', onExit);
  });
}

function exited(child, timeoutMs) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), timeoutMs);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

async function stopChild(child, timeoutMs = 30000) {
  if (!child) return;
  child.kill('SIGTERM');
  if (!(await exited(child, timeoutMs))) {
    child.kill('SIGKILL');
    await exited(child, 5000);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function chownTree(dir, uid) {
  fs.chownSync(dir, uid, uid);
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const item = path.join(dir, entry.name);
    if (entry.isDirectory()) chownTree(item, uid);
    else fs.chownSync(item, uid, uid);
  }
}

export class Bed {
  // logDir: where screenshots and the connectors' logs of failing scenarios go.
  static async start(logDir) {
    const bed = new Bed();
    bed.logDir = logDir;
    fs.mkdirSync(logDir, { recursive: true });
    bed.root = fs.mkdtempSync(path.join(os.tmpdir(), 'skybrowser.'));
    fs.chmodSync(bed.root, 0o755);  // the connector runs as nobody, cupsd's children as lp
    try {
      bed.cloud = spawn('python3', [DEVCLOUD, 'serve', '--state-dir', path.join(bed.root, 'cloud'),
        '--user', USER, '--captcha-over-http'], { stdio: ['ignore', 'pipe', 'inherit'] });
      await waitForLine(bed.cloud, /^devcloud:/m, 60000, 'devcloud');
      bed.endpoints = JSON.parse(fs.readFileSync(path.join(bed.root, 'cloud/endpoints.json'), 'utf8'));
      const out = await run(path.join(CUPS, 'start'), [path.join(bed.root, 'cups'), '--owner', String(process.pid)]);
      bed.cupsServer = out.match(/^CUPS_SERVER=(.*)$/m)[1];
    } catch (error) {
      await bed.stop();
      throw error;
    }
    return bed;
  }

  get password() { return this.endpoints.password; }

  // The devcloud admin API: JSON in and out.
  async admin(method, route, body) {
    const response = await fetch(this.endpoints.admin_url + route, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`devcloud ${method} ${route}: ${JSON.stringify(answer)}`);
    return answer;
  }

  // Whether the connector of that proxy id has its push channel subscribed (waits up to 60 s).
  async subscribed(proxy) {
    const channel = `${this.endpoints.push_channel}/proxy/${proxy}`;
    const { sessions } = await this.admin('GET', `/xmpp/sessions?channel=${encodeURIComponent(channel)}&timeout_ms=60000`);
    return sessions.some((session) => session.subscriptions.some((sub) => sub.channel === channel));
  }

  // A second private CUPS server without queues (made on the first call): none qualifies there.
  async bareCupsServer() {
    if (!this.bareServer) {
      const out = await run(path.join(CUPS, 'start'), [path.join(this.root, 'cups-bare'), '--bare',
        '--owner', String(process.pid)]);
      this.bareServer = out.match(/^CUPS_SERVER=(.*)$/m)[1];
    }
    return this.bareServer;
  }

  // The files the test backend wrote for a queue's jobs: the printed data.
  printed(queue) {
    const folder = path.join(this.root, 'cups/out', queue);
    if (!fs.existsSync(folder)) return [];
    return fs.readdirSync(folder).filter((name) => name.endsWith('.data'))
      .map((name) => fs.readFileSync(path.join(folder, name)));
  }

  async stop() {
    for (const folder of ['cups', 'cups-bare']) {
      if (fs.existsSync(path.join(this.root, folder, 'cupsd.pid'))) {
        await run(path.join(CUPS, 'stop'), [path.join(this.root, folder)]).catch(() => {});
      }
    }
    await stopChild(this.cloud);
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

export class Connector {
  // The binary in test mode, in a fresh home, on a free port; ready once it says where its web
  // user interface is. options.cupsServer: another CUPS server than the bed's.
  static async start(bed, name, binary, options = {}) {
    const connector = new Connector();
    connector.bed = bed;
    connector.name = name;
    connector.home = path.join(bed.root, name);
    fs.mkdirSync(connector.home);
    const port = await freePort();
    const config = await run(DEVCLOUD, ['config-xml', '--state-dir', path.join(bed.root, 'cloud'),
      '--webui-port', String(port)]);
    // devcloud's state folder is private: the connector gets its own copy of the test CA.
    const caFile = path.join(connector.home, 'ca.pem');
    fs.copyFileSync(bed.endpoints.ca_file, caFile);
    const configFile = path.join(connector.home, 'config.xml');
    fs.writeFileSync(configFile, config
      .replace(/<ca_file>[^<]*<\/ca_file>/, `<ca_file>${caFile}</ca_file>`)
      .replace('</config>', '  <log><level>debug</level></log>\n'
        + `  <plugin_config_path>${path.join(connector.home, 'no-plugins.plist')}</plugin_config_path>\n</config>`),
    { mode: 0o600 });
    if (IS_ROOT) chownTree(connector.home, NOBODY);
    const env = {
      HOME: connector.home,
      XDG_CONFIG_HOME: path.join(connector.home, 'config'),
      XDG_STATE_HOME: path.join(connector.home, 'state'),
      SKYRELAY_CONFIG_FILE: configFile,
      CUPS_SERVER: options.cupsServer || bed.cupsServer,
      USER: IS_ROOT ? 'nobody' : (process.env.USER || 'tester'),
      PATH: process.env.PATH || '/usr/bin:/bin',
    };
    for (const key of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TMPDIR']) {
      if (process.env[key]) env[key] = process.env[key];
    }
    connector.stderr = fs.openSync(path.join(connector.home, 'stderr.txt'), 'w');
    // As root the connector would keep its sign-in under /var/lib: it runs as nobody instead.
    connector.child = spawn(binary, ['-t'], {
      env, stdio: ['ignore', 'pipe', connector.stderr], ...(IS_ROOT ? { uid: NOBODY, gid: NOBODY } : {}),
    });
    const match = await waitForLine(connector.child, /^web user interface: (http:\S+)$/m, 60000, 'skyrelay');
    connector.url = match[1];
    return connector;
  }

  // Its log and standard error, copied beside the screenshots of a failed scenario.
  keepLogs() {
    const target = path.join(this.bed.logDir, this.name);
    fs.mkdirSync(target, { recursive: true });
    const logs = path.join(this.home, 'state/tavex-cloud-print/log');
    if (fs.existsSync(logs)) {
      for (const file of fs.readdirSync(logs)) fs.copyFileSync(path.join(logs, file), path.join(target, file));
    }
    fs.copyFileSync(path.join(this.home, 'stderr.txt'), path.join(target, 'stderr.txt'));
  }

  // Sends the signal and answers the exit code once it ended (null when it did not within the time).
  async signal(name, timeoutMs = 30000) {
    this.child.kill(name);
    if (!(await exited(this.child, timeoutMs))) return null;
    return this.child.exitCode;
  }

  async stop() {
    await stopChild(this.child);
    if (this.stderr !== undefined) fs.closeSync(this.stderr);
  }
}

// A fresh Chromium profile for each scenario; locale sets Accept-Language.
export async function openBrowser(root, locale = 'en-US') {
  const profile = fs.mkdtempSync(path.join(root, 'chromium.'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    locale,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return context;
}
