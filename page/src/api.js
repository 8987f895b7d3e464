// The host's invoke bridge, placed on the window object by the station's
// web view: invoke(command, args, options) returns a promise that settles
// with the command's JSON answer or its error value.
export function invokeCommand(command, args = {}, options) {
  const bridge = globalThis.__ZELMORANT_IPC__;
  if (!bridge || typeof bridge.invoke !== 'function') {
    return Promise.reject('bridge_unavailable');
  }
  return bridge.invoke(command, args, options);
}

export const emptySummary = Object.freeze({
  hasIdentity: false,
  linked: false,
  companyName: null,
  cloudOnline: false,
});

export const stationApi = {
  summary: () => invokeCommand('station_summary'),
  beginLink: () => invokeCommand('begin_link'),
  unlink: () => invokeCommand('unlink_station'),
  resetIdentity: () => invokeCommand('reset_identity'),
};

export const texts = Object.freeze({
  brand: 'Zelmorant Station',
  headingLinked: 'Station está lista',
  headingNotLinked: 'Conecta este equipo',
  companyFallback: 'Tu empresa',
  companySuffix: ' administra las impresoras desde Zelmorant.',
  invitation: 'Vincula este equipo para administrar tus impresoras desde Zelmorant.',
  connect: 'Conectar con Zelmorant',
  connecting: 'Abriendo\u2026',
  unlink: 'Desvincular empresa',
  reset: 'Restablecer identidad',
  confirmReset: 'Se quitará la identidad guardada en este equipo. ¿Deseas continuar?',
  loadFailed: 'No pudimos cargar el estado.',
  linkRateLimited: 'Recibimos varios intentos. Espera unos minutos y vuelve a conectar.',
  linkFailed: 'No pudimos abrir Zelmorant. Revisa tu conexión e intenta nuevamente.',
  unlinkFailed: 'No pudimos desvincular este equipo. Intenta nuevamente.',
  resetFailed: 'No pudimos restablecer este equipo. Intenta nuevamente.',
});

// The notice for a rejected begin_link.
export function linkFailureNotice(reason) {
  return reason === 'link_rate_limited' ? texts.linkRateLimited : texts.linkFailed;
}

// The card's paragraph.
export function companyLine(summary) {
  if (!summary.linked) return texts.invitation;
  const name = summary.companyName ? summary.companyName : texts.companyFallback;
  return name + texts.companySuffix;
}
