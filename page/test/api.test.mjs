import assert from 'node:assert/strict';
import { afterEach, describe, it } from 'node:test';
import { companyLine, emptySummary, invokeCommand, linkFailureNotice, stationApi } from '../src/api.js';

function withBridge(invoke) {
  globalThis.__ZELMORANT_IPC__ = { invoke };
}

describe('invoke bridge', () => {
  afterEach(() => {
    delete globalThis.__ZELMORANT_IPC__;
  });

  it('hands each page call its command, an empty arguments object and no options', async () => {
    const calls = [];
    withBridge((command, args, options) => {
      calls.push([command, args, options]);
      return Promise.resolve(command);
    });
    const answers = await Promise.all([
      stationApi.summary(),
      stationApi.beginLink(),
      stationApi.unlink(),
      stationApi.resetIdentity(),
    ]);
    assert.deepEqual(answers, ['station_summary', 'begin_link', 'unlink_station', 'reset_identity']);
    assert.deepEqual(calls, [
      ['station_summary', {}, undefined],
      ['begin_link', {}, undefined],
      ['unlink_station', {}, undefined],
      ['reset_identity', {}, undefined],
    ]);
  });

  it('passes the rejection value through unchanged', async () => {
    withBridge(() => Promise.reject('link_rate_limited'));
    await assert.rejects(stationApi.beginLink(), (reason) => reason === 'link_rate_limited');
    withBridge(() => Promise.reject({ odd: true }));
    await assert.rejects(invokeCommand('x'), (reason) => reason.odd === true);
  });

  it('rejects when the host placed no bridge', async () => {
    await assert.rejects(stationApi.summary());
  });
});

describe('texts chosen from answers', () => {
  it('tells the rate limit apart from every other link failure by exact comparison', () => {
    const rate = 'Recibimos varios intentos. Espera unos minutos y vuelve a conectar.';
    const other = 'No pudimos abrir Zelmorant. Revisa tu conexión e intenta nuevamente.';
    for (const [reason, notice] of [
      ['link_rate_limited', rate],
      ['La operación no pudo completarse', other],
      ['LINK_RATE_LIMITED', other],
      ['link_rate_limited ', other],
      [undefined, other],
      [{ message: 'link_rate_limited' }, other],
    ]) {
      assert.equal(linkFailureNotice(reason), notice, String(reason));
    }
  });

  it('writes the company line from the summary', () => {
    const suffix = ' administra las impresoras desde Zelmorant.';
    for (const [summary, line] of [
      [{ ...emptySummary, linked: true, hasIdentity: true, companyName: 'Café Ñandú' }, `Café Ñandú${suffix}`],
      [{ ...emptySummary, linked: true, hasIdentity: true, companyName: '' }, `Tu empresa${suffix}`],
      [{ ...emptySummary, linked: true, hasIdentity: true, companyName: null }, `Tu empresa${suffix}`],
      [{ ...emptySummary, companyName: 'Solo nombre' }, 'Vincula este equipo para administrar tus impresoras desde Zelmorant.'],
      [emptySummary, 'Vincula este equipo para administrar tus impresoras desde Zelmorant.'],
    ]) {
      assert.equal(companyLine(summary), line);
    }
  });
});
