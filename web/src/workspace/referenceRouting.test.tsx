import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';
import { fakeShell } from '../app/testShell';
import { useOperationalSurfaces } from './useOperationalSurfaces';

afterEach(cleanup);

const journey = { id: 'j', name: 'J', projectPath: '/p/j', children: [] } as never;

it('leaves the routing of a conversation link to the opener, handing it the Agent Field as the place for Journey documents', () => {
  const onOpenLocal = vi.fn();
  const { shell } = fakeShell({ load_journey_projections: () => null, read_journey_canvas: () => null });
  const { result } = renderHook(() =>
    useOperationalSurfaces({
      shell,
      journey,
      extensions: { agentField: true, agentCanvas: false },
      loaded: false,
      runtimeValidated: false,
      restarting: false,
      thread: null,
      onCompose: () => {},
      onOpenLocal,
    }),
  );
  // Even a path that looks like a Journey document is classified first.
  act(() => result.current.onLocalReference('/p/j/docs/plan.md'));
  expect(result.current.surface).toBe('chat');
  expect(onOpenLocal).toHaveBeenCalledWith('/p/j/docs/plan.md', expect.any(Function));
  act(() => onOpenLocal.mock.calls[0]![1]('docs/plan.md'));
  expect(result.current.surface).toBe('artifacts');
});
