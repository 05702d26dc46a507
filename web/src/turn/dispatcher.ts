// The page's one listener on the core's Pi process event: it hands each
// event to the live run that owns it (by workspace, checked against the
// run's exact identity) and keeps a short quarantine of the rest.
import type { EventHandler, Unlisten } from '../shell';
import { isPlainObject } from '../state/text';
import { noteChange } from '../shell/changes';

export const PI_PROCESS_EVENT = 'quillmar-pi-process';
export const CLOSED_AUTHORITY_LIMIT = 20;
export const DISPATCH_QUARANTINE_LIMIT = 20;

export type PiProcessEventKind = 'started' | 'stdout' | 'stderr' | 'error' | 'cancelled' | 'done';

export interface PiProcessEventAuthority {
  schemaVersion: string;
  journeyId: string;
  runId: string;
  turnId: string;
  threadId: string;
  generation: number;
  piSessionId: string;
  solvanConversationId: string;
  harnessUserMessageId: string;
  harnessAssistantMessageId: string;
}

export interface PiProcessEvent {
  kind: PiProcessEventKind | string;
  content: string;
  authority?: PiProcessEventAuthority;
}

// What a route needs of the run authority the send flow built.
export interface RoutedRunAuthority {
  journeyId: string;
  threadId: string | null;
  eventAuthority: PiProcessEventAuthority;
  [member: string]: unknown;
}

export type DispatchQuarantineReason = 'missing_authority' | 'unknown_route' | 'authority_mismatch';

export interface DispatchQuarantineRecord {
  journeyId?: string;
  threadId?: string;
  runId?: string;
  reason: DispatchQuarantineReason;
}

export interface RouteHandle {
  isClosed(): boolean;
  abortBeforeInvocation(): void;
}

export type PiProcessHandler = (event: PiProcessEvent) => void;
export type Listen = (event: string, handler: EventHandler) => Promise<Unlisten>;

interface Route {
  authority: RoutedRunAuthority;
  handler: PiProcessHandler;
  closed: boolean;
}

export const COMPARED_MEMBERS = [
  'journeyId',
  'runId',
  'turnId',
  'threadId',
  'generation',
  'piSessionId',
  'solvanConversationId',
  'harnessUserMessageId',
  'harnessAssistantMessageId',
] as const;

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

export function eventWorkspaceKey(authority: { journeyId?: unknown; threadId?: unknown }): string {
  return `${text(authority.journeyId)}|${text(authority.threadId)}`;
}

function workspaceLabel(authority: { journeyId?: unknown; threadId?: unknown }): string {
  return `${text(authority.journeyId)}/${text(authority.threadId)}`;
}

// The exact run: the event authority exists, is of "0.1.0" and agrees with
// the other in all nine members.
export function authorityMatches(event: unknown, run: PiProcessEventAuthority | Record<string, unknown>): boolean {
  if (!isPlainObject(event) || event.schemaVersion !== '0.1.0') return false;
  const other = run as Record<string, unknown>;
  return COMPARED_MEMBERS.every((member) => event[member] === other[member]);
}

export class PiProcessEventDispatcher {
  private readonly routes = new Map<string, Route>();
  private closedAuthorities: PiProcessEventAuthority[] = [];
  private quarantined: DispatchQuarantineRecord[] = [];
  private unlisten: Unlisten | undefined;
  private pending: { promise: Promise<void>; generation: number } | undefined;
  private generation = 0;

  constructor(private readonly listen: Listen) {}

  async mount(): Promise<void> {
    for (;;) {
      if (this.unlisten) return;
      const pending = this.pending;
      if (pending) {
        if (pending.generation === this.generation) return pending.promise;
        await pending.promise.catch(() => undefined);
        continue;
      }
      const generation = this.generation;
      // Started after `pending` is set, so that its end always clears it.
      const attempt: Promise<void> = Promise.resolve().then(async () => {
        try {
          const unlisten = await this.listen(PI_PROCESS_EVENT, (payload) => this.deliver(payload));
          if (generation !== this.generation) unlisten();
          else this.unlisten = unlisten;
        } finally {
          if (this.pending?.promise === attempt) this.pending = undefined;
        }
      });
      this.pending = { promise: attempt, generation };
      return attempt;
    }
  }

  async dispose(): Promise<void> {
    this.generation += 1;
    await this.pending?.promise.catch(() => undefined);
    this.unlisten?.();
    this.unlisten = undefined;
    for (const route of this.routes.values()) route.closed = true;
    this.routes.clear();
    this.closedAuthorities = [];
  }

  async register(authority: RoutedRunAuthority, handler: PiProcessHandler): Promise<RouteHandle> {
    await this.mounted();
    const key = eventWorkspaceKey(authority);
    const existing = this.routes.get(key);
    if (existing && !existing.closed) {
      throw new Error(`Pi process route already active for workspace ${workspaceLabel(authority)}.`);
    }
    if (this.isClosedRun(authority.eventAuthority)) {
      throw new Error(`Pi process route already closed for workspace ${workspaceLabel(authority)}.`);
    }
    return this.store(key, { authority, handler, closed: false });
  }

  async rehydrate(authority: RoutedRunAuthority, handler: PiProcessHandler): Promise<RouteHandle> {
    await this.mounted();
    if (this.isClosedRun(authority.eventAuthority)) return this.handle({ authority, handler, closed: true });
    const key = eventWorkspaceKey(authority);
    const existing = this.routes.get(key);
    if (existing && !existing.closed) {
      if (!authorityMatches(existing.authority.eventAuthority, authority.eventAuthority)) {
        throw new Error(`Pi process route authority mismatch for workspace ${workspaceLabel(authority)}.`);
      }
      existing.handler = handler;
      return this.handle(existing);
    }
    return this.store(key, { authority, handler, closed: false });
  }

  quarantine(): DispatchQuarantineRecord[] {
    return this.quarantined.map((record) => ({ ...record }));
  }

  private async mounted(): Promise<void> {
    await this.mount().catch(() => undefined);
    if (!this.unlisten) throw new Error('Pi process event dispatcher is not mounted.');
  }

  private isClosedRun(authority: PiProcessEventAuthority): boolean {
    return this.closedAuthorities.some((closed) => authorityMatches(closed, authority));
  }

  private store(key: string, route: Route): RouteHandle {
    this.routes.set(key, route);
    return this.handle(route);
  }

  private handle(route: Route): RouteHandle {
    return {
      isClosed: () => route.closed,
      abortBeforeInvocation: () => {
        if (!route.closed) this.close(route, route.authority.eventAuthority);
      },
    };
  }

  private close(route: Route, authority: PiProcessEventAuthority): void {
    const key = eventWorkspaceKey(authority);
    this.closedAuthorities = [...this.closedAuthorities.filter((closed) => eventWorkspaceKey(closed) !== key), authority].slice(
      -CLOSED_AUTHORITY_LIMIT,
    );
    route.closed = true;
    const routeKey = eventWorkspaceKey(route.authority);
    if (this.routes.get(routeKey) === route) this.routes.delete(routeKey);
  }

  private hold(reason: DispatchQuarantineReason, authority?: Record<string, unknown>): void {
    const record: DispatchQuarantineRecord = { reason };
    for (const member of ['journeyId', 'threadId', 'runId'] as const) {
      const value = authority?.[member];
      if (typeof value === 'string') record[member] = value;
    }
    this.quarantined = [...this.quarantined, record].slice(-DISPATCH_QUARANTINE_LIMIT);
  }

  // In arrival order; never reorders or buffers.
  private deliver(payload: unknown): void {
    const event = isPlainObject(payload) ? payload : {};
    // A turn's journal and registry entry move before the core tells of its
    // start and end; its output lines change neither.
    if (event.kind !== 'stdout' && event.kind !== 'stderr') noteChange();
    const authority = event.authority;
    if (!isPlainObject(authority)) {
      this.hold('missing_authority');
      return;
    }
    const route = this.routes.get(eventWorkspaceKey(authority));
    if (!route || route.closed) {
      this.hold('unknown_route', authority);
      return;
    }
    if (!authorityMatches(authority, route.authority.eventAuthority)) {
      this.hold('authority_mismatch', authority);
      return;
    }
    try {
      route.handler(event as unknown as PiProcessEvent);
    } finally {
      if (event.kind === 'done') this.close(route, authority as unknown as PiProcessEventAuthority);
    }
  }
}
