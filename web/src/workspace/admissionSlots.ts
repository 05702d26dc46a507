// What the context admission map adds to the workspace browser: its header
// and field, the territory page in place of the viewer, and each file's
// presence marker and panel.
import type { ReactNode } from 'react';

export type PresenceMarker = 'available' | 'seen_in_conversation' | 'present_now';

export interface AdmissionSlots {
  header: ReactNode;
  field: ReactNode;
  // The territory page shown in place of the viewer, or null.
  territory: ReactNode | null;
  clearTerritory(): void;
  presenceOf(relativePath: string): PresenceMarker;
  panel(relativePath: string): ReactNode;
  marker(presence: PresenceMarker): ReactNode;
}
