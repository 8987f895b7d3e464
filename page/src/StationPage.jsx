import { useEffect, useState } from 'react';
import { companyLine, emptySummary, linkFailureNotice, stationApi, texts } from './api.js';

const POLL_INTERVAL_MS = 3000;

export function StationPage() {
  const [summary, setSummary] = useState(emptySummary);
  const [busy, setBusy] = useState(false);
  const [noticeText, setNoticeText] = useState(null);

  useEffect(() => {
    let shown = true;
    const load = () => {
      stationApi.summary().then(
        (next) => {
          if (shown) setSummary(next);
        },
        () => {
          if (shown) setNoticeText(texts.loadFailed);
        },
      );
    };
    load();
    const timer = setInterval(load, POLL_INTERVAL_MS);
    return () => {
      shown = false;
      clearInterval(timer);
    };
  }, []);

  const handleConnect = async () => {
    setBusy(true);
    setNoticeText(null);
    try {
      await stationApi.beginLink();
    } catch (reason) {
      setNoticeText(linkFailureNotice(reason));
    } finally {
      setBusy(false);
    }
  };

  const handleUnlink = async () => {
    setBusy(true);
    setNoticeText(null);
    try {
      await stationApi.unlink();
      setSummary(await stationApi.summary());
    } catch {
      setNoticeText(texts.unlinkFailed);
    } finally {
      setBusy(false);
    }
  };

  const handleReset = async () => {
    if (!window.confirm(texts.confirmReset)) return;
    setBusy(true);
    setNoticeText(null);
    try {
      await stationApi.resetIdentity();
      setSummary(await stationApi.summary());
    } catch {
      setNoticeText(texts.resetFailed);
    } finally {
      setBusy(false);
    }
  };

  const linked = summary.linked;
  return (
    <main className="shell centered">
      <section className="welcome">
        <div className="brand">{texts.brand}</div>
        <h1>{linked ? texts.headingLinked : texts.headingNotLinked}</h1>
        <p>{companyLine(summary)}</p>
        {noticeText !== null && <p className="notice">{noticeText}</p>}
        {!linked && (
          <button type="button" disabled={busy} onClick={handleConnect}>
            {busy ? texts.connecting : texts.connect}
          </button>
        )}
        {linked && (
          <div className="dialogActions">
            <button type="button" className="secondary" disabled={busy} onClick={handleUnlink}>
              {texts.unlink}
            </button>
          </div>
        )}
        {summary.hasIdentity && (
          <button type="button" className="link" disabled={busy} onClick={handleReset}>
            {texts.reset}
          </button>
        )}
      </section>
    </main>
  );
}
