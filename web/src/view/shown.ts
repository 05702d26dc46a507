// What a message row shows of its text: the prose without its surfaces,
// its mode block and its persona lines, and those as events.
import type { ActivityEvent } from './activity';
import { extractModeBlock, withoutPersonaMarkers } from './markers';
import { extractSurfaces, type Surface } from './surfaces';

export interface ShownText {
  text: string;
  surfaces: ActivityEvent[];
}

export function surfaceEvent(surface: Surface, messageId: string): ActivityEvent {
  return {
    id: surface.id,
    kind: 'oskel_surface',
    title: surface.title,
    content: surface.content,
    payload: { surfaceType: surface.type, detectedAtRenderTime: true },
    source: { system: 'solvan', table: 'messages', id: messageId.replace(/^solvan-/u, '') },
  };
}

export function shownText(content: string, messageId: string): ShownText {
  const withoutSurfaces = extractSurfaces(content, messageId);
  const mode = extractModeBlock(withoutSurfaces.text, messageId);
  const surfaces = withoutSurfaces.surfaces.map((s) => surfaceEvent(s, messageId));
  return { text: withoutPersonaMarkers(mode.text), surfaces: mode.event ? [...surfaces, mode.event] : surfaces };
}

// Surfaces a tool printed in its output, and the output without them.
export function outputSurfaces(output: string, id: string, messageId: string): ShownText {
  const withoutSurfaces = extractSurfaces(output, id);
  const mode = extractModeBlock(withoutSurfaces.text, id);
  const surfaces = withoutSurfaces.surfaces.map((s) => surfaceEvent(s, messageId));
  return { text: mode.text, surfaces: mode.event ? [...surfaces, mode.event] : surfaces };
}
