import type { DiagnosticState } from './types';
import { Card, Terms } from './Card';

export function SolvanPanel({ diagnostic }: { diagnostic: DiagnosticState }) {
  const value = diagnostic.value;
  return (
    <Card title="Solvan home">
      {value?.status === 'validated' ? (
        <Terms
          rows={[
            ['Solvan home', value.solvanHome ?? ''],
            ['Database', value.dbPath ?? ''],
          ]}
        />
      ) : (
        <p className="muted">{value?.message ?? diagnostic.error ?? 'Inspecting the bound Solvan home…'}</p>
      )}
    </Card>
  );
}
