import { afterEach, describe, expect, it, vi } from 'vitest';
import { listenVia, type Listener } from './events';
import type { EventHandler } from './transport';

function source() {
  let handler: EventHandler = () => {};
  const via: Listener = {
    listen: async (_name, h) => {
      handler = h;
      return () => {};
    },
  };
  return { via, emit: (payload: unknown) => handler(payload) };
}

describe('listening to an event by its payload shape', () => {
  afterEach(() => vi.restoreAllMocks());

  it('hands over a payload of the shape and drops another with a warning naming the event', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { via, emit } = source();
    const seen: unknown[] = [];
    await listenVia(via, 'pi-install-progress', (payload) => seen.push(payload));
    emit({ done: 1, total: 2 });
    emit('half');
    emit(null);
    expect(seen).toEqual([{ done: 1, total: 2 }]);
    expect(warn.mock.calls.map(([text]) => text)).toEqual([
      'Dropped a pi-install-progress event: The core answered pi-install-progress with a text where an object was expected.',
      'Dropped a pi-install-progress event: The core answered pi-install-progress with null where an object was expected.',
    ]);
  });

  it('gives an event without a payload null, whatever came', async () => {
    const { via, emit } = source();
    const seen: unknown[] = [];
    await listenVia(via, 'window-close-requested', (payload) => seen.push(payload));
    emit(undefined);
    emit({ stray: true });
    expect(seen).toEqual([null, null]);
  });
});
