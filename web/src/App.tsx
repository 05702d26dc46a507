import { RuntimeChannel } from './RuntimeChannel';

export function App() {
  return (
    <main className="app">
      <h1>Quillmar for Solvan</h1>
      <RuntimeChannel />
    </main>
  );
}
