import { Card } from './Card';

export function UpdatesPanel() {
  return (
    <Card title="Updates">
      <p className="muted">Updates are not available in this build yet.</p>
    </Card>
  );
}
