import { cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { ShellContext } from '../ui/ShellContext';
import { fakeShell } from '../app/testShell';
import { ActivityList, type ActivityView } from './ActivityList';
import { activityGroups, argumentSummary, summaryParts, type Operation, type Reasoning } from './activityGroups';

afterEach(cleanup);

const op = (id: string, status = 'completed', extra: Partial<Operation> = {}): Operation => ({
  id,
  name: 'read',
  status,
  arguments: { path: `${id}.md` },
  ...extra,
});
const think = (id: string, content: string, extra: Partial<Reasoning> = {}): Reasoning => ({ id, content, status: 'completed', ...extra });
const order = (...ids: string[]) => ids.map((id) => ({ type: id.startsWith('r') ? 'reasoning_summary' : 'operation', id }));

describe('activity groups', () => {
  it.each([
    [
      'operations before any summary stand alone; a summary takes those after it',
      order('o1', 'r1', 'o2', 'o3', 'r2'),
      [
        ['op-o1', ['o1']],
        ['r1-0', ['o2', 'o3']],
        ['r2-0', []],
      ],
    ],
    [
      'arrival order, not the lists’ order',
      order('r2', 'o3', 'r1'),
      [
        ['r2-0', ['o3']],
        ['r1-0', []],
        ['op-o1', ['o1']],
        ['op-o2', ['o2']],
      ],
    ],
    [
      'items the order does not name follow, summaries first',
      [],
      [
        ['r1-0', []],
        ['r2-0', []],
        ['op-o1', ['o1']],
        ['op-o2', ['o2']],
        ['op-o3', ['o3']],
      ],
    ],
  ])('%s', (_name, activityOrder, expected) => {
    const groups = activityGroups({
      operations: [op('o1'), op('o2'), op('o3')],
      reasoningSummaries: [think('r1', 'a'), think('r2', 'b')],
      activityOrder,
    });
    expect(groups.map((g) => [g.key, g.operations.map((o) => o.id)])).toEqual(expected);
  });

  it('is active while its summary streams or one of its operations runs', () => {
    const groups = activityGroups({
      operations: [op('o1', 'preparing'), op('o2', 'running'), op('o3')],
      reasoningSummaries: [think('r1', 'a', { status: 'streaming' }), think('r2', 'b')],
      activityOrder: order('r1', 'r2', 'o2', 'o3', 'o1'),
    });
    expect(groups.map((g) => g.active)).toEqual([true, true]);
    expect(
      activityGroups({ operations: [op('o1')], reasoningSummaries: [think('r1', 'a')], activityOrder: order('o1', 'r1') }).map(
        (g) => g.active,
      ),
    ).toEqual([false, false]);
  });

  const long = 'word '.repeat(30).trim();
  it.each([
    ['one short line: the label alone', '**Reading the plan**', [['Reading the plan', '']]],
    [
      'bold paragraphs: one group each',
      '**Reading**\n\n__Checking tests__',
      [
        ['Reading', ''],
        ['Checking tests', ''],
      ],
    ],
    ['a bold paragraph beside plain text is one group', '**Reading**\n\nthen more', [['Reading', 'Reading\n\nthen more']]],
    ['a short first line labels longer text', `Plan\n${long}`, [['Plan', `Plan\n${long}`]]],
    ['a long first line: its first sentence', `Short one. ${long}`, [['Short one.', `Short one. ${long}`]]],
    ['no short sentence: 79 characters and an ellipsis', long, [[`${long.slice(0, 79).trim()}…`, long]]],
  ])('%s', (_name, content, parts) => {
    expect(summaryParts(think('r', content)).map((p) => [p.label, p.text])).toEqual(parts);
  });

  it('labels an elided summary by the turn limit', () => {
    expect(summaryParts(think('r', '', { elided: true }))).toEqual([{ label: 'further reasoning elided at the turn limit', text: '' }]);
  });

  it.each([
    [{ path: 'docs/plan.md' }, 'docs/plan.md'],
    [['ls  -la\n/tmp'], 'ls -la /tmp'],
    [{ n: 3 }, '3'],
    ['\u001b[31mred\u001b[0m', 'red'],
    [{ c: 'a'.repeat(30) + 'b'.repeat(40) }, `${'a'.repeat(29)}…${'b'.repeat(28)}`],
    [undefined, ''],
  ])('argument summary of %j is %j', (args, summary) => {
    expect(argumentSummary(args)).toBe(summary);
  });
});

describe('the activity list', () => {
  const renderList = (activity: ActivityView) => {
    const shell = fakeShell({ inspect_local_references: () => [] }).shell;
    const element = (a: ActivityView) => (
      <ShellContext.Provider value={shell}>
        <ActivityList activity={a} shownSurfaces={new Set()} refs={{}} />
      </ShellContext.Provider>
    );
    const result = render(element(activity));
    return { ...result, update: (a: ActivityView) => result.rerender(element(a)) };
  };
  const summaries = () =>
    [...document.querySelectorAll('.activity-group')].map((g) =>
      g.tagName === 'DETAILS' ? `▸ ${g.querySelector('summary')!.textContent}` : g.textContent,
    );

  it('reads each group by its label, size and tools', () => {
    renderList({
      status: 'completed',
      operations: [op('o1'), op('o2'), op('o3')],
      reasoningSummaries: [think('r1', `Plan\n${'x'.repeat(2100)}`), think('r2', '', { elided: true }), think('r3', 'Short')],
      activityOrder: order('o1', 'r1', 'o2', 'o3', 'r2', 'r3'),
    });
    expect(summaries()).toEqual([
      '▸ read · o1.md · 1 tool',
      '▸ Thinking · Plan · 2.1 KB · 2 tools',
      'Thinking · further reasoning elided at the turn limit',
      'Thinking · Short',
    ]);
  });

  it('holds a running group open, closes it when it ends, then follows the user', () => {
    const running: ActivityView = {
      status: 'working',
      operations: [op('o1', 'running')],
      reasoningSummaries: [think('r1', `Plan\nsteps`)],
      activityOrder: order('r1', 'o1'),
    };
    const { update } = renderList(running);
    const group = () => document.querySelector<HTMLDetailsElement>('.activity-group')!;
    expect(group().open).toBe(true);
    expect(group().querySelector('summary')!.textContent).toBe('Thinking · Plan · running');
    fireEvent.click(group().querySelector('summary')!);
    expect(group().open).toBe(true);
    update({ ...running, status: 'completed', operations: [op('o1')] });
    expect(group().open).toBe(false);
    expect(group().querySelector('.operation')).toBeNull();
    fireEvent.click(group().querySelector('summary')!);
    expect(group().open).toBe(true);
    expect(group().querySelector('.operation')).not.toBeNull();
    fireEvent.click(group().querySelector('summary')!);
    expect(group().open).toBe(false);
  });

  it('notes a truncated summary and shows compactions and skills by their kind', () => {
    renderList({
      status: 'completed',
      operations: [
        op('c1', 'completed', { name: 'compact', kind: 'compaction', arguments: { reason: 'threshold' }, output: 'summarised' }),
        op('s1', 'completed', { name: 'review', kind: 'skill', arguments: { x: 'hidden' } }),
      ],
      reasoningSummaries: [think('r1', `Long\n${'y'.repeat(200)}`, { truncated: true })],
      activityOrder: order('r1', 'c1', 's1'),
    });
    fireEvent.click(document.querySelector('.activity-group summary')!);
    expect(document.body.textContent).toContain('Reasoning truncated at the 8 KB block limit.');
    expect(document.querySelector('.compaction')!.textContent).toBe('↻ Context compaction done · threshold triggersummarised');
    expect(document.querySelector('.operation:not(.compaction) summary')!.textContent).toBe('Skill · review done');
  });
});
