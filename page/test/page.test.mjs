import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { assets, card, cardBecomes, launchBrowser, newStationPage, settle, startServer, station } from './harness.mjs';

const texts = {
  connect: 'Conectar con Zelmorant',
  connecting: 'Abriendo\u2026',
  unlink: 'Desvincular empresa',
  reset: 'Restablecer identidad',
  invitation: 'Vincula este equipo para administrar tus impresoras desde Zelmorant.',
  loadFailed: 'No pudimos cargar el estado.',
  rateLimited: 'Recibimos varios intentos. Espera unos minutos y vuelve a conectar.',
  linkFailed: 'No pudimos abrir Zelmorant. Revisa tu conexión e intenta nuevamente.',
  unlinkFailed: 'No pudimos desvincular este equipo. Intenta nuevamente.',
  resetFailed: 'No pudimos restablecer este equipo. Intenta nuevamente.',
  confirm: 'Se quitará la identidad guardada en este equipo. ¿Deseas continuar?',
  pageError: 'La operación no pudo completarse',
};

const summaries = {
  fresh: { hasIdentity: false, linked: false, companyName: null, cloudOnline: false },
  identity: { hasIdentity: true, linked: false, companyName: null, cloudOnline: false },
  linked: { hasIdentity: true, linked: true, companyName: 'Panadería La Ceiba', cloudOnline: true },
  linkedEmpty: { hasIdentity: true, linked: true, companyName: '', cloudOnline: false },
  nameOnly: { hasIdentity: false, linked: false, companyName: 'Sin identidad', cloudOnline: true },
};

const button = (className, text, disabled = false, inActions = false) => ({ className, text, disabled, inActions });
const connectButton = (disabled = false, text = texts.connect) => button('', text, disabled);
const unlinkButton = (disabled = false) => button('secondary', texts.unlink, disabled, true);
const resetButton = (disabled = false) => button('link', texts.reset, disabled);

const notLinkedCard = (buttons, notice = null) => ({
  brand: 'Zelmorant Station',
  heading: 'Conecta este equipo',
  paragraph: texts.invitation,
  notice,
  buttons,
});
const linkedCard = (company, buttons, notice = null) => ({
  brand: 'Zelmorant Station',
  heading: 'Station está lista',
  paragraph: `${company} administra las impresoras desde Zelmorant.`,
  notice,
  buttons,
});

describe('station page in Chromium', () => {
  let server;
  let url;
  let browser;

  before(async () => {
    ({ server, url } = await startServer());
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    server?.close();
  });

  // Opens the page with `summary` as the station's answer and waits for it.
  async function open(summary, expected) {
    const session = await newStationPage(browser);
    await station.setAnswerBeforeLoad(session.page, 'station_summary', { value: summary });
    await session.page.goto(url);
    if (expected) assert.deepEqual(await cardBecomes(session.page, expected), expected);
    return session;
  }

  describe('entry page', () => {
    it('is a Spanish HTML5 document that loads its module script and stylesheet under the policy', async () => {
      const { page, context, errors } = await open(summaries.fresh, notLinkedCard([connectButton()]));
      const head = await page.evaluate(() => ({
        lang: document.documentElement.lang,
        doctype: document.doctype?.name,
        charset: document.characterSet,
        viewport: document.querySelector('meta[name=viewport]')?.content,
        colorScheme: document.querySelector('meta[name=color-scheme]')?.content,
        title: document.title,
        script: [...document.querySelectorAll('script')].map((s) => [s.type, s.getAttribute('src'), s.hasAttribute('crossorigin')]),
        style: [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => [l.getAttribute('href'), l.hasAttribute('crossorigin')]),
        rootIsOnlyBodyElement: document.body.children.length === 1 && document.body.children[0].id === 'root',
      }));
      assert.deepEqual(head, {
        lang: 'es',
        doctype: 'html',
        charset: 'UTF-8',
        viewport: 'width=device-width, initial-scale=1.0',
        colorScheme: 'light',
        title: 'Zelmorant Station',
        script: [['module', `/${assets.script}`, true]],
        style: [[`/${assets.style}`, true]],
        rootIsOnlyBodyElement: true,
      });
      // An inline script inserted at run time is refused by the policy.
      const inline = await page.evaluate(() => new Promise((resolve) => {
        window.__inline = false;
        document.addEventListener('securitypolicyviolation', (e) => resolve({ ran: window.__inline, directive: e.effectiveDirective }), { once: true });
        const s = document.createElement('script');
        s.textContent = 'window.__inline = true;';
        document.body.appendChild(s);
      }));
      assert.deepEqual(inline, { ran: false, directive: 'script-src-elem' });
      assert.ok(errors.some((e) => e.includes('Content Security Policy')), 'the refused inline script is reported');
      await context.close();
    });

    it('shows the new-station card until the first answer arrives', async () => {
      const session = await newStationPage(browser);
      await station.setAnswerBeforeLoad(session.page, 'station_summary', { hold: true });
      await session.page.goto(url);
      assert.deepEqual(await cardBecomes(session.page, notLinkedCard([connectButton()])), notLinkedCard([connectButton()]));
      await station.release(session.page, 'station_summary', { value: summaries.linked });
      const linked = linkedCard('Panadería La Ceiba', [unlinkButton(), resetButton()]);
      assert.deepEqual(await cardBecomes(session.page, linked), linked);
      await session.context.close();
    });
  });

  describe('card for each summary', () => {
    const cases = [
      ['new station', summaries.fresh, notLinkedCard([connectButton()])],
      ['identity kept, not linked', summaries.identity, notLinkedCard([connectButton(), resetButton()])],
      ['linked', summaries.linked, linkedCard('Panadería La Ceiba', [unlinkButton(), resetButton()])],
      ['linked with an empty company name', summaries.linkedEmpty, linkedCard('Tu empresa', [unlinkButton(), resetButton()])],
      ['company name without identity', summaries.nameOnly, notLinkedCard([connectButton()])],
    ];
    for (const [name, summary, expected] of cases) {
      it(name, async () => {
        const { page, context } = await open(summary);
        assert.deepEqual(await cardBecomes(page, expected), expected);
        // cloudOnline is received but not shown anywhere.
        assert.ok(!(await page.textContent('body')).includes('true'));
        await context.close();
      });
    }

    it('writes a company name with markup characters as text', async () => {
      const name = '<b>Tienda "Ñ" & Co</b>';
      const expected = linkedCard(name, [unlinkButton(), resetButton()]);
      const { page, context } = await open({ ...summaries.linked, companyName: name }, expected);
      assert.equal(await page.locator('section.welcome b').count(), 0);
      await context.close();
    });
  });

  describe('polling', () => {
    it('asks at once and every 3 seconds, replacing the record with each answer', async () => {
      const { page, context } = await open(summaries.fresh, notLinkedCard([connectButton()]));
      assert.deepEqual(await station.calls(page), ['station_summary']);
      await page.clock.runFor(2999);
      await settle(page);
      assert.deepEqual(await station.calls(page), ['station_summary']);
      await station.setAnswer(page, 'station_summary', { value: summaries.linked });
      await page.clock.runFor(1);
      const linked = linkedCard('Panadería La Ceiba', [unlinkButton(), resetButton()]);
      assert.deepEqual(await cardBecomes(page, linked), linked);
      await page.clock.runFor(6000);
      await settle(page);
      assert.deepEqual(await station.calls(page), Array(4).fill('station_summary'));
      const args = await station.rawCalls(page);
      assert.deepEqual(args[0], { command: 'station_summary', args: {}, options: 'undefined' });
      await context.close();
    });

    it('keeps the record and shows the load notice on a failed poll, until the next action starts', async () => {
      const linked = linkedCard('Panadería La Ceiba', [unlinkButton(), resetButton()]);
      const { page, context } = await open(summaries.linked, linked);
      await station.setAnswer(page, 'station_summary', { error: texts.pageError });
      await page.clock.runFor(3000);
      const failed = linkedCard('Panadería La Ceiba', [unlinkButton(), resetButton()], texts.loadFailed);
      assert.deepEqual(await cardBecomes(page, failed), failed);
      // Successful polls do not clear the notice.
      await station.setAnswer(page, 'station_summary', { value: summaries.linked });
      await page.clock.runFor(6000);
      await settle(page);
      assert.deepEqual(await card(page), failed);
      // Starting an action does.
      await station.setAnswer(page, 'unlink_station', { hold: true });
      await page.click('button.secondary');
      const busy = linkedCard('Panadería La Ceiba', [unlinkButton(true), resetButton(true)]);
      assert.deepEqual(await cardBecomes(page, busy), busy);
      await context.close();
    });

    it('does not wait for a slow answer before the next tick', async () => {
      const { page, context } = await open(summaries.fresh, notLinkedCard([connectButton()]));
      await station.setAnswer(page, 'station_summary', { hold: true });
      await page.clock.runFor(6000);
      await settle(page);
      assert.deepEqual(await station.calls(page), Array(3).fill('station_summary'));
      await station.release(page, 'station_summary', { value: summaries.identity });
      const expected = notLinkedCard([connectButton(), resetButton()]);
      assert.deepEqual(await cardBecomes(page, expected), expected);
      await context.close();
    });
  });

  describe('connect', () => {
    it('is busy while the link starts, with every button disabled and polling going on', async () => {
      const { page, context } = await open(summaries.identity, notLinkedCard([connectButton(), resetButton()]));
      await station.setAnswer(page, 'begin_link', { hold: true });
      await page.click('text=' + texts.connect);
      const busy = notLinkedCard([connectButton(true, texts.connecting), resetButton(true)]);
      assert.deepEqual(await cardBecomes(page, busy), busy);
      await station.clearCalls(page);
      await page.clock.runFor(3000);
      await settle(page);
      assert.deepEqual(await station.calls(page), ['station_summary']);
      await station.release(page, 'begin_link', { value: null });
      const done = notLinkedCard([connectButton(), resetButton()]);
      assert.deepEqual(await cardBecomes(page, done), done);
      // The handler itself reads no summary after the link started.
      assert.deepEqual(await station.calls(page), ['station_summary']);
      await context.close();
    });

    for (const [reason, notice] of [
      ['link_rate_limited', texts.rateLimited],
      [texts.pageError, texts.linkFailed],
      ['Command begin_link not found', texts.linkFailed],
    ]) {
      it(`answers a rejection with "${reason}" with its notice`, async () => {
        const { page, context } = await open(summaries.fresh, notLinkedCard([connectButton()]));
        await station.setAnswer(page, 'begin_link', { error: reason });
        await page.click('text=' + texts.connect);
        const expected = notLinkedCard([connectButton()], notice);
        assert.deepEqual(await cardBecomes(page, expected), expected);
        await context.close();
      });
    }
  });

  describe('unlink', () => {
    it('unlinks without asking, then shows the fresh summary', async () => {
      const { page, context, dialogs } = await open(summaries.linked, linkedCard('Panadería La Ceiba', [unlinkButton(), resetButton()]));
      await station.setAnswer(page, 'station_summary', { value: summaries.identity });
      await station.clearCalls(page);
      await page.click('button.secondary');
      const expected = notLinkedCard([connectButton(), resetButton()]);
      assert.deepEqual(await cardBecomes(page, expected), expected);
      assert.deepEqual(await station.calls(page), ['unlink_station', 'station_summary']);
      assert.deepEqual(dialogs.seen, []);
      await context.close();
    });

    for (const [name, answers] of [
      ['the unlink fails', { unlink_station: { error: texts.pageError } }],
      ['the summary after it fails', { station_summary: { error: texts.pageError } }],
    ]) {
      it(`shows the unlink notice and keeps the record when ${name}`, async () => {
        const linked = linkedCard('Panadería La Ceiba', [unlinkButton(), resetButton()]);
        const { page, context } = await open(summaries.linked, linked);
        for (const [command, answer] of Object.entries(answers)) await station.setAnswer(page, command, answer);
        await page.click('button.secondary');
        const expected = linkedCard('Panadería La Ceiba', [unlinkButton(), resetButton()], texts.unlinkFailed);
        assert.deepEqual(await cardBecomes(page, expected), expected);
        await context.close();
      });
    }
  });

  describe('identity reset', () => {
    it('asks first and, once accepted, resets and shows the fresh summary', async () => {
      const { page, context, dialogs } = await open(summaries.linked, linkedCard('Panadería La Ceiba', [unlinkButton(), resetButton()]));
      await station.setAnswer(page, 'station_summary', { value: summaries.fresh });
      await station.setAnswer(page, 'reset_identity', { hold: true });
      await station.clearCalls(page);
      await page.click('button.link');
      const busy = linkedCard('Panadería La Ceiba', [unlinkButton(true), resetButton(true)]);
      assert.deepEqual(await cardBecomes(page, busy), busy);
      assert.deepEqual(dialogs.seen, [{ type: 'confirm', message: texts.confirm }]);
      await station.release(page, 'reset_identity', { value: null });
      const expected = notLinkedCard([connectButton()]);
      assert.deepEqual(await cardBecomes(page, expected), expected);
      assert.deepEqual(await station.calls(page), ['reset_identity', 'station_summary']);
      await context.close();
    });

    it('does nothing when the operator cancels, leaving an existing notice', async () => {
      const linked = linkedCard('Panadería La Ceiba', [unlinkButton(), resetButton()]);
      const { page, context, dialogs } = await open(summaries.linked, linked);
      await station.setAnswer(page, 'station_summary', { error: texts.pageError });
      await page.clock.runFor(3000);
      const failed = linkedCard('Panadería La Ceiba', [unlinkButton(), resetButton()], texts.loadFailed);
      assert.deepEqual(await cardBecomes(page, failed), failed);
      await station.clearCalls(page);
      dialogs.accept = false;
      await page.click('button.link');
      await settle(page);
      assert.equal(dialogs.seen.length, 1);
      assert.deepEqual(await station.calls(page), []);
      assert.deepEqual(await card(page), failed);
      await context.close();
    });

    for (const [name, answers] of [
      ['the reset fails', { reset_identity: { error: texts.pageError } }],
      ['the summary after it fails', { station_summary: { error: texts.pageError } }],
    ]) {
      it(`shows the reset notice when ${name}`, async () => {
        const { page, context } = await open(summaries.identity, notLinkedCard([connectButton(), resetButton()]));
        for (const [command, answer] of Object.entries(answers)) await station.setAnswer(page, command, answer);
        await page.click('button.link');
        const expected = notLinkedCard([connectButton(), resetButton()], texts.resetFailed);
        assert.deepEqual(await cardBecomes(page, expected), expected);
        await context.close();
      });
    }
  });

  describe('styles', () => {
    it('shapes the card as the stylesheet says', async () => {
      const linked = linkedCard('Panadería La Ceiba', [unlinkButton(), resetButton()]);
      const { page, context } = await open(summaries.linked, linked);
      const styles = await page.evaluate(() => {
        const pick = (el, ...props) => Object.fromEntries(props.map((p) => [p, getComputedStyle(el)[p]]));
        return {
          root: pick(document.documentElement, 'color', 'backgroundColor'),
          body: pick(document.body, 'marginTop', 'minWidth'),
          shell: pick(document.querySelector('.shell'), 'maxWidth', 'paddingTop', 'display', 'alignItems', 'justifyContent'),
          welcome: pick(document.querySelector('.welcome'), 'backgroundColor', 'borderTopLeftRadius', 'maxWidth', 'paddingTop'),
          brand: pick(document.querySelector('.brand'), 'color', 'fontWeight'),
          heading: pick(document.querySelector('h1'), 'fontSize'),
          paragraph: pick(document.querySelector('p'), 'color'),
          secondary: pick(document.querySelector('button.secondary'), 'backgroundColor', 'color', 'borderTopLeftRadius', 'fontWeight'),
          link: pick(document.querySelector('button.link'), 'backgroundColor', 'color', 'paddingLeft', 'cursor'),
          actions: pick(document.querySelector('.dialogActions'), 'display', 'columnGap', 'justifyContent', 'marginTop'),
        };
      });
      assert.deepEqual(styles, {
        root: { color: 'rgb(23, 43, 77)', backgroundColor: 'rgb(244, 247, 251)' },
        body: { marginTop: '0px', minWidth: '360px' },
        shell: { maxWidth: '900px', paddingTop: '42px', display: 'flex', alignItems: 'center', justifyContent: 'center' },
        welcome: { backgroundColor: 'rgb(255, 255, 255)', borderTopLeftRadius: '18px', maxWidth: '470px', paddingTop: '42px' },
        brand: { color: 'rgb(23, 105, 224)', fontWeight: '800' },
        heading: { fontSize: '32px' },
        paragraph: { color: 'rgb(96, 115, 143)' },
        secondary: { backgroundColor: 'rgb(237, 243, 251)', color: 'rgb(36, 83, 132)', borderTopLeftRadius: '9px', fontWeight: '700' },
        link: { backgroundColor: 'rgba(0, 0, 0, 0)', color: 'rgb(23, 105, 224)', paddingLeft: '0px', cursor: 'pointer' },
        actions: { display: 'flex', columnGap: '10px', justifyContent: 'flex-end', marginTop: '25px' },
      });
      await page.setViewportSize({ width: 600, height: 700 });
      assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.shell')).paddingTop), '24px');
      if (process.env.PAGE_SCREENSHOT) await page.screenshot({ path: process.env.PAGE_SCREENSHOT });
      await context.close();
    });
  });
});
