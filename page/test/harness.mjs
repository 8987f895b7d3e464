// Serves the built page the way the station's shell does (same paths, same
// security policy) and drives it in Debian's Chromium.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const distDir = join(here, '..', 'dist');

// The names the build gives the page's three files.
export const assets = JSON.parse(readFileSync(join(here, '..', 'assets.json'), 'utf8'));
export const assetPaths = [assets.page, assets.script, assets.style].map((name) => `/${name}`);

const mimeTypes = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
};

export async function scriptHashSource() {
  const script = await readFile(join(distDir, assets.script));
  return `'sha256-${createHash('sha256').update(script).digest('base64')}'`;
}

export async function policy() {
  return [
    "default-src 'self'",
    "connect-src 'self' ipc: http://ipc.localhost",
    "img-src 'self' asset: http://asset.localhost",
    "style-src 'self' 'unsafe-inline'",
    `script-src 'self' ${await scriptHashSource()}`,
  ].join('; ');
}

export async function startServer() {
  const csp = await policy();
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://localhost').pathname;
    const name = path === '/' ? '/index.html' : path;
    if (!assetPaths.includes(name)) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    const body = await readFile(join(distDir, name));
    const type = mimeTypes[name.slice(name.lastIndexOf('.'))];
    const headers = { 'Content-Type': `${type}; charset=utf-8` };
    if (name.endsWith('.html')) headers['Content-Security-Policy'] = csp;
    res.writeHead(200, headers);
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { server, url: `http://127.0.0.1:${port}/index.html` };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

// A fake station behind the page's invoke bridge. Each command answers from
// `answers[command]`: {value} resolves, {error} rejects, {hold: true} keeps
// the call pending until release(command, outcome).
function installFakeStation() {
  const station = {
    calls: [],
    answers: {
      station_summary: { value: { hasIdentity: false, linked: false, companyName: null, cloudOnline: false } },
      begin_link: { value: null },
      unlink_station: { value: null },
      reset_identity: { value: null },
    },
    pending: {},
    release(command, outcome) {
      const waiting = this.pending[command] ?? [];
      this.pending[command] = [];
      for (const settle of waiting) settle(outcome);
    },
  };
  window.__station = station;
  window.__ZELMORANT_IPC__ = {
    invoke(command, args, options) {
      station.calls.push({ command, args, options: options === undefined ? 'undefined' : options });
      const answer = station.answers[command] ?? { error: `Command ${command} not found` };
      const settle = (outcome, resolve, reject) => ('error' in outcome ? reject(outcome.error) : resolve(outcome.value));
      return new Promise((resolve, reject) => {
        if (answer.hold) {
          (station.pending[command] ??= []).push((outcome) => settle(outcome, resolve, reject));
        } else {
          settle(answer, resolve, reject);
        }
      });
    },
  };
}

// A page with the fake station and a fake clock, not yet navigated.
export async function newStationPage(browser) {
  const context = await browser.newContext({ viewport: { width: 960, height: 720 } });
  const page = await context.newPage();
  // Time stands still until a test moves it with page.clock.runFor.
  await page.clock.install({ time: new Date('2026-03-02T12:00:00Z') });
  await page.clock.pauseAt(new Date('2026-03-02T12:00:01Z'));
  await page.addInitScript(installFakeStation);
  await page.addInitScript(`window.__readCard = ${readCard.toString()};`);
  const errors = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') errors.push(msg.text());
  });
  page.on('pageerror', (error) => errors.push(String(error)));
  // The standard confirmation dialog: answered as `dialogs.accept` says.
  const dialogs = { accept: true, seen: [] };
  page.on('dialog', async (dialog) => {
    dialogs.seen.push({ type: dialog.type(), message: dialog.message() });
    if (dialogs.accept) await dialog.accept();
    else await dialog.dismiss();
  });
  return { context, page, errors, dialogs };
}

export const station = {
  setAnswer: (page, command, answer) =>
    page.evaluate(([c, a]) => {
      window.__station.answers[c] = a;
    }, [command, answer]),
  // Sets an answer that is in place before the page's first call.
  setAnswerBeforeLoad: (page, command, answer) =>
    page.addInitScript(([c, a]) => {
      window.__station.answers[c] = a;
    }, [command, answer]),
  release: (page, command, outcome) =>
    page.evaluate(([c, o]) => window.__station.release(c, o), [command, outcome]),
  calls: (page) => page.evaluate(() => window.__station.calls.map((c) => c.command)),
  rawCalls: (page) => page.evaluate(() => window.__station.calls),
  clearCalls: (page) => page.evaluate(() => {
    window.__station.calls = [];
  }),
};

// What the card shows: heading, paragraph, notice and the buttons with their
// class, text and disabled state, in document order.
function readCard(section) {
    const notice = section.querySelector('p.notice');
    return {
      brand: section.querySelector('.brand')?.textContent ?? null,
      heading: section.querySelector('h1')?.textContent ?? null,
      paragraph: section.querySelector('p:not(.notice)')?.textContent ?? null,
      notice: notice ? notice.textContent : null,
      buttons: [...section.querySelectorAll('button')].map((b) => ({
        className: b.className,
        text: b.textContent,
        disabled: b.disabled,
        inActions: b.parentElement.classList.contains('dialogActions'),
      })),
    };
}

export async function card(page) {
  return page.evaluate(() => {
    const section = document.querySelector('main.shell.centered > section.welcome');
    return section ? window.__readCard(section) : null;
  });
}

// Lets pending promise callbacks and React's rendering (scheduled through a
// message channel, which the fake clock leaves alone) run.
export async function settle(page) {
  await page.evaluate(async () => {
    for (let i = 0; i < 5; i += 1) {
      await new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(0);
      });
    }
  });
}

// Waits until the card equals `expected` (up to 5 s), then compares.
export async function cardBecomes(page, expected) {
  try {
    await page.waitForFunction(
      (want) => {
        const section = document.querySelector('main.shell.centered > section.welcome');
        if (!section) return false;
        return JSON.stringify(window.__readCard(section)) === JSON.stringify(want);
      },
      expected,
      { polling: 20, timeout: 5000 },
    );
  } catch {
    // fall through: the comparison below shows the difference
  }
  return card(page);
}
