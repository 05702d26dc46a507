// The core's and the window's events: every name the page listens to with
// the shape of its payload, and `listenVia`, which hands a handler only a
// payload of that shape (another is dropped with a warning naming the event).
import type { EventHandler, Unlisten } from './transport';
import { readResult, ResultShapeError, type ShapeTypes } from './results';

export const EVENT_PAYLOADS = {
  // Read further by the turn dispatcher, which counts what it drops.
  'quillmar-pi-process': 'Json',
  'pi-login-event': 'Record',
  'pi-install-progress': 'Record',
  'anthropic-install-progress': 'Record',
  // Read further by the voice installer.
  'voice-transcription-progress': 'Json',
  'quillmar-journey-provisioning': 'Record',
  'quillmar-journey-restart': 'Record',
  'solvan-desktop-quit-requested': 'Nothing',
  'window-close-requested': 'Nothing',
  'window-file-drag-enter': 'Record',
  'window-file-drag-leave': 'Nothing',
  'window-file-drop': 'Record',
  'updater-download-progress': 'Record',
} as const;

export type EventName = keyof typeof EVENT_PAYLOADS;
export type EventPayload<N extends EventName> = ShapeTypes[(typeof EVENT_PAYLOADS)[N]];

export interface Listener {
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
}

// Calls `handler` with each payload of `name` from now on; the returned
// function stops that.
export function listenVia<N extends EventName>(via: Listener, name: N, handler: (payload: EventPayload<N>) => void): Promise<Unlisten> {
  return via.listen(name, (payload) => {
    let read: EventPayload<N>;
    try {
      read = readResult(name, EVENT_PAYLOADS[name], payload) as EventPayload<N>;
    } catch (error) {
      if (!(error instanceof ResultShapeError)) throw error;
      console.warn(`Dropped a ${name} event: ${error.message}`);
      return;
    }
    handler(read);
  });
}
