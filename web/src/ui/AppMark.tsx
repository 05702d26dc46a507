// The application's mark: a glowing violet spiral on a dark plum tile.
export function AppMark({ className }: { className?: string }) {
  return (
    <svg className={className} viewBox="0 0 42 42" aria-hidden="true" focusable="false">
      <defs>
        <radialGradient id="app-mark-glow" cx="50%" cy="45%" r="60%">
          <stop offset="0%" stopColor="#4a2566" />
          <stop offset="100%" stopColor="#1b0f24" />
        </radialGradient>
      </defs>
      <rect width="42" height="42" rx="14" fill="url(#app-mark-glow)" />
      <path
        d="M21 21m0-2.2a2.2 2.2 0 1 1-2.2 2.2c0-3.4 3.1-5.6 6.2-5.1 3.9.6 6.1 4.6 5 8.3-1.3 4.5-6.4 6.8-10.8 5.3-5.2-1.8-7.6-7.8-5.6-12.8"
        fill="none"
        stroke="#d6a8ff"
        strokeWidth="2.4"
        strokeLinecap="round"
      />
    </svg>
  );
}
