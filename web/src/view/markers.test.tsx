import { cleanup, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { T0 } from '../conversation/testFixtures';
import { extractModeBlock, latestModeTransition, personaAvatar, personaInText, withoutPersonaMarkers } from './markers';
import { shownText } from './shown';
import { extractSurfaces } from './surfaces';
import { conversationOf, msg, renderView } from './testView';

afterEach(cleanup);

const view = renderView;

const BOX = ['Solvan', '╭──────────────╮', '│ △ RUN SUMMARY │', '│ all green    │', '╰──────────────╯'].join('\n');

describe('boxed surfaces', () => {
  it.each([
    ['a titled box with its Solvan line', `Before\n${BOX}\nAfter`, ['RUN_SUMMARY'], 'Before\n\nAfter'],
    ['a box without an upper-case title', 'x\n╭──╮\n│ lower │\n╰──╯', [], 'x\n╭──╮\n│ lower │\n╰──╯'],
    ['a box never closed', '╭──╮\n│ OPEN │', [], '╭──╮\n│ OPEN │'],
    ['a box titled with a mode marker', '╭────╮\n│ EXPLORER MODE ACTIVE │\n╰────╯', [], '╭────╮\n│ EXPLORER MODE ACTIVE │\n╰────╯'],
  ])('%s', (_name, text, types, rest) => {
    const found = extractSurfaces(text, 'm');
    expect(found.surfaces.map((s) => s.type)).toEqual(types);
    expect(found.text).toBe(rest);
  });

  it('keeps the whole box, its Solvan line included, as the content', () => {
    expect(extractSurfaces(`${BOX}\n`, 'm').surfaces[0]!.content).toBe(BOX);
  });
});

describe('mode blocks', () => {
  it.each([
    [
      'a boxed marker with its Solvan line and a persona after',
      'Intro\n\nSolvan\n╭────╮\n│ △ EXPLORER MODE ACTIVE │\n│ reading only │\n╰────╯\n\n✦ Persona: scout\nThe answer',
      'Explorer Mode Active',
      { mode: 'explorer', transition: 'activate' },
      'Intro\n\n✦ Persona: scout\nThe answer',
    ],
    [
      'a plain line, any case',
      'Done.\n■ builder mode deactivated\nnotes of the switch\n\nNext',
      'Builder Mode Deactivated',
      { mode: 'builder', transition: 'deactivate' },
      'Done.\n\nNext',
    ],
    [
      'the last of two markers',
      '◌ SOLVAN MODE ACTIVE\n\n☾ SOUL MODE ACTIVE',
      'Soul Mode Active',
      { mode: 'soul', transition: 'activate' },
      '◌ SOLVAN MODE ACTIVE',
    ],
  ])('%s', (_name, text, title, payload, rest) => {
    const { text: left, event } = extractModeBlock(text, 'a1');
    expect(event).toMatchObject({ id: 'a1-inline-mode', kind: 'solvan_mode', title, payload: { ...payload, detectedAtRenderTime: true } });
    expect(left).toBe(rest);
  });

  it('is no surface, yet a boxed marker is taken out of the shown text', () => {
    const shown = shownText('Answer\n\n╭────╮\n│ BUILDER MODE ACTIVE │\n╰────╯', 'a1');
    expect(shown.text).toBe('Answer');
    expect(shown.surfaces.map((s) => [s.kind, s.title])).toEqual([['solvan_mode', 'Builder Mode Active']]);
  });
});

describe('personas', () => {
  it.each([
    ['╭─ ◇ Persona: field-guide', 'field-guide'],
    ['✦ navigator\nText', 'navigator'],
    ['Text first\n✦ Persona: cartographer\nmore', 'cartographer'],
    ['Text\n\n◇ quiet-helper\n', 'quiet-helper'],
    ['Text\n◇ Not A Name', undefined],
    ['Plain text', undefined],
  ])('%j names %s', (text, persona) => {
    expect(personaInText(text)).toBe(persona);
  });

  it.each([
    ['✦ Persona: scout\n\nThe answer', 'The answer'],
    ['The answer\n\n◇ scout', 'The answer'],
    ['The answer', 'The answer'],
  ])('%j shows %j', (text, shown) => {
    expect(withoutPersonaMarkers(text)).toBe(shown);
  });

  it.each([
    ['field-guide', 'FG'],
    ['solo', 'S'],
    ['a_b c', 'AB'],
    ['--', '✦'],
  ])('the avatar of %s is %s', (name, avatar) => {
    expect(personaAvatar(name)).toBe(avatar);
  });

  it('speaks as the recorded persona over the text, without the marker lines', () => {
    view(
      conversationOf(
        [
          msg('u1', 'user', 'q'),
          msg('a1', 'assistant', '✦ Persona: scout\n\nThe answer'),
          msg('u2', 'user', 'q2'),
          msg('a2', 'assistant', '✦ Persona: scout\n\nSecond'),
        ],
        {
          responsePersonas: { a2: 'field-guide' },
        },
      ),
    );
    const [first, second] = document.querySelectorAll<HTMLElement>('.agent-run');
    expect(within(first!).getByText('scout')).toBeTruthy();
    expect(first!.textContent).not.toContain('Persona:');
    expect(within(second!).getByText('field-guide')).toBeTruthy();
    expect(second!.querySelector('.agent-avatar')!.textContent).toBe('FG');
  });
});

describe('imported activity', () => {
  const events = [
    {
      id: 'e1',
      kind: 'metadata',
      title: 'Journey metadata',
      timestamp: T0,
      content: 'stage two',
      source: { system: 'solvan', table: 'journeys', id: 'j1' },
    },
    {
      id: 'e2',
      kind: 'command',
      title: 'git status',
      status: 'completed',
      severity: 'info',
      content: 'clean',
      related: { messageId: 'a1' },
    },
    { id: 'e3', kind: 'error', title: 'Import failed', content: 'disk full', related: { messageId: 'u1' } },
    {
      id: 'e4',
      kind: 'solvan_mode',
      title: 'x',
      content: '△ EXPLORER MODE ACTIVE',
      payload: { mode: 'explorer', transition: 'activate' },
      related: { messageId: 'a1' },
    },
    { id: 'e5', kind: 'tool_call', title: 'read', related: { messageId: 'gone' } },
    { nothing: true },
  ];

  it('shows unlinked events once at the top and linked ones under their message', () => {
    view(conversationOf([msg('u1', 'user', 'q'), msg('a1', 'assistant', 'Answer')], { importedActivity: { events } }));
    const top = screen.getByText('Imported context · 2 records').closest('details')!;
    expect(within(top).getByText('Journey metadata')).toBeTruthy();
    expect(within(top).getByText('journeys · j1 · 2026-02-01T10:00:00.000Z')).toBeTruthy();
    expect(within(top).getByText('read')).toBeTruthy();

    const user = document.querySelector<HTMLElement>('.message.user')!;
    const error = within(user).getByText('Import failed').closest('details')!;
    expect(error.open).toBe(true);

    const run = document.querySelector<HTMLElement>('.agent-run')!;
    const surfaces = within(run).getByRole('region', { name: 'System Surfaces' });
    expect(within(surfaces).getByText('MODE ACTIVATED')).toBeTruthy();
    expect(within(surfaces).getByText('△ Explorer Mode')).toBeTruthy();
    const command = within(run).getByText('git status').closest('details')!;
    expect(command.open).toBe(false);
    expect(command.querySelector('summary')!.textContent).toBe('Command git status · completed · info');
  });

  it('shows a surface found in the text and also linked only once', () => {
    const text = 'Answer\n[[SOLVAN_REQUIRED_SURFACE_BEGIN:plan]]\nsteps\n[[SOLVAN_REQUIRED_SURFACE_END:plan]]';
    const linked = { id: 'e9', kind: 'oskel_surface', title: 'Oskel surface: PLAN', content: 'steps', related: { messageId: 'a1' } };
    view(conversationOf([msg('u1', 'user', 'q'), msg('a1', 'assistant', text)], { importedActivity: { events: [linked] } }));
    expect(screen.getAllByText('Oskel surface: PLAN')).toHaveLength(1);
  });
});

describe('the certified mode of a conversation', () => {
  it.each([
    ['none without markers', [msg('a1', 'assistant', 'plain')], [], undefined],
    ['a message marker', [msg('a1', 'assistant', 'x\n■ BUILDER MODE ACTIVE')], [], { mode: 'builder', transition: 'activate' }],
    [
      'a later event over an earlier message',
      [msg('a1', 'assistant', '■ BUILDER MODE ACTIVE')],
      [{ id: 'e', kind: 'solvan_mode', title: 'Soul Mode Deactivated', timestamp: '2026-02-02T00:00:00.000Z' }],
      { mode: 'soul', transition: 'deactivate' },
    ],
    [
      'a later message over an earlier event',
      [msg('a1', 'assistant', '△ EXPLORER MODE ACTIVE', '2026-02-03T00:00:00.000Z')],
      [
        {
          id: 'e',
          kind: 'solvan_mode',
          title: 'm',
          timestamp: '2026-02-02T00:00:00.000Z',
          payload: { mode: 'soul', transition: 'activate' },
        },
      ],
      { mode: 'explorer', transition: 'activate' },
    ],
    [
      'an equal time: the event, read after the messages',
      [msg('a1', 'assistant', '△ EXPLORER MODE ACTIVE')],
      [{ id: 'e', kind: 'solvan_mode', title: 'm', timestamp: T0, payload: { mode: 'soul', transition: 'activate' } }],
      { mode: 'soul', transition: 'activate' },
    ],
    ['a marker without its icon is no transition', [msg('a1', 'assistant', 'BUILDER MODE ACTIVE')], [], undefined],
  ])('%s', (_name, messages, events, expected) => {
    expect(latestModeTransition(conversationOf(messages, { importedActivity: { events } }))).toEqual(expected);
  });
});
