// The one `list_pi_models` request of a page load, shared by every part of
// the page that shows the catalog: a second asker gets the answer of the
// first. A failed request is forgotten, so the next ask runs anew, and
// `forgetCatalog` drops the answer once something it came from changed
// (Pi or a provider installed).
import type { Shell } from '../shell';
import { callVia } from '../shell/commands';

const requests = new WeakMap<Shell, Promise<unknown>>();

export function requestCatalog(shell: Shell): Promise<unknown> {
  const known = requests.get(shell);
  if (known) return known;
  const request = callVia(shell, 'list_pi_models');
  requests.set(shell, request);
  request.catch(() => {
    if (requests.get(shell) === request) requests.delete(shell);
  });
  return request;
}

export function forgetCatalog(shell: Shell): void {
  requests.delete(shell);
}
