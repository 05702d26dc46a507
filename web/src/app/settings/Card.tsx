export function Card({ title, titleExtra, children }: { title: string; titleExtra?: React.ReactNode; children: React.ReactNode }) {
  return (
    <section className="settings-card" aria-label={title}>
      <h3>
        {title}
        {titleExtra}
      </h3>
      {children}
    </section>
  );
}

export function Terms({ rows }: { rows: [string, string][] }) {
  return (
    <dl className="terms">
      {rows.map(([term, value]) => (
        <div key={term} className="term">
          <dt>{term}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}
