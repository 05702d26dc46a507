// The workspace's altitude and surface: only what is enabled can be shown.
export type Altitude = 'operational' | 'tactical' | 'strategic';
export type Surface = 'chat' | 'artifacts' | 'canvas' | 'oskel';

export const ENABLED_ALTITUDES: readonly Altitude[] = ['operational'];

export function enabledSurfaces(extensions: { agentField: boolean; agentCanvas: boolean }): Surface[] {
  const surfaces: Surface[] = ['chat'];
  if (extensions.agentField) surfaces.push('artifacts');
  if (extensions.agentCanvas) surfaces.push('canvas');
  return surfaces;
}

export function effectiveAltitude(requested: Altitude): Altitude {
  return ENABLED_ALTITUDES.includes(requested) ? requested : 'operational';
}

export function effectiveSurface(requested: Surface, extensions: { agentField: boolean; agentCanvas: boolean }): Surface {
  return enabledSurfaces(extensions).includes(requested) ? requested : 'chat';
}
