import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { CANVAS_INVALID, languageParagraph, readCanvas, redrawRequest, teachRequest } from './canvas';
import { JourneyCanvasPanel, useJourneyCanvas } from './JourneyCanvasPanel';

afterEach(cleanup);

const base = { relativePath: 'canvas.md', instructionsRelativePath: 'canvas-instructions.md', instructionsPresent: false };

describe('the canvas record', () => {
  it.each([
    ['a hidden component', { ...base, relativePath: '.git/canvas.md', status: 'undrawn' }],
    ['an absolute path', { ...base, instructionsRelativePath: '/canvas-instructions.md', status: 'undrawn' }],
    ['a blank reason', { ...base, status: 'unavailable', reason: ' ' }],
    ['a drawn canvas without content', { ...base, status: 'drawn' }],
    ['an infinite time', { ...base, status: 'drawn', content: '', modifiedAt: Infinity }],
    ['another status', { ...base, status: 'stale' }],
  ])('refuses %s', (_name, value) => expect(() => readCanvas(value)).toThrow(CANVAS_INVALID));

  it('quotes at most 600 characters of the description, and names no description without one', () => {
    const long = 'é'.repeat(601);
    expect(languageParagraph(long)).toContain(`> ${'é'.repeat(600)}…\n`);
    expect(languageParagraph('  ')).toMatch(/^Language\. Write everything in the language this Journey's own documents/u);
    const teach = teachRequest('Atlas', 'Um atlas');
    expect(teach).toMatch(/^I want this Journey, Atlas, to keep/u);
    expect(teach).toContain('\n\nHow to draw:\n\n- Replace canvas.md');
    expect(teach.endsWith('Do not translate anything into English.')).toBe(true);
    expect(redrawRequest('Atlas', null)).toMatch(/^Please redraw the canvas for this Journey, Atlas\.\n/u);
  });
});

function Panel({ answer, onCompose }: { answer: unknown; onCompose(text: string): void }) {
  const invoke = (async () => answer) as never;
  const canvas = useJourneyCanvas(invoke, { id: 'j', name: 'Atlas' }, true, true);
  return <JourneyCanvasPanel canvas={canvas} journey={{ id: 'j', name: 'Atlas', description: 'Atlas notes' }} onCompose={onCompose} />;
}

describe('the canvas panel', () => {
  it('offers both requests for a drawn canvas without instructions, and only the redraw with them', async () => {
    const composed: string[] = [];
    const view = render(
      <Panel answer={{ ...base, status: 'drawn', content: '# Map\n\nSee [x](https://a.example)' }} onCompose={(t) => composed.push(t)} />,
    );
    expect(await screen.findByText('Drawn at an unknown time')).toBeTruthy();
    expect(screen.getByText('See [x](https://a.example)')).toBeTruthy();
    expect(document.querySelector('.journey-canvas a')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Teach the agent to draw on the canvas' }));
    fireEvent.click(screen.getByRole('button', { name: 'Ask the agent to redraw the canvas' }));
    expect(composed).toEqual([teachRequest('Atlas', 'Atlas notes'), redrawRequest('Atlas', 'Atlas notes')]);
    view.unmount();
    render(<Panel answer={{ ...base, instructionsPresent: true, status: 'drawn', content: 'x', modifiedAt: 0 }} onCompose={() => {}} />);
    expect(await screen.findByRole('button', { name: 'Ask the agent to redraw the canvas' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Teach the agent to draw on the canvas' })).toBeNull();
  });

  it('shows an unavailable canvas by its reason and a malformed answer as the read failure', async () => {
    const view = render(<Panel answer={{ ...base, status: 'unavailable', reason: 'symlink' }} onCompose={() => {}} />);
    expect(await screen.findByText('The canvas file is a symbolic link')).toBeTruthy();
    view.unmount();
    render(<Panel answer={{ status: 'drawn' }} onCompose={() => {}} />);
    expect(await screen.findByText('The Journey workspace could not be read from this machine.')).toBeTruthy();
  });
});
