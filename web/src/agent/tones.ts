// Turn completion tones: short sequences of sine notes.
export interface Note {
  frequency: number;
  ms: number;
}

export const TONES: Record<'chime' | 'rise' | 'bell' | 'failure', { label: string; description: string; notes: Note[] }> = {
  chime: { label: 'Chime', description: 'One short, high note.', notes: [{ frequency: 880, ms: 160 }] },
  rise: {
    label: 'Rise',
    description: 'Two notes going up.',
    notes: [
      { frequency: 659.25, ms: 100 },
      { frequency: 987.77, ms: 170 },
    ],
  },
  bell: {
    label: 'Bell',
    description: 'Two notes going down, with a longer tail.',
    notes: [
      { frequency: 1174.66, ms: 90 },
      { frequency: 880, ms: 240 },
    ],
  },
  failure: { label: 'Failure', description: 'One low, longer note.', notes: [{ frequency: 220, ms: 320 }] },
};

export type ChoosableTone = 'chime' | 'rise' | 'bell';
export const CHOOSABLE_TONES: ChoosableTone[] = ['chime', 'rise', 'bell'];

const PEAK = 0.18;
const ATTACK_S = 0.015;

type AudioContextClass = new () => AudioContext;

// Plays the notes one after another; without an audio context nothing
// plays and nothing is reported.
export function playNotes(
  notes: Note[],
  Context: AudioContextClass | undefined = (globalThis as { AudioContext?: AudioContextClass }).AudioContext,
): void {
  if (!Context) return;
  let context: AudioContext;
  try {
    context = new Context();
  } catch {
    return;
  }
  try {
    let at = context.currentTime;
    let last: OscillatorNode | undefined;
    for (const note of notes) {
      const end = at + note.ms / 1000;
      const oscillator = context.createOscillator();
      const gain = context.createGain();
      oscillator.type = 'sine';
      oscillator.frequency.value = note.frequency;
      gain.gain.setValueAtTime(0, at);
      gain.gain.linearRampToValueAtTime(PEAK, at + ATTACK_S);
      gain.gain.linearRampToValueAtTime(0, end);
      oscillator.connect(gain);
      gain.connect(context.destination);
      oscillator.start(at);
      oscillator.stop(end);
      last = oscillator;
      at = end;
    }
    if (last) last.onended = () => void context.close().catch(() => undefined);
  } catch {
    void context.close().catch(() => undefined);
  }
}

export function toneOf(id: string): ChoosableTone {
  return (CHOOSABLE_TONES as string[]).includes(id) ? (id as ChoosableTone) : 'chime';
}

// The tone of a finished settlement: none without a record or with the
// sound off; the failure tone for a failed one; else the chosen tone.
export function settlementTone(record: { outcome: string } | undefined, soundOn: boolean, chosen: string): Note[] | null {
  if (!record || !soundOn) return null;
  return record.outcome === 'failed' ? TONES.failure.notes : TONES[toneOf(chosen)].notes;
}
