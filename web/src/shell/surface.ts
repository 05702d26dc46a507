import { z } from './zod';
import type { EventHandler, Transport, Unlisten } from './transport';

// What the window sends while files are dragged over it: absolute paths.
export type DragDropEvent = { type: 'enter'; paths: string[] } | { type: 'leave' } | { type: 'drop'; paths: string[] };

export interface AvailableUpdate {
  version: string;
  date: string | null;
  body: string | null;
  // The running version and the update manifest's JSON text, as the
  // updater read them.
  currentVersion?: string;
  rawJson?: string | null;
}

export type UpdateProgress =
  { event: 'started'; contentLength: number | null } | { event: 'progress'; chunkLength: number } | { event: 'finished' };

// The core's commands and events, and the shell operations the page is
// granted: the version, clipboard text, the main window, the process
// restart and the updater. Listening can fail, so it answers a promise.
export interface Shell {
  // Every command goes through the typed client (./commands).
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
  app: { getVersion(): Promise<string> };
  clipboard: { writeText(text: string): Promise<void> };
  window: {
    hide(): Promise<void>;
    show(): Promise<void>;
    unminimize(): Promise<void>;
    setFocus(): Promise<void>;
    // The window's close request; the shell never closes the window itself.
    onCloseRequested(handler: () => void): Promise<Unlisten>;
    onDragDropEvent(handler: (event: DragDropEvent) => void): Promise<Unlisten>;
  };
  process: { restart(): Promise<void> };
  updater: {
    check(options?: { timeoutMs?: number }): Promise<AvailableUpdate | null>;
    downloadAndInstall(onProgress?: (progress: UpdateProgress) => void): Promise<void>;
  };
}

export const WINDOW_CLOSE_REQUESTED = 'window-close-requested';
export const WINDOW_FILE_DRAG_ENTER = 'window-file-drag-enter';
export const WINDOW_FILE_DRAG_LEAVE = 'window-file-drag-leave';
export const WINDOW_FILE_DROP = 'window-file-drop';
export const UPDATER_PROGRESS = 'updater-download-progress';

const PathsSchema = z.object({ paths: z.array(z.string().startsWith('/')) });
const VersionSchema = z.string().min(1);
const UpdateSchema = z
  .object({
    version: z.string().min(1),
    date: z.string().nullable(),
    body: z.string().nullable(),
    currentVersion: z.string().min(1).optional(),
    rawJson: z.string().nullable().optional(),
  })
  .strict()
  .nullable();
const ProgressSchema = z.discriminatedUnion('event', [
  z.object({ event: z.literal('started'), contentLength: z.number().nullable() }),
  z.object({ event: z.literal('progress'), chunkLength: z.number() }),
  z.object({ event: z.literal('finished') }),
]);

function paths(payload: unknown): string[] | null {
  const parsed = PathsSchema.safeParse(payload);
  return parsed.success ? parsed.data.paths : null;
}

async function nothing(promise: Promise<unknown>): Promise<void> {
  await promise;
}

export function createShell(transport: Transport): Shell {
  const listen = async (event: string, handler: EventHandler) => transport.listen(event, handler);
  return {
    invoke: (command: string, args?: Record<string, unknown>) => transport.invoke(command, args),
    listen,
    app: {
      async getVersion() {
        const version = VersionSchema.safeParse(await transport.shell('app.getVersion'));
        if (!version.success) throw new Error('The shell reported an invalid application version.');
        return version.data;
      },
    },
    clipboard: { writeText: (text) => nothing(transport.shell('clipboard.writeText', { text })) },
    window: {
      hide: () => nothing(transport.shell('window.hide')),
      show: () => nothing(transport.shell('window.show')),
      unminimize: () => nothing(transport.shell('window.unminimize')),
      setFocus: () => nothing(transport.shell('window.setFocus')),
      onCloseRequested: (handler) => listen(WINDOW_CLOSE_REQUESTED, () => handler()),
      async onDragDropEvent(handler) {
        const unlisten = [
          transport.listen(WINDOW_FILE_DRAG_ENTER, (payload) => {
            const list = paths(payload);
            if (list) handler({ type: 'enter', paths: list });
          }),
          transport.listen(WINDOW_FILE_DRAG_LEAVE, () => handler({ type: 'leave' })),
          transport.listen(WINDOW_FILE_DROP, (payload) => {
            const list = paths(payload);
            if (list) handler({ type: 'drop', paths: list });
          }),
        ];
        return () => unlisten.forEach((stop) => stop());
      },
    },
    process: { restart: () => nothing(transport.shell('process.restart')) },
    updater: {
      async check(options) {
        const update = UpdateSchema.safeParse(
          await transport.shell('updater.check', options?.timeoutMs ? { timeoutMs: options.timeoutMs } : {}),
        );
        if (!update.success) throw new Error('The updater sent an invalid answer.');
        return update.data;
      },
      async downloadAndInstall(onProgress) {
        const stop = transport.listen(UPDATER_PROGRESS, (payload) => {
          const progress = ProgressSchema.safeParse(payload);
          if (progress.success) onProgress?.(progress.data);
        });
        try {
          await transport.shell('updater.downloadAndInstall');
        } finally {
          stop();
        }
      },
    },
  };
}
