import { useEffect, useState } from 'react';
import { invoke } from './shell';

type ChannelState =
  | { state: 'loading' }
  | { state: 'ok'; text: string }
  | { state: 'error'; text: string };

// Shows what the core answers to inspect_runtime_channel: the result as
// indented JSON, or the core's error text.
export function RuntimeChannel() {
  const [channel, setChannel] = useState<ChannelState>({ state: 'loading' });

  useEffect(() => {
    let live = true;
    invoke<unknown>('inspect_runtime_channel').then(
      (result) => {
        if (live) setChannel({ state: 'ok', text: JSON.stringify(result, null, 2) });
      },
      (error: unknown) => {
        if (live) {
          const text = error instanceof Error ? error.message : String(error);
          setChannel({ state: 'error', text });
        }
      },
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <section className="runtime-channel" data-testid="runtime-channel" data-state={channel.state}>
      {channel.state === 'loading' && <p className="loading">Inspecting the runtime channel…</p>}
      {channel.state === 'ok' && <pre>{channel.text}</pre>}
      {channel.state === 'error' && (
        <p className="error" role="alert">
          {channel.text}
        </p>
      )}
    </section>
  );
}
